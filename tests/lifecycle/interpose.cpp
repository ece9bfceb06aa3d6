// The wrappers behind interpose.h. The linker renames every call of X made
// by the binary's objects to __wrap_X and leaves the real function reachable
// as __real_X (--wrap=X). Nothing here allocates: the wrappers run inside
// malloc and free, so all bookkeeping lives in fixed static tables.
#include "lifecycle/interpose.h"

#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern "C" {
void *__real_dlopen(const char *path, int mode);
int __real_access(const char *path, int mode);
void *__real_dlsym(void *handle, const char *name);
int __real_dlclose(void *handle);
void *__real_malloc(std::size_t size);
void *__real_calloc(std::size_t count, std::size_t size);
void __real_free(void *block);

void *__wrap_dlopen(const char *path, int mode);
int __wrap_access(const char *path, int mode);
void *__wrap_dlsym(void *handle, const char *name);
int __wrap_dlclose(void *handle);
void *__wrap_malloc(std::size_t size);
void *__wrap_calloc(std::size_t count, std::size_t size);
void __wrap_free(void *block);
}

namespace hktest::interpose {
namespace {

// Stand-in loads are addresses inside this array, one byte each, so that
// two loads are two different handles and any handle of ours is recognised
// by its address, also after the scope that made it has ended.
constexpr unsigned kMaxLoads = 64;
unsigned char g_load_bytes[kMaxLoads];
bool g_load_open[kMaxLoads];
unsigned g_next_load = 0;

[[nodiscard]] int load_index(const void *handle) {
    const auto *p = static_cast<const unsigned char *>(handle);
    const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(&g_load_bytes[0]);
    if (a < first || a >= first + kMaxLoads) return -1;
    return static_cast<int>(a - first);
}

struct Block {
    void *ptr;
    std::size_t size;
};
constexpr unsigned kMaxBlocks = 4096;
Block g_blocks[kMaxBlocks];
unsigned g_block_count = 0;

std::atomic<bool> g_recording{false};
std::mutex g_mutex;  // guards everything below while recording

Plugin g_plugin = Plugin::real;
icv_translit_fn g_plugin_fn = nullptr;

DlopenCall g_dlopen_log[kMaxRecordedCalls];
unsigned g_dlopen_calls = 0;
unsigned g_access_calls = 0;
unsigned g_dlsym_calls = 0;
char g_last_dlsym_name[128];
void *g_last_dlsym_handle = nullptr;
unsigned g_dlclose_calls = 0;
unsigned g_bad_closes = 0;

Alloc g_fail_kind = Alloc::any;
unsigned g_fail_countdown = 0;  // 0: nothing armed
unsigned g_malloc_count = 0;
unsigned g_calloc_count = 0;
unsigned g_failed = 0;
unsigned g_frees = 0;
unsigned g_untracked = 0;

std::atomic<unsigned> g_translit_calls{0};

void clear_locked() {
    g_plugin = Plugin::real;
    g_plugin_fn = nullptr;
    std::memset(g_dlopen_log, 0, sizeof g_dlopen_log);
    g_dlopen_calls = g_access_calls = g_dlsym_calls = g_dlclose_calls = g_bad_closes = 0;
    g_last_dlsym_name[0] = '\0';
    g_last_dlsym_handle = nullptr;
    g_fail_kind = Alloc::any;
    g_fail_countdown = 0;
    g_malloc_count = g_calloc_count = g_failed = g_frees = g_untracked = 0;
    g_block_count = 0;
    g_translit_calls = 0;
    // Loads of an earlier scope that were never closed stay recognisable
    // (their handles are ours) but no longer count as open.
    for (bool &open : g_load_open) open = false;
}

// Whether this allocation is the one armed to fail. Called with the lock.
[[nodiscard]] bool should_fail(Alloc kind) {
    if (g_fail_countdown == 0) return false;
    if (g_fail_kind != Alloc::any && g_fail_kind != kind) return false;
    if (--g_fail_countdown != 0) return false;
    ++g_failed;
    return true;
}

void track(void *ptr, std::size_t size) {
    if (g_block_count < kMaxBlocks)
        g_blocks[g_block_count++] = {ptr, size};
    else
        ++g_untracked;
}

// Forgets a block that is being freed. A block the scope never handed out
// (allocated before it, or by a library outside the binary) is no concern
// here; a repeated free is left to the sanitizers.
void untrack(void *ptr) {
    for (unsigned i = 0; i < g_block_count; ++i) {
        if (g_blocks[i].ptr == ptr) {
            g_blocks[i] = g_blocks[--g_block_count];
            return;
        }
    }
}

}  // namespace

Scope::Scope() {
    std::lock_guard<std::mutex> lock(g_mutex);
    clear_locked();
    g_recording = true;
}

Scope::~Scope() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_recording = false;
    clear_locked();
}

void set_plugin(Plugin plugin, icv_translit_fn fn) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_plugin = plugin;
    g_plugin_fn = fn != nullptr ? fn : fake_transliterate;
}

int fake_transliterate(unsigned int *out, unsigned int *out_len, const unsigned int * /*ucs4*/,
                       unsigned int /*ucs4_len*/) {
    ++g_translit_calls;
    out[0] = '?';
    *out_len = sizeof(unsigned int);
    return 1;
}

unsigned fake_transliterate_calls() { return g_translit_calls; }

unsigned dlopen_calls() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_dlopen_calls;
}

unsigned plugin_access_calls() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_access_calls;
}

const DlopenCall &dlopen_call(unsigned i) {
    if (i >= kMaxRecordedCalls) std::abort();
    return g_dlopen_log[i];
}

unsigned dlsym_calls() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_dlsym_calls;
}

const char *last_dlsym_name() { return g_last_dlsym_name; }

void *last_dlsym_handle() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_last_dlsym_handle;
}

unsigned dlclose_calls() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_dlclose_calls;
}

unsigned plugin_loads_open() {
    std::lock_guard<std::mutex> lock(g_mutex);
    unsigned n = 0;
    for (bool open : g_load_open) n += open ? 1u : 0u;
    return n;
}

unsigned plugin_bad_closes() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_bad_closes;
}

bool is_open_plugin_load(const void *handle) {
    std::lock_guard<std::mutex> lock(g_mutex);
    const int i = load_index(handle);
    return i >= 0 && g_load_open[i];
}

void fail_allocation(Alloc which, unsigned nth) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_fail_kind = which;
    g_fail_countdown = nth;
}

unsigned allocations(Alloc which) {
    std::lock_guard<std::mutex> lock(g_mutex);
    switch (which) {
        case Alloc::malloc: return g_malloc_count;
        case Alloc::calloc: return g_calloc_count;
        case Alloc::any: break;
    }
    return g_malloc_count + g_calloc_count;
}

unsigned failed_allocations() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_failed;
}

unsigned frees() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_frees;
}

unsigned live_blocks() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_block_count + g_untracked;  // blocks past the table count as live
}

std::size_t live_bytes() {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::size_t n = 0;
    for (unsigned i = 0; i < g_block_count; ++i) n += g_blocks[i].size;
    return n;
}

}  // namespace hktest::interpose

using namespace hktest::interpose;

extern "C" void *__wrap_dlopen(const char *path, int mode) {
    if (!g_recording) return __real_dlopen(path, mode);
    std::unique_lock<std::mutex> lock(g_mutex);
    DlopenCall *rec = g_dlopen_calls < kMaxRecordedCalls ? &g_dlopen_log[g_dlopen_calls] : nullptr;
    ++g_dlopen_calls;
    if (rec != nullptr) {
        std::snprintf(rec->path, sizeof rec->path, "%s", path != nullptr ? path : "");
        rec->mode = mode;
    }
    void *result;
    const bool ours = path != nullptr && std::strcmp(path, kPluginPath) == 0;
    if (!ours || g_plugin == Plugin::real) {
        lock.unlock();  // the real loader may allocate
        result = __real_dlopen(path, mode);
        lock.lock();
    } else if (g_plugin == Plugin::absent || g_plugin == Plugin::missing) {
        // A failed load is allowed to leave errno changed; the stand-in
        // always changes it, so a caller that relies on it being kept is
        // caught.
        errno = ENOENT;
        result = nullptr;
    } else {
        result = nullptr;
        for (unsigned k = 0; k < kMaxLoads; ++k) {
            const unsigned i = (g_next_load + k) % kMaxLoads;
            if (!g_load_open[i]) {
                g_load_open[i] = true;
                g_next_load = i + 1;
                result = &g_load_bytes[i];
                break;
            }
        }
        if (result == nullptr) errno = EMFILE;
    }
    if (rec != nullptr) rec->result = result;
    return result;
}

// The plug-in's file is there for every stand-in but the missing one.
extern "C" int __wrap_access(const char *path, int mode) {
    if (!g_recording || path == nullptr || std::strcmp(path, kPluginPath) != 0) return __real_access(path, mode);
    std::unique_lock<std::mutex> lock(g_mutex);
    ++g_access_calls;
    if (g_plugin == Plugin::real) {
        lock.unlock();
        return __real_access(path, mode);
    }
    if (g_plugin == Plugin::missing) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}

namespace {

[[gnu::noinline]] void *wrapped_dlsym(void *handle, const char *name) {
    const bool ours = load_index(handle) >= 0;
    if (!g_recording) {
        if (ours) return nullptr;  // a stand-in handle outlived its scope
        return __real_dlsym(handle, name);
    }
    std::unique_lock<std::mutex> lock(g_mutex);
    ++g_dlsym_calls;
    std::snprintf(g_last_dlsym_name, sizeof g_last_dlsym_name, "%s", name != nullptr ? name : "");
    g_last_dlsym_handle = handle;
    if (!ours) {
        lock.unlock();
        return __real_dlsym(handle, name);
    }
    if (g_plugin == Plugin::with_symbol && name != nullptr && std::strcmp(name, kPluginSymbol) == 0 &&
        g_load_open[load_index(handle)])
        return reinterpret_cast<void *>(g_plugin_fn);
    errno = ENOENT;  // like the failed load: errno may change
    return nullptr;
}

}  // namespace

// Lookups through the pseudo-handles are never the plug-in's. They go
// straight to the loader without touching anything: a sanitizer runtime
// linked into the binary makes them while it starts up, before
// instrumented code may run, so this entry is not instrumented either.
extern "C" __attribute__((no_sanitize("address", "undefined"))) void *__wrap_dlsym(void *handle,
                                                                                  const char *name) {
    if (handle == RTLD_NEXT || handle == RTLD_DEFAULT) return __real_dlsym(handle, name);
    return wrapped_dlsym(handle, name);
}

extern "C" int __wrap_dlclose(void *handle) {
    const int i = load_index(handle);
    if (!g_recording) {
        if (i >= 0) {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_load_open[i] = false;
            return 0;
        }
        return __real_dlclose(handle);
    }
    std::unique_lock<std::mutex> lock(g_mutex);
    ++g_dlclose_calls;
    if (i < 0) {
        lock.unlock();
        return __real_dlclose(handle);
    }
    if (!g_load_open[i]) {
        ++g_bad_closes;
        return -1;
    }
    g_load_open[i] = false;
    return 0;
}

extern "C" void *__wrap_malloc(std::size_t size) {
    if (!g_recording) return __real_malloc(size);
    std::lock_guard<std::mutex> lock(g_mutex);
    if (should_fail(Alloc::malloc)) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = __real_malloc(size);
    if (p != nullptr) {
        ++g_malloc_count;
        track(p, size);
    }
    return p;
}

extern "C" void *__wrap_calloc(std::size_t count, std::size_t size) {
    if (!g_recording) return __real_calloc(count, size);
    std::lock_guard<std::mutex> lock(g_mutex);
    if (should_fail(Alloc::calloc)) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = __real_calloc(count, size);
    if (p != nullptr) {
        ++g_calloc_count;
        track(p, count * size);
    }
    return p;
}

extern "C" void __wrap_free(void *block) {
    if (block == nullptr || !g_recording) {
        __real_free(block);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        ++g_frees;
        untrack(block);
    }
    __real_free(block);
}
