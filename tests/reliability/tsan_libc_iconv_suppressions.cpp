// ThreadSanitizer suppressions for binaries that drive the C library's
// iconv(3) through our conversion step (tests/adapters); linked into those
// binaries only in the ThreadSanitizer build, where the runtime reads them
// at startup as if given in TSAN_OPTIONS=suppressions=.
//
// Why there is something to suppress: the library builds a conversion's
// steps, calls the step's gconv_init and caches the steps for every later
// iconv_open of the same conversion, all under a lock of its own
// (__gconv_lock). That lock is taken inside the uninstrumented library with
// its internal futex primitives, not through pthread_mutex_lock, so the
// sanitizer never sees it. A thread that opens a descriptor on steps
// another thread built (or re-initialised after the last close) then seems
// to read the step, and the StepData gconv_init filled in, with no order
// after those writes, although the lock orders them.
//
// The same holds for the other end: iconv_close of the last descriptor on
// the steps calls the step's gconv_end under that lock, and the next
// iconv_open, on any thread, initialises them again.
//
// The rules are kept narrow: they only drop reports in which one of the two
// accesses was made while the library was building or re-initialising the
// steps (find_derivation, the lookup that does both under the lock, is on
// that stack) or releasing them (__gconv_close_transform). A race between
// two conversions on the step's own data, such as its pool of module
// handles, is reported as before.
//
// The library's internal names are only known to the symbolizer with the
// C library's debugging symbols (Debian's libc6-dbg); without them the
// frame reads "??", nothing matches and the reports come back.
//
// One more thing the sanitizer cannot follow: gconv_end unloads the module
// with dlclose() when the last descriptor closes, and the next iconv_open
// on another thread loads it again, usually at the same address. The
// loader orders the two with its own lock, and the unmapping does not go
// through the sanitizer's interceptors, so the new load's first writes to
// the module's statics (a function-local static initialised once) look like
// races with the old load's reads. The module is therefore held loaded for
// the life of the test process; within one load every access is still seen.
#include <dlfcn.h>

#ifndef HKICONV_MODULE_PATH
#error "HKICONV_MODULE_PATH must name the built module"
#endif

extern "C" const char *__tsan_default_suppressions();

namespace {
[[maybe_unused]] void *const module_held =
    dlopen(HKICONV_MODULE_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
}  // namespace

extern "C" const char *__tsan_default_suppressions() {
    return "race:find_derivation\n"
           "race:__gconv_close_transform\n";
}
