// Link-time stand-ins for the dynamic loader and the allocator, for tests
// that link the engine statically. A test binary links the object library
// hkiconv_interpose, which brings the wrappers below and the linker options
// that route every call of dlopen, dlsym, dlclose, access, malloc, calloc
// and free made by the binary's own objects (the engine included) through
// them.
//
// Outside a Scope every wrapper forwards to the real function and records
// nothing. Inside one, the wrappers count what they see, keep the blocks
// handed out and not yet freed, and can be told to fail an allocation or
// to stand in for the transliteration plug-in, so that the plug-in's cases
// (missing, there but not loadable, loadable without "transliterate",
// loadable with it) are tested without placing anything in a system
// directory.
#ifndef HKICONV_TESTS_INTERPOSE_H
#define HKICONV_TESTS_INTERPOSE_H

#include <cstddef>

#include "hkiconv/icv_module.h"

namespace hktest::interpose {

// Where the engine loads the transliteration plug-in from. Only dlopen
// calls for this path are answered by the stand-in; any other path goes to
// the real loader.
inline constexpr char kPluginPath[] = "/usr/lib/iconv/cjkv_translit.so.1";
inline constexpr char kPluginSymbol[] = "transliterate";

// What dlopen of the plug-in path answers inside a Scope.
enum class Plugin {
    real,            // the real loader decides
    absent,          // the file is there, but the load fails
    missing,         // no file: access says ENOENT, and a load fails
    without_symbol,  // the load succeeds; dlsym finds nothing in it
    with_symbol,     // the load succeeds; dlsym finds "transliterate"
};

// Allocation functions, for counting and for choosing which call fails.
enum class Alloc { malloc, calloc, any };

// Starts recording with everything cleared; ends it again on destruction,
// leaving the wrappers forwarding. Scopes do not nest.
class Scope {
public:
    Scope();
    ~Scope();
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;
};

// --- the plug-in ---------------------------------------------------------

// Chooses the stand-in. fn is what dlsym hands out for "transliterate"
// with Plugin::with_symbol; null means the built-in fake_transliterate.
void set_plugin(Plugin plugin, icv_translit_fn fn = nullptr);

// A transliteration function for the stand-in: answers every character
// with "?" and counts its calls.
int fake_transliterate(unsigned int *out, unsigned int *out_len, const unsigned int *ucs4,
                       unsigned int ucs4_len);
unsigned fake_transliterate_calls();

// One recorded dlopen call.
struct DlopenCall {
    char path[256];  // truncated if longer; "" for a null path
    int mode;
    void *result;
};
inline constexpr unsigned kMaxRecordedCalls = 16;

unsigned dlopen_calls();                  // all dlopen calls in the scope
unsigned plugin_access_calls();           // access calls for the plug-in path in the scope
const DlopenCall &dlopen_call(unsigned i);  // i < min(dlopen_calls(), kMaxRecordedCalls)
unsigned dlsym_calls();
const char *last_dlsym_name();  // "" when there was none
void *last_dlsym_handle();
unsigned dlclose_calls();
// Loads handed out by the stand-in and not yet closed.
unsigned plugin_loads_open();
// dlclose calls on a stand-in handle that was already closed.
unsigned plugin_bad_closes();
// Whether handle is a stand-in load that is still open.
bool is_open_plugin_load(const void *handle);

// --- the allocator -------------------------------------------------------

// Makes the nth matching allocation from now (1 = the next) fail: it
// returns null with errno ENOMEM, as an exhausted allocator does. Fires
// once; nth 0 disarms. Alloc::any counts malloc and calloc together.
void fail_allocation(Alloc which, unsigned nth = 1);

unsigned allocations(Alloc which);  // successful ones in the scope
unsigned failed_allocations();      // the ones made to fail
unsigned frees();                   // free calls with a non-null block
// Blocks handed out in the scope and not yet freed, and their bytes.
unsigned live_blocks();
std::size_t live_bytes();

}  // namespace hktest::interpose

#endif
