// See fixed_path_plugin.h. The test executable is linked with
// --export-dynamic-symbol=dlopen and =access (the modules ask whether the
// file is there before they load it), and with nothing else exported, so
// that the modules keep binding to their own engine.
#include "fixed_path_plugin.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "support/test_support.h"

namespace {

using dlopen_fn = void *(*)(const char *, int);
using access_fn = int (*)(const char *, int);
std::atomic<unsigned> g_loads{0};

dlopen_fn real_dlopen() {
    static const auto real = reinterpret_cast<dlopen_fn>(dlsym(RTLD_NEXT, "dlopen"));
    return real;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void *dlopen(const char *path, int mode) {
    if (path != nullptr && std::strcmp(path, hktest::kPluginFixedPath) == 0) {
        g_loads.fetch_add(1, std::memory_order_relaxed);
        path = HKICONV_BUILT_TRANSLIT_PLUGIN;
    }
    return real_dlopen()(path, mode);
}

extern "C" __attribute__((visibility("default"))) int access(const char *path, int mode) {
    static const auto real = reinterpret_cast<access_fn>(dlsym(RTLD_NEXT, "access"));
    if (std::strcmp(path, hktest::kPluginFixedPath) == 0) path = HKICONV_BUILT_TRANSLIT_PLUGIN;
    return real(path, mode);
}

namespace hktest {

unsigned fixed_path_loads() { return g_loads.load(); }

bool plugin_loaded() {
    void *handle = real_dlopen()(HKICONV_BUILT_TRANSLIT_PLUGIN, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

void expect_plugin_held(const std::string &what, const std::function<Cycle()> &cycle) {
    const Cycle first = cycle();
    ASSERT_EQ(first.error, 0) << what;
    for (int i = 0; i < kPluginCycles; ++i) {
        const Cycle c = cycle();
        ASSERT_EQ(c.error, 0) << what << ", cycle " << i;
        ASSERT_EQ(c.output, first.output) << what << ", cycle " << i;
        // After the close: still there, never unloaded to be loaded again.
        ASSERT_TRUE(plugin_loaded()) << what << ", cycle " << i;
    }
}

void expect_transliterates_every_cycle(const std::function<Cycle()> &transliterating,
                                       const std::function<Cycle()> &strict) {
    for (int i = 0; i < kPluginCycles; ++i) {
        const Cycle c = transliterating();
        ASSERT_EQ(c.error, 0) << "cycle " << i;
        ASSERT_EQ(hex(c.output), hex(kPluginTransliterated)) << "cycle " << i;
        const Cycle s = strict();
        ASSERT_EQ(s.error, EILSEQ) << "cycle " << i;
        ASSERT_EQ(hex(s.output), hex("\xad\xbb ")) << "cycle " << i;
    }
}

}  // namespace hktest
