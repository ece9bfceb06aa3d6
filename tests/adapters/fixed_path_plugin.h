// The transliteration plug-in at its fixed path, for a test process that
// loads the modules the way a host does (through the adapter, through
// libhkiconv): fixed_path_plugin.cpp defines a dlopen that the executable
// exports, so the modules' dlopen calls reach it before the C library's,
// and sends their load of the fixed path to the plug-in built in this tree.
// Nothing is installed in a system directory. Every other load goes to the
// loader unchanged.
#ifndef HKICONV_TESTS_FIXED_PATH_PLUGIN_H
#define HKICONV_TESTS_FIXED_PATH_PLUGIN_H

namespace hktest {

inline constexpr char kPluginFixedPath[] = "/usr/lib/iconv/cjkv_translit.so.1";

// Loads of the fixed path sent to the built plug-in so far.
unsigned fixed_path_loads();

// Whether the built plug-in is loaded in this process now; asks the loader
// without loading it.
bool plugin_loaded();

}  // namespace hktest

#endif
