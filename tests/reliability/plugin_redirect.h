// The plug-in redirect of plugin_redirect.cpp (see there).
#ifndef HKICONV_TESTS_PLUGIN_REDIRECT_H
#define HKICONV_TESTS_PLUGIN_REDIRECT_H

namespace hktest {

inline constexpr char kFixedPluginPath[] = "/usr/lib/iconv/cjkv_translit.so.1";
inline constexpr char kBuiltPluginPath[] = HKICONV_MODULE_DIR "/cjkv_translit.so.1";

// Loads of the fixed path that went to the built plug-in.
unsigned redirected_plugin_loads();

}  // namespace hktest

#endif
