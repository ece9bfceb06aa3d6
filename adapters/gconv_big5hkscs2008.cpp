// A conversion step for the C library's own iconv: installed into the
// library's gconv directory and named by a gconv-modules.d file (the Debian
// packages), or with GCONV_PATH pointing at the directory that holds this
// object and its gconv-modules file (a prefix, the build tree),
// iconv_open("UTF-8", "BIG5-HKSCS2008") and the iconv command convert
// through our module.
//
// This step is a host of the module, not a converter of its own: every byte
// it produces comes out of the module's _icv_iconv. What the step adds is the
// library's calling convention around it: handing the output on to the next
// step of a chain, backing the input up to what that step really took,
// dropping illegal input for //IGNORE, and the flush.
//
// The step converts to the library's "ISO-10646/UTF8/", so a request for any
// other target (UTF-16, UCS-4, ...) is chained by the library through its
// own built-in UTF-8 step.
//
// The library shares one step among all descriptors of the same conversion
// and gives each descriptor only an mbstate_t of its own, so module handles
// cannot live per descriptor. They live in a pool owned by the step instead:
// a call takes a handle, uses it and puts it back reset. This is sound
// because with the flags used here the module keeps nothing between calls:
// an incomplete character at the end of the input is left unconsumed.
#include <dlfcn.h>
#include <gconv.h>
#include <pthread.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "hkiconv/icv_module.h"

namespace {

// The module this step hosts, by its file name in the module directory.
constexpr const char kModuleFile[] = "BIG5-HKSCS2008%UTF-8.so";
constexpr const char kFromName[] = "BIG5-HKSCS2008//";
constexpr const char kToName[] = "ISO-10646/UTF8/";

// The module counts bytes in 32 bits; larger buffers go through in slices.
constexpr std::size_t kMaxSlice = std::size_t{1} << 30;

// Output the next step took only in part of one source character (a composed
// character is two code points) and still owed to it. Kept in the
// descriptor's mbstate_t: its count says how many bytes wait in the value.
constexpr int kMaxPending = 4;

using OpenAttrFn = void *(*)(int, void *);
using IconvFn = unsigned int (*)(void *, const char **, unsigned int *, char **, unsigned int *);
using CloseFn = void (*)(void *);
using CtlFn = int (*)(void *, int, int *);

struct Handle {
    void *strict;  // stops at illegal input, and says how long it is
    Handle *next;  // free list
};

struct StepData {
    void *module;
    OpenAttrFn open_attr;
    IconvFn iconv;
    CloseFn close;
    CtlFn ctl;
    pthread_mutex_t lock;
    Handle *idle;
};

void close_handle(const StepData *sd, Handle *handle) {
    if (handle->strict != ICV_NO_HANDLE) sd->close(handle->strict);
    std::free(handle);
}

Handle *take_handle(StepData *sd) {
    pthread_mutex_lock(&sd->lock);
    Handle *handle = sd->idle;
    if (handle != nullptr) sd->idle = handle->next;
    pthread_mutex_unlock(&sd->lock);
    if (handle != nullptr) return handle;

    handle = static_cast<Handle *>(std::malloc(sizeof(Handle)));
    if (handle == nullptr) return nullptr;
    handle->strict = sd->open_attr(0, nullptr);
    handle->next = nullptr;
    if (handle->strict == ICV_NO_HANDLE) {
        close_handle(sd, handle);
        return nullptr;
    }
    return handle;
}

void give_back(StepData *sd, Handle *handle) {
    // A reset without output: the handle goes back as fresh as at open.
    sd->iconv(handle->strict, nullptr, nullptr, nullptr, nullptr);
    pthread_mutex_lock(&sd->lock);
    handle->next = sd->idle;
    sd->idle = handle;
    pthread_mutex_unlock(&sd->lock);
}

// What one module call did.
struct CallResult {
    std::size_t consumed;
    std::size_t written;
    int error;  // 0, E2BIG, EILSEQ, EINVAL or another errno
};

CallResult call_module(const StepData *sd, void *handle, const unsigned char *in,
                       std::size_t inlen, unsigned char *out, std::size_t outlen) {
    const char *ip = reinterpret_cast<const char *>(in);
    char *op = reinterpret_cast<char *>(out);
    auto il = static_cast<unsigned int>(inlen < kMaxSlice ? inlen : kMaxSlice);
    auto ol = static_cast<unsigned int>(outlen < kMaxSlice ? outlen : kMaxSlice);
    errno = 0;
    const unsigned int r = sd->iconv(handle, &ip, &il, &op, &ol);
    const int err = r == ICV_ERROR ? errno : 0;
    return CallResult{static_cast<std::size_t>(reinterpret_cast<const unsigned char *>(ip) - in),
                      static_cast<std::size_t>(reinterpret_cast<unsigned char *>(op) - out), err};
}

// The length of the illegal sequence in front of which the handle's last
// call stopped, as the module recorded it; 0 when it recorded none.
std::size_t illegal_length(const StepData *sd, void *handle) {
    int stop = 0;
    if (sd->ctl(handle, CTL_GET_STOP, &stop) != 0) return 0;
    const auto record = static_cast<unsigned int>(stop);
    if ((record & (ICV_STOP_ILLEGAL | ICV_STOP_UNMAPPED)) == 0) return 0;
    return record & ICV_STOP_LENGTH_MASK;
}

int pending_count(const __mbstate_t *state) { return state->__count & 7; }

// Moves as much of the owed output as fits; true when none is left owed.
bool deliver_pending(__mbstate_t *state, unsigned char **out, const unsigned char *outend) {
    const int owed = pending_count(state);
    if (owed == 0) return true;
    const auto room = static_cast<std::size_t>(outend - *out);
    const std::size_t n = room < static_cast<std::size_t>(owed) ? room : static_cast<std::size_t>(owed);
    std::memcpy(*out, state->__value.__wchb, n);
    *out += n;
    const int left = owed - static_cast<int>(n);
    std::memmove(state->__value.__wchb, state->__value.__wchb + n, static_cast<std::size_t>(left));
    state->__count = (state->__count & ~7) | left;
    return left == 0;
}

// Converts from *in to inend into *out up to outend, in the library's terms:
// __GCONV_EMPTY_INPUT when all input was taken, __GCONV_FULL_OUTPUT,
// __GCONV_ILLEGAL_INPUT (with *in at the illegal bytes, or at the end when
// //IGNORE skipped some), __GCONV_INCOMPLETE_INPUT (with *in at the cut-off
// character).
int convert(const StepData *sd, const Handle *handle, __mbstate_t *state,
            const unsigned char **in, const unsigned char *inend, unsigned char **out,
            const unsigned char *outend, bool ignore, size_t *irreversible) {
    if (!deliver_pending(state, out, outend)) return __GCONV_FULL_OUTPUT;
    bool skipped = false;
    while (*in != inend) {
        if (*out == outend) return __GCONV_FULL_OUTPUT;
        const auto inlen = static_cast<std::size_t>(inend - *in);
        const CallResult r = call_module(sd, handle->strict, *in, inlen, *out,
                                         static_cast<std::size_t>(outend - *out));
        *in += r.consumed;
        *out += r.written;
        switch (r.error) {
        case 0:
            continue;  // a slice of a large buffer, or all of it
        case E2BIG:
            return __GCONV_FULL_OUTPUT;
        case EINVAL:
            return __GCONV_INCOMPLETE_INPUT;
        case EILSEQ: {
            if (!ignore) return __GCONV_ILLEGAL_INPUT;
            std::size_t bad = illegal_length(sd, handle->strict);
            if (bad == 0 || bad > static_cast<std::size_t>(inend - *in)) bad = 1;
            *in += bad;
            if (irreversible != nullptr) ++*irreversible;
            skipped = true;
            continue;
        }
        default:
            return __GCONV_INTERNAL_ERROR;
        }
    }
    // The library's //IGNORE still reports that something was dropped, once
    // all of the input has been converted.
    return skipped ? __GCONV_ILLEGAL_INPUT : __GCONV_EMPTY_INPUT;
}

// The next step took only the output up to taken out of what one round
// wrote from round_in. Runs the round again from the same start with the
// output limited to that point, so that *in ends where the taken output
// ends. When that point falls inside the output of one source character,
// the character is consumed and the rest of its output is kept owed.
int back_up(const StepData *sd, const Handle *handle, __mbstate_t *state,
            const __mbstate_t &round_state, const unsigned char **in,
            const unsigned char *round_in, const unsigned char *inend,
            unsigned char *round_out, const unsigned char *taken, bool ignore,
            size_t *irreversible, size_t round_irreversible) {
    *in = round_in;
    *state = round_state;
    if (irreversible != nullptr) *irreversible = round_irreversible;
    unsigned char *out = round_out;
    convert(sd, handle, state, in, inend, &out, taken, ignore, irreversible);
    if (out == taken) return __GCONV_OK;

    // Convert exactly one character: the shortest input the module takes.
    const auto need = static_cast<std::size_t>(taken - out);
    unsigned char whole[64];
    for (std::size_t k = 1; k <= 8 && k <= static_cast<std::size_t>(inend - *in); ++k) {
        const CallResult r = call_module(sd, handle->strict, *in, k, whole, sizeof whole);
        if (r.error == EINVAL) continue;
        if (r.error != 0 || r.consumed != k || r.written <= need ||
            r.written - need > static_cast<std::size_t>(kMaxPending) ||
            std::memcmp(whole, out, need) != 0)
            break;
        *in += k;
        const std::size_t owed = r.written - need;
        std::memcpy(state->__value.__wchb, whole + need, owed);
        state->__count = (state->__count & ~7) | static_cast<int>(owed);
        return __GCONV_OK;
    }
    return __GCONV_INTERNAL_ERROR;
}

int flush(StepData *sd, struct __gconv_step *step, struct __gconv_step_data *data,
          size_t *irreversible, int do_flush, int consume_incomplete) {
    const bool last = (data->__flags & __GCONV_IS_LAST) != 0;
    struct __gconv_step *next_step = step + 1;
    struct __gconv_step_data *next_data = data + 1;
    int status = __GCONV_OK;

    if (do_flush == 1) {
        unsigned char *start = data->__outbuf;
        unsigned char *out = start;
        const bool delivered = deliver_pending(data->__statep, &out, data->__outbufend);
        // The module's own flush; it has nothing held back with these flags,
        // but it is the module's to say so.
        Handle *handle = take_handle(sd);
        if (handle == nullptr) return __GCONV_NOMEM;
        if (delivered) {
            char *op = reinterpret_cast<char *>(out);
            auto ol = static_cast<unsigned int>(data->__outbufend - out);
            errno = 0;
            if (sd->iconv(handle->strict, nullptr, nullptr, &op, &ol) == ICV_ERROR)
                status = __GCONV_FULL_OUTPUT;
            out = reinterpret_cast<unsigned char *>(op);
        } else {
            status = __GCONV_FULL_OUTPUT;
        }
        give_back(sd, handle);
        if (last) {
            data->__outbuf = out;
            return status;
        }
        if (out > start) {
            const unsigned char *outerr = start;
            const int r = next_step->__fct(next_step, next_data, &outerr, out, nullptr, irreversible,
                                           0, consume_incomplete);
            if (r != __GCONV_EMPTY_INPUT) {
                // Owed bytes are single code points here, taken whole or not.
                if (outerr != out) {
                    const auto left = static_cast<std::size_t>(out - outerr);
                    if (left > static_cast<std::size_t>(kMaxPending)) return __GCONV_INTERNAL_ERROR;
                    std::memmove(data->__statep->__value.__wchb, outerr, left);
                    data->__statep->__count = (data->__statep->__count & ~7) | static_cast<int>(left);
                }
                return r;
            }
        }
        if (status != __GCONV_OK) return status;
        return next_step->__fct(next_step, next_data, nullptr, nullptr, nullptr, irreversible,
                                do_flush, consume_incomplete);
    }

    // A reset without output: what was owed is given up, as the library
    // does with any state it clears.
    std::memset(data->__statep, 0, sizeof *data->__statep);
    if (!last)
        status = next_step->__fct(next_step, next_data, nullptr, nullptr, nullptr, irreversible,
                                  do_flush, consume_incomplete);
    return status;
}

bool has_name(const char *name, const char *want) {
    return name != nullptr && strcasecmp(name, want) == 0;
}

// Where the module file is. The step installed into the C library's own
// gconv directory is built with the module directory fixed
// (HKICONV_GCONV_MODULE_DIR): it is the one a setuid program or a daemon
// loads, so nothing about where it was loaded from, and no environment,
// may choose the code it runs. The step of a prefix or of the build tree
// sits in <moduledir>/gconv/, one level below the module, and is reached
// only through GCONV_PATH; it finds the module from its own file, with
// links resolved, so that a moved tree keeps working.
bool module_path(const char *file, char *path, std::size_t size) {
#ifdef HKICONV_GCONV_MODULE_DIR
    const int n = std::snprintf(path, size, "%s/%s", HKICONV_GCONV_MODULE_DIR, file);
#else
    Dl_info self{};
    char resolved[PATH_MAX];
    if (dladdr(reinterpret_cast<void *>(&module_path), &self) == 0 || self.dli_fname == nullptr ||
        realpath(self.dli_fname, resolved) == nullptr)
        return false;
    char *slash = std::strrchr(resolved, '/');
    if (slash == nullptr) return false;
    *slash = '\0';
    const int n = std::snprintf(path, size, "%s/../%s", resolved, file);
#endif
    return n > 0 && static_cast<std::size_t>(n) < size;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int gconv_init(struct __gconv_step *step);
__attribute__((visibility("default"))) void gconv_end(struct __gconv_step *step);
__attribute__((visibility("default"))) int gconv(struct __gconv_step *step,
                                                 struct __gconv_step_data *data,
                                                 const unsigned char **inptrp,
                                                 const unsigned char *inend,
                                                 unsigned char **outbufstart, size_t *irreversible,
                                                 int do_flush, int consume_incomplete);

int gconv_init(struct __gconv_step *step) {
    // Only the one direction: the module converts to UTF-8 and not back.
    if (!has_name(step->__from_name, kFromName) || !has_name(step->__to_name, kToName))
        return __GCONV_NOCONV;

    char path[PATH_MAX];
    if (!module_path(kModuleFile, path, sizeof path)) return __GCONV_NOCONV;
    void *module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return __GCONV_NOCONV;

    const auto *version = static_cast<const int *>(dlsym(module, "_lib_version"));
    auto *sd = static_cast<StepData *>(std::calloc(1, sizeof(StepData)));
    if (sd == nullptr) {
        dlclose(module);
        return __GCONV_NOMEM;
    }
    sd->module = module;
    sd->open_attr = reinterpret_cast<OpenAttrFn>(dlsym(module, "_icv_open_attr"));
    sd->iconv = reinterpret_cast<IconvFn>(dlsym(module, "_icv_iconv"));
    sd->close = reinterpret_cast<CloseFn>(dlsym(module, "_icv_close"));
    sd->ctl = reinterpret_cast<CtlFn>(dlsym(module, "_icv_iconvctl"));
    if (version == nullptr || *version != 1 || sd->open_attr == nullptr || sd->iconv == nullptr ||
        sd->close == nullptr || sd->ctl == nullptr) {
        std::free(sd);
        dlclose(module);
        return __GCONV_NOCONV;
    }
    pthread_mutex_init(&sd->lock, nullptr);

    step->__data = sd;
    step->__min_needed_from = 1;
    step->__max_needed_from = 2;
    step->__min_needed_to = 1;
    step->__max_needed_to = 4;  // one code point, or a letter and its combining mark
    step->__stateful = 0;
    step->__btowc_fct = nullptr;
    return __GCONV_OK;
}

void gconv_end(struct __gconv_step *step) {
    auto *sd = static_cast<StepData *>(step->__data);
    if (sd == nullptr) return;
    while (sd->idle != nullptr) {
        Handle *handle = sd->idle;
        sd->idle = handle->next;
        close_handle(sd, handle);
    }
    pthread_mutex_destroy(&sd->lock);
    dlclose(sd->module);
    std::free(sd);
    step->__data = nullptr;
}

int gconv(struct __gconv_step *step, struct __gconv_step_data *data,
          const unsigned char **inptrp, const unsigned char *inend,
          unsigned char **outbufstart, size_t *irreversible, int do_flush,
          int consume_incomplete) {
    auto *sd = static_cast<StepData *>(step->__data);
    const bool last = (data->__flags & __GCONV_IS_LAST) != 0;
    struct __gconv_step *next_step = step + 1;
    struct __gconv_step_data *next_data = data + 1;
    // The library stores the conversion function of a loaded step in a form
    // only it can call; its built-in steps, such as the UTF-8 step that
    // follows this one in every chain, are stored plainly.
    if (!last && next_step->__shlib_handle != nullptr) return __GCONV_NOCONV;

    // The module reports through errno; the caller's errno is not ours to change.
    const int saved_errno = errno;
    if (do_flush != 0) {
        const int status = flush(sd, step, data, irreversible, do_flush, consume_incomplete);
        errno = saved_errno;
        return status;
    }

    const bool ignore = (data->__flags & __GCONV_IGNORE_ERRORS) != 0;
    Handle *handle = take_handle(sd);
    if (handle == nullptr) {
        errno = saved_errno;
        return __GCONV_NOMEM;
    }

    unsigned char *out = outbufstart != nullptr ? *outbufstart : data->__outbuf;
    const unsigned char *outend = data->__outbufend;
    int status;
    for (;;) {
        const unsigned char *round_in = *inptrp;
        unsigned char *round_out = out;
        const __mbstate_t round_state = *data->__statep;
        const size_t round_irreversible = irreversible != nullptr ? *irreversible : 0;

        status = convert(sd, handle, data->__statep, inptrp, inend, &out, outend, ignore, irreversible);

        if (outbufstart != nullptr) {
            *outbufstart = out;
            break;
        }
        ++data->__invocation_counter;
        if (last) {
            data->__outbuf = out;
            break;
        }
        if (out > round_out) {
            const unsigned char *outerr = round_out;
            const int r = next_step->__fct(next_step, next_data, &outerr, out, nullptr,
                                           irreversible, 0, consume_incomplete);
            if (r != __GCONV_EMPTY_INPUT) {
                status = r;
                if (outerr != out) {
                    const int b = back_up(sd, handle, data->__statep, round_state, inptrp, round_in,
                                          inend, round_out, outerr, ignore, irreversible,
                                          round_irreversible);
                    if (b != __GCONV_OK) status = b;
                }
            } else if (status == __GCONV_FULL_OUTPUT) {
                status = __GCONV_OK;
            }
        }
        if (status != __GCONV_OK) break;
        out = data->__outbuf;
    }
    give_back(sd, handle);
    errno = saved_errno;
    return status;
}

}  // extern "C"
