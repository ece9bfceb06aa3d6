// Sends the engine's load of the transliteration plug-in from its fixed
// system path to the plug-in built in this tree, so that tests run with the
// real plug-in present without anything installed in a system directory.
// Linked with --wrap=dlopen; every other path goes to the real loader.
// Thread-safe: it keeps nothing but an atomic count.
#include <dlfcn.h>

#include <atomic>
#include <cstring>

#include "plugin_redirect.h"

extern "C" void *__real_dlopen(const char *path, int mode);
extern "C" void *__wrap_dlopen(const char *path, int mode);

namespace {
std::atomic<unsigned> g_redirected{0};
}

extern "C" void *__wrap_dlopen(const char *path, int mode) {
    if (path != nullptr && std::strcmp(path, hktest::kFixedPluginPath) == 0) {
        g_redirected.fetch_add(1, std::memory_order_relaxed);
        return __real_dlopen(hktest::kBuiltPluginPath, mode);
    }
    return __real_dlopen(path, mode);
}

namespace hktest {
unsigned redirected_plugin_loads() { return g_redirected.load(); }
}  // namespace hktest
