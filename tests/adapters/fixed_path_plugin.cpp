// See fixed_path_plugin.h. The test executable is linked with
// --export-dynamic-symbol=dlopen, and with nothing else exported, so that
// the modules keep binding to their own engine.
#include "fixed_path_plugin.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>

namespace {

using dlopen_fn = void *(*)(const char *, int);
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

namespace hktest {

unsigned fixed_path_loads() { return g_loads.load(); }

bool plugin_loaded() {
    void *handle = real_dlopen()(HKICONV_BUILT_TRANSLIT_PLUGIN, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

}  // namespace hktest
