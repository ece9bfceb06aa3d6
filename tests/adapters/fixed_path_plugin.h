// The transliteration plug-in at its fixed path, for a test process that
// loads the modules the way a host does (through the adapter, through
// libhkiconv): fixed_path_plugin.cpp defines a dlopen that the executable
// exports, so the modules' dlopen calls reach it before the C library's,
// and sends their load of the fixed path to the plug-in built in this tree.
// Nothing is installed in a system directory. Every other load goes to the
// loader unchanged. Beside it, what such a test checks of open/close cycles
// made by any host, with the plug-in there.
#ifndef HKICONV_TESTS_FIXED_PATH_PLUGIN_H
#define HKICONV_TESTS_FIXED_PATH_PLUGIN_H

#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>

namespace hktest {

inline constexpr char kPluginFixedPath[] = "/usr/lib/iconv/cjkv_translit.so.1";

// Loads of the fixed path sent to the built plug-in so far.
unsigned fixed_path_loads();

// Whether the built plug-in is loaded in this process now; asks the loader
// without loading it.
bool plugin_loaded();

// One open-convert-flush-close cycle of a host.
struct Cycle {
    std::string output;
    int error = 0;  // of the conversion; -1 when the open failed
};

// Converts `input` through `call` (iconv(3) or hkiconv on an open
// descriptor, given its four buffer arguments) with ample room, then
// flushes unless that failed.
template <class Call>
Cycle convert_then_flush(Call call, const std::string &input) {
    Cycle c;
    std::string out(input.size() * 4 + 64, '\0');
    char *ip = const_cast<char *>(input.data());
    std::size_t il = input.size();
    char *op = out.data();
    std::size_t ol = out.size();
    errno = 0;
    if (call(&ip, &il, &op, &ol) == static_cast<std::size_t>(-1)) c.error = errno;
    if (c.error == 0 && call(nullptr, nullptr, &op, &ol) == static_cast<std::size_t>(-1)) c.error = errno;
    out.resize(out.size() - ol);
    c.output = out;
    return c;
}

// 香 (Big5 0xADBB), then characters BIG5-HKSCS has no code for: the fi
// ligature, a vulgar fraction and the trade mark sign, whose near forms the
// plug-in offers.
inline const std::string kPluginText = "\xe9\xa6\x99 \xef\xac\x81\xc2\xbd\xe2\x84\xa2.";
inline const std::string kPluginTransliterated = "\xad\xbb fi1/2TM.";

inline constexpr int kPluginCycles = 300;

// A first cycle, then kPluginCycles more: each succeeds with the first
// one's output, and after each close the built plug-in is still loaded,
// never unloaded to be loaded again. `what` names the cycle in failures,
// which are fatal to the test (wrap the call in ASSERT_NO_FATAL_FAILURE).
void expect_plugin_held(const std::string &what, const std::function<Cycle()> &cycle);

// kPluginCycles times: a transliterating cycle gives kPluginTransliterated,
// and a strict one between them, from the same module, stops at the
// ligature.
void expect_transliterates_every_cycle(const std::function<Cycle()> &transliterating,
                                       const std::function<Cycle()> &strict);

}  // namespace hktest

#endif
