// Sends the engine's load of the transliteration plug-in from its fixed
// system path to the plug-in built in this tree, so that tests run with the
// real plug-in present without anything installed in a system directory.
// Linked with --wrap=dlopen and --wrap=access (the engine asks whether the
// file is there before it loads it); every other path goes to the real
// functions.
// Thread-safe: it keeps nothing but an atomic count.
#include <dlfcn.h>

#include <atomic>
#include <cstring>

#include "plugin_redirect.h"

extern "C" void *__real_dlopen(const char *path, int mode);
extern "C" void *__wrap_dlopen(const char *path, int mode);
extern "C" int __real_access(const char *path, int mode);
extern "C" int __wrap_access(const char *path, int mode);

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

extern "C" int __wrap_access(const char *path, int mode) {
    if (path != nullptr && std::strcmp(path, hktest::kFixedPluginPath) == 0)
        return __real_access(hktest::kBuiltPluginPath, mode);
    return __real_access(path, mode);
}

namespace hktest {
unsigned redirected_plugin_loads() { return g_redirected.load(); }
}  // namespace hktest
