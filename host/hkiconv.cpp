// The host library: code-set names to module files, a process-wide registry
// of loaded modules, handles over the module's entry points.
//
// Built without exceptions; every allocation goes through malloc so that a
// failure is an ENOMEM result, never an exception crossing the C boundary.
#include "hkiconv/hkiconv.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "hkiconv/icv_module.h"
#include "host/pieces.h"

static_assert(HKICONV_ILLEGAL_SUBSTITUTE == BEHAV_ILLEGAL_SUBSTITUTE);
static_assert(HKICONV_ILLEGAL_DROP == BEHAV_ILLEGAL_DROP);
static_assert(HKICONV_ILLEGAL_HEX == BEHAV_ILLEGAL_HEX);
static_assert(HKICONV_NUL_CONTINUE == BEHAV_NUL_CONTINUE);
static_assert(HKICONV_ILLEGAL_UNHEX == BEHAV_ILLEGAL_UNHEX);
static_assert(HKICONV_NONID_DROP == BEHAV_NONID_DROP);
static_assert(HKICONV_NONID_HEX == BEHAV_NONID_HEX);
static_assert(HKICONV_NONID_UNHEX == BEHAV_NONID_UNHEX);
static_assert(HKICONV_NONID_TRANSLIT == BEHAV_NONID_TRANSLIT);
static_assert(HKICONV_CTL_GET_BEHAVIOR == CTL_GET_BEHAVIOR);
static_assert(HKICONV_CTL_GET_DROP == CTL_GET_DROP);
static_assert(HKICONV_CTL_GET_TRANSLIT == CTL_GET_TRANSLIT);
static_assert(HKICONV_CTL_SET_BEHAVIOR == CTL_SET_BEHAVIOR);
static_assert(HKICONV_CTL_SET_DROP == CTL_SET_DROP);
static_assert(HKICONV_CTL_SET_TRANSLIT == CTL_SET_TRANSLIT);
static_assert(HKICONV_CTL_IS_TRIVIAL == CTL_IS_TRIVIAL);

#ifndef HKICONV_INSTALL_MODULE_DIR
#error "HKICONV_INSTALL_MODULE_DIR must name the installed module directory"
#endif

namespace {

constexpr std::size_t max_name = 64;

// ---------------------------------------------------------------- errors

thread_local char last_error[PATH_MAX + 256];

// Records the message for hkiconv_last_error(), sets errno, and returns the
// failure value of the open calls.
__attribute__((format(printf, 2, 3))) hkiconv_t fail(int error, const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(last_error, sizeof last_error, format, args);
    va_end(args);
    errno = error;
    return HKICONV_INVALID;
}

// ---------------------------------------------------------------- names

bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.' || c == ':';
}

char to_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

struct alias {
    const char *name;
    const char *canonical;
};
constexpr alias aliases[] = {
    {"BIG5-HKSCS2008", "BIG5-HKSCS2008"}, {"BIG5-HKSCS:2008", "BIG5-HKSCS2008"},
    {"BIG5-HKSCS-2008", "BIG5-HKSCS2008"}, // the Python codec's name
    {"BIG5HKSCS2008", "BIG5-HKSCS2008"},  {"BIG5-HKSCS", "BIG5-HKSCS2008"},
    {"BIG5HKSCS", "BIG5-HKSCS2008"},      {"UTF-8", "UTF-8"},
    {"UTF8", "UTF-8"},
};

bool equal_ignoring_case(const char *a, std::size_t alen, const char *b) {
    std::size_t blen = std::strlen(b);
    if (alen != blen) return false;
    for (std::size_t i = 0; i < alen; ++i)
        if (to_upper(a[i]) != to_upper(b[i])) return false;
    return true;
}

enum class name_result { ok, invalid, too_long };

// Canonical upper-case name into out (max_name + 1 bytes). A "//IGNORE"
// suffix, in any case, is removed and reported through *ignore; any other
// suffix makes the name invalid. Every character left must be one of the
// accepted ones, so a canonical name never holds '/', '%' or a NUL and the
// module path built from it stays inside the module directory.
name_result canonicalise(const char *name, char *out, std::size_t out_size, bool *ignore) {
    *ignore = false;
    if (name == nullptr) return name_result::invalid;
    std::size_t len = std::strlen(name);
    const char *slashes = std::strstr(name, "//");
    if (slashes != nullptr) {
        std::size_t suffix_len = len - static_cast<std::size_t>(slashes - name) - 2;
        if (!equal_ignoring_case(slashes + 2, suffix_len, "IGNORE")) return name_result::invalid;
        *ignore = true;
        len = static_cast<std::size_t>(slashes - name);
    }
    if (len == 0 || len > max_name) return name_result::invalid;
    for (std::size_t i = 0; i < len; ++i)
        if (!is_name_char(name[i])) return name_result::invalid;
    for (const alias &a : aliases) {
        if (equal_ignoring_case(name, len, a.name)) {
            std::size_t clen = std::strlen(a.canonical);
            if (clen + 1 > out_size) return name_result::too_long;
            std::memcpy(out, a.canonical, clen + 1);
            return name_result::ok;
        }
    }
    if (len + 1 > out_size) return name_result::too_long;
    for (std::size_t i = 0; i < len; ++i) out[i] = to_upper(name[i]);
    out[len] = '\0';
    return name_result::ok;
}

// ---------------------------------------------------------------- directory

// The default module directory is found relative to this library's own
// file: "hkiconv" beside libhkiconv.so. The build tree keeps the library in
// <build>/<libdir> and the modules in <build>/<libdir>/hkiconv, the same
// layout as <prefix>/<libdir> after installation, so one rule serves an
// uninstalled run from the build tree and an installed (or relocated, or
// DESTDIR-staged) copy, and a stale installation can never shadow the build
// tree's module. The configured install location is the fallback for when
// the library cannot tell where it was loaded from.
const char *default_module_dir() {
    static const char *const dir = [] {
        static char found[PATH_MAX];
        Dl_info info{};
        char resolved[PATH_MAX];
        if (dladdr(reinterpret_cast<void *>(&hkiconv_open), &info) != 0 &&
            info.dli_fname != nullptr && realpath(info.dli_fname, resolved) != nullptr) {
            char *slash = std::strrchr(resolved, '/');
            if (slash != nullptr) {
                *slash = '\0';
                int n = std::snprintf(found, sizeof found, "%s/hkiconv", resolved);
                if (n > 0 && static_cast<std::size_t>(n) < sizeof found)
                    return static_cast<const char *>(found);
            }
        }
        return static_cast<const char *>(HKICONV_INSTALL_MODULE_DIR);
    }();
    return dir;
}

const char *effective_module_dir(const char *requested) {
    if (requested != nullptr && requested[0] != '\0') return requested;
    // A privileged program (setuid, setgid, file capabilities) must not be
    // made to load code from a directory its caller chose.
    const char *env = secure_getenv(HKICONV_MODULE_DIR_ENV);
    if (env != nullptr && env[0] != '\0') return env;
    return default_module_dir();
}

// ---------------------------------------------------------------- modules

using open_fn = void *(*)();
using open_attr_fn = void *(*)(int, void *);
using close_fn = void (*)(void *);
using ctl_fn = int (*)(void *, int, int *);
using str_fn = unsigned int (*)(const char *, unsigned int *, char *, unsigned int *, int);

// One loaded module file. Entries live until the process ends: a module is
// loaded once and shared by every handle on it, and never unloading it means
// no handle can outlive its code.
struct loaded_module {
    loaded_module *next;
    void *dl;
    open_fn open;
    open_attr_fn open_attr;
    hkiconv_host::module_iconv_fn iconv;
    close_fn close;
    ctl_fn ctl;  // optional: null when the module has no control requests
    str_fn str;  // optional: null when the module has no one-shot call
    // A handle opened with the module and never used or closed. The module
    // loads the transliteration plug-in at every open and releases it at
    // every close; while this handle holds one load, the others are only a
    // reference count, not a load and unload of the file per conversion
    // (a one-shot call included). Null when that open failed.
    void *keeper;
    // The file name the module was first reached by, as composed from a
    // directory and two code-set names: an open by that name again costs
    // no stat and no realpath (a system call for every component of the
    // path). The module is never unloaded, so the name can never lead to
    // code that is gone; a file removed or a link re-pointed after the
    // first open is not noticed, as a file replaced in place never was.
    // Only an absolute name is kept: a relative one names another file
    // once the process changes its directory. Empty when none is kept.
    const char *name;
    char path[1]; // canonical path, then the name, allocated to length
};

// The entry points the library resolves. A required one missing makes the
// module unusable; an optional one (the control and one-shot calls) is
// simply left null, and the call that needs it fails with ENOTSUP.
struct entry_point {
    const char *name;
    bool required;
    std::size_t offset;
};
const entry_point entry_points[] = {
    {"_icv_open", true, offsetof(loaded_module, open)},
    {"_icv_open_attr", true, offsetof(loaded_module, open_attr)},
    {"_icv_iconv", true, offsetof(loaded_module, iconv)},
    {"_icv_close", true, offsetof(loaded_module, close)},
    {"_icv_iconvctl", false, offsetof(loaded_module, ctl)},
    {"_icv_iconvstr", false, offsetof(loaded_module, str)},
};

std::mutex registry_mutex;
loaded_module *registry = nullptr;

// The module first reached by the file name, or null.
loaded_module *known_module(const char *name) {
    if (name[0] != '/') return nullptr;
    std::lock_guard<std::mutex> lock(registry_mutex);
    for (loaded_module *m = registry; m != nullptr; m = m->next)
        if (std::strcmp(m->name, name) == 0) return m;
    return nullptr;
}

// Finds or loads the module at the canonical path, reached by the file name.
// On failure records the message, sets errno and returns null.
loaded_module *get_module(const char *path, const char *name) {
    std::lock_guard<std::mutex> lock(registry_mutex);
    for (loaded_module *m = registry; m != nullptr; m = m->next)
        if (std::strcmp(m->path, path) == 0) return m;

    std::size_t path_len = std::strlen(path);
    if (name[0] != '/') name = "";
    std::size_t name_len = std::strlen(name);
    auto *m = static_cast<loaded_module *>(
        std::calloc(1, sizeof(loaded_module) + path_len + 1 + name_len));
    if (m == nullptr) {
        fail(ENOMEM, "out of memory loading %s", path);
        return nullptr;
    }
    std::memcpy(m->path, path, path_len + 1);
    std::memcpy(m->path + path_len + 1, name, name_len + 1);
    m->name = m->path + path_len + 1;

    // Everything resolved now, so that a module with unresolvable references
    // fails here with a message rather than later in the middle of a call.
    m->dl = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (m->dl == nullptr) {
        const char *why = dlerror();
        fail(ELIBBAD, "module %s cannot be loaded: %s", path, why != nullptr ? why : "unknown");
        std::free(m);
        return nullptr;
    }
    const void *version = dlsym(m->dl, "_lib_version");
    if (version == nullptr) {
        fail(ELIBBAD, "module %s is unusable: it has no _lib_version", path);
    } else if (int v = *static_cast<const int *>(version); v != 1) {
        fail(ELIBBAD, "module %s is unusable: _lib_version is %d, this host supports 1", path, v);
        version = nullptr;
    } else {
        for (const entry_point &e : entry_points) {
            void *sym = dlsym(m->dl, e.name);
            if (sym == nullptr && e.required) {
                fail(ELIBBAD, "module %s is unusable: entry point %s is missing", path, e.name);
                version = nullptr;
                break;
            }
            std::memcpy(reinterpret_cast<char *>(m) + e.offset, &sym, sizeof sym);
        }
    }
    if (version == nullptr) {
        int saved = errno;
        dlclose(m->dl);
        std::free(m);
        errno = saved;
        return nullptr;
    }
    // Whatever the keeper's open does to errno (a missing plug-in is no
    // error) is not this load's concern.
    int saved = errno;
    m->keeper = m->open();
    if (m->keeper == ICV_NO_HANDLE) m->keeper = nullptr;
    errno = saved;
    m->next = registry;
    registry = m;
    return m;
}

// Finds the module of the conversion from fromcode to tocode and loads it
// if no open did so before. *to_ignore tells whether tocode asked for
// "//IGNORE"; path (path_size bytes) receives the module file's name for
// messages. On failure records the message, sets errno and returns null.
loaded_module *find_module(const char *tocode, const char *fromcode, const hkiconv_attr *attr,
                           bool *to_ignore, char *path, std::size_t path_size) {
    char from[max_name + 1];
    char to[max_name + 1];
    bool from_ignore = false;
    if (canonicalise(fromcode, from, sizeof from, &from_ignore) != name_result::ok || from_ignore) {
        fail(EINVAL, "invalid code-set name \"%s\": only letters, digits and -_.: are allowed",
             fromcode != nullptr ? fromcode : "(null)");
        return nullptr;
    }
    if (canonicalise(tocode, to, sizeof to, to_ignore) != name_result::ok) {
        fail(EINVAL,
             "invalid code-set name \"%s\": only letters, digits and -_.: are allowed, "
             "with an optional //IGNORE",
             tocode != nullptr ? tocode : "(null)");
        return nullptr;
    }

    const char *dir = effective_module_dir(attr != nullptr ? attr->module_dir : nullptr);
    int n = std::snprintf(path, path_size, "%s/%s%%%s.so", dir, from, to);
    if (n < 0 || static_cast<std::size_t>(n) >= path_size) {
        fail(EINVAL, "module directory name too long: %s", dir);
        return nullptr;
    }

    if (loaded_module *known = known_module(path)) return known;

    struct stat info{};
    if (stat(path, &info) != 0) {
        if (errno == ENOMEM) fail(ENOMEM, "out of memory looking for %s", path);
        else fail(EINVAL, "no conversion from %s to %s (no module %s)", from, to, path);
        return nullptr;
    }
    if (!S_ISREG(info.st_mode)) {
        fail(ELIBBAD, "module %s is unusable: not a regular file", path);
        return nullptr;
    }
    char canonical[PATH_MAX];
    if (realpath(path, canonical) == nullptr) {
        fail(errno == ENOMEM ? ENOMEM : ELIBBAD, "module %s cannot be resolved: %s", path,
             std::strerror(errno));
        return nullptr;
    }
    return get_module(canonical, path);
}

}  // namespace

struct hkiconv_conversion {
    const loaded_module *module;
    void *cd; // the module's handle
};

extern "C" {

HKICONV_API hkiconv_t hkiconv_open(const char *tocode, const char *fromcode) {
    return hkiconv_open_attr(tocode, fromcode, nullptr);
}

HKICONV_API hkiconv_t hkiconv_open_attr(const char *tocode, const char *fromcode,
                                        const hkiconv_attr *attr) {
    bool to_ignore = false;
    char path[PATH_MAX];
    loaded_module *module = find_module(tocode, fromcode, attr, &to_ignore, path, sizeof path);
    if (module == nullptr) return HKICONV_INVALID;

    auto *conv = static_cast<hkiconv_conversion *>(std::malloc(sizeof(hkiconv_conversion)));
    if (conv == nullptr) return fail(ENOMEM, "out of memory opening %s", path);
    int flags = (attr != nullptr ? attr->flags : 0) | (to_ignore ? BEHAV_ILLEGAL_DROP : 0);
    errno = 0;
    void *cd = flags != 0 ? module->open_attr(flags, nullptr) : module->open();
    if (cd == ICV_NO_HANDLE || cd == nullptr) {
        int error = errno != 0 ? errno : ENOMEM;
        std::free(conv);
        return fail(error, "module %s failed to open a conversion: %s", path,
                    std::strerror(error));
    }
    conv->module = module;
    conv->cd = cd;
    return conv;
}

HKICONV_API size_t hkiconv(hkiconv_t cd, char **inbuf, size_t *inbytesleft,
                           char **outbuf, size_t *outbytesleft) {
    if (cd == nullptr || cd == HKICONV_INVALID) {
        errno = EBADF;
        return static_cast<size_t>(-1);
    }
    return hkiconv_host::convert_in_pieces(cd->module->iconv, cd->cd, const_cast<const char **>(inbuf),
                                           inbytesleft, outbuf, outbytesleft, UINT_MAX);
}

HKICONV_API int hkiconv_close(hkiconv_t cd) {
    if (cd == nullptr || cd == HKICONV_INVALID) {
        errno = EBADF;
        return -1;
    }
    cd->module->close(cd->cd);
    std::free(cd);
    return 0;
}

HKICONV_API int hkiconv_ctl(hkiconv_t cd, int request, int *arg) {
    if (cd == nullptr || cd == HKICONV_INVALID) {
        errno = EBADF;
        return -1;
    }
    // The module takes a null argument for a broken invariant and ends the
    // process; for a library caller it is a plain usage error.
    if (arg == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (cd->module->ctl == nullptr) {
        errno = ENOTSUP;
        return -1;
    }
    return cd->module->ctl(cd->cd, request, arg);
}

HKICONV_API int hkiconv_stop(hkiconv_t cd, size_t *length) {
    if (cd == nullptr || cd == HKICONV_INVALID) {
        errno = EBADF;
        return -1;
    }
    int stop = 0;
    if (cd->module->ctl == nullptr) {
        errno = ENOTSUP;
        return -1;
    }
    // A module that predates the request answers ENOTSUP itself.
    if (cd->module->ctl(cd->cd, CTL_GET_STOP, &stop) != 0) return -1;
    const auto record = static_cast<unsigned int>(stop);
    int kind = HKICONV_STOP_NONE;
    if (record & ICV_STOP_ILLEGAL) kind = HKICONV_STOP_ILLEGAL;
    else if (record & ICV_STOP_UNMAPPED) kind = HKICONV_STOP_UNMAPPED;
    else if (record & ICV_STOP_INCOMPLETE) kind = HKICONV_STOP_INCOMPLETE;
    if (length != nullptr) *length = kind != HKICONV_STOP_NONE ? record & ICV_STOP_LENGTH_MASK : 0;
    return kind;
}

HKICONV_API size_t hkiconv_str(const char *tocode, const char *fromcode, const char *in,
                               size_t *inbytesleft, char *out, size_t *outbytesleft, int flags) {
    hkiconv_attr attr = HKICONV_ATTR_INIT;
    attr.flags = flags;
    return hkiconv_str_attr(tocode, fromcode, in, inbytesleft, out, outbytesleft, &attr);
}

HKICONV_API size_t hkiconv_str_attr(const char *tocode, const char *fromcode, const char *in,
                                    size_t *inbytesleft, char *out, size_t *outbytesleft,
                                    const hkiconv_attr *attr) {
    constexpr auto failed = static_cast<size_t>(-1);
    if (inbytesleft == nullptr || outbytesleft == nullptr ||
        (out == nullptr && *outbytesleft != 0)) {
        fail(EINVAL, "one-shot conversion needs both counts, and an output array for any room");
        return failed;
    }
    // A one-shot conversion flushes at its end, so it cannot be made of
    // several module calls the way hkiconv() is: input beyond the module's
    // 32-bit count is refused before anything is converted.
    if (*inbytesleft > UINT_MAX) {
        fail(EOVERFLOW, "one-shot conversion of %zu bytes: at most %u bytes in one call",
             *inbytesleft, UINT_MAX);
        return failed;
    }
    bool to_ignore = false;
    char path[PATH_MAX];
    const loaded_module *module =
        find_module(tocode, fromcode, attr, &to_ignore, path, sizeof path);
    if (module == nullptr) return failed;
    // The one-shot call takes no drop flag, so "//IGNORE" cannot be honoured;
    // converting as if it had not been asked for would stop where the caller
    // expects to go on.
    if (to_ignore) {
        fail(EINVAL, "\"%s\": //IGNORE is not available in one-shot conversion "
                     "(HKICONV_ILLEGAL_SUBSTITUTE is)", tocode);
        return failed;
    }
    if (module->str == nullptr) {
        fail(ENOTSUP, "module %s has no one-shot conversion (no _icv_iconvstr)", path);
        return failed;
    }

    // Room beyond 32 bits is offered as the most the module can count; only
    // when that runs out does the difference matter.
    const bool room_cut = *outbytesleft > UINT_MAX;
    auto il = static_cast<unsigned int>(*inbytesleft);
    unsigned int ol = room_cut ? UINT_MAX : static_cast<unsigned int>(*outbytesleft);
    const unsigned int ol_given = ol;
    unsigned int r = module->str(in, &il, out, &ol, attr != nullptr ? attr->flags : 0);
    int error = errno;
    *inbytesleft = il;
    *outbytesleft -= ol_given - ol;
    if (r != ICV_ERROR) return r;
    if (error == E2BIG && room_cut) {
        fail(EOVERFLOW, "one-shot conversion: the output needs more than %u bytes", UINT_MAX);
        return failed;
    }
    errno = error;
    return failed;
}

HKICONV_API const char *hkiconv_last_error(void) { return last_error; }

HKICONV_API const char *hkiconv_module_dir(void) { return effective_module_dir(nullptr); }

HKICONV_API int hkiconv_canonical_name(const char *name, char *buf, size_t size) {
    bool ignore = false;
    switch (canonicalise(name, buf, size, &ignore)) {
    case name_result::ok: return 0;
    case name_result::too_long: errno = ERANGE; return -1;
    case name_result::invalid: break;
    }
    errno = EINVAL;
    return -1;
}

}  // extern "C"

namespace {

// "FROM%TO.so" with two accepted names; splits it into the two buffers.
bool split_module_name(const char *file, char *from, char *to) {
    std::size_t len = std::strlen(file);
    if (len < 3 || std::strcmp(file + len - 3, ".so") != 0) return false;
    const char *percent = std::strchr(file, '%');
    if (percent == nullptr) return false;
    auto from_len = static_cast<std::size_t>(percent - file);
    std::size_t to_len = len - 3 - from_len - 1;
    if (from_len == 0 || from_len > max_name || to_len == 0 || to_len > max_name) return false;
    for (std::size_t i = 0; i < len - 3; ++i)
        if (i != from_len && !is_name_char(file[i])) return false;
    std::memcpy(from, file, from_len);
    from[from_len] = '\0';
    std::memcpy(to, percent + 1, to_len);
    to[to_len] = '\0';
    return true;
}

int is_module_entry(const struct dirent *entry) {
    char from[max_name + 1];
    char to[max_name + 1];
    return split_module_name(entry->d_name, from, to) ? 1 : 0;
}

}  // namespace

extern "C" HKICONV_API int hkiconv_list(const char *module_dir,
                                        void (*fn)(const char *, const char *, void *),
                                        void *arg) {
    const char *dir = effective_module_dir(module_dir);
    struct dirent **entries = nullptr;
    int n = scandir(dir, &entries, is_module_entry, alphasort);
    if (n < 0) return -1;
    for (int i = 0; i < n; ++i) {
        char from[max_name + 1];
        char to[max_name + 1];
        // The filter accepted exactly these names.
        if (split_module_name(entries[i]->d_name, from, to) && fn != nullptr) fn(from, to, arg);
        std::free(entries[i]);
    }
    std::free(entries);
    return n;
}
