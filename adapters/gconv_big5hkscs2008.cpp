// A conversion step for the C library's own iconv: installed into the
// library's gconv directory and named by a gconv-modules.d file (the Debian
// packages), or with GCONV_PATH pointing at the directory that holds this
// object and its gconv-modules file (a prefix, the build tree),
// iconv_open("UTF-8", "BIG5-HKSCS2008"), iconv_open("BIG5-HKSCS2008",
// "UTF-16") and the iconv command convert through our modules.
//
// This step is a host of the modules, not a converter of its own: every
// BIG5-HKSCS byte it reads or writes goes through a module's _icv_iconv.
// What the step adds is the library's calling convention around it: handing
// the output on to the next step of a chain, backing the input up to what
// that step really took, dropping what //IGNORE drops, the flush, and the
// change between the modules' UTF-8 and the library's internal form
// (UCS-4 in host order), which is the only form the library's cache chains
// conversions through.
//
// Three conversions, one per gconv-modules line: BIG5-HKSCS2008 to UTF-8 and
// to the internal form (the module BIG5-HKSCS2008%UTF-8.so), the internal
// form to BIG5-HKSCS2008 (the module UTF-8%BIG5-HKSCS2008.so, fed the
// UTF-8 of the code points).
//
// The library shares one step among all descriptors of the same conversion
// and gives each descriptor only an mbstate_t of its own, so module handles
// cannot live per descriptor. They live in a process-wide pool instead: a
// call takes a handle, uses it and puts it back reset. This is sound because
// the step never leaves anything in a handle at the end of a call: an
// incomplete character at the end of the input is left unconsumed, and a
// character that may still compose with what the next call brings (the
// writing direction) is kept in the descriptor's mbstate_t and handed to
// the module again.
//
// The modules are loaded once and stay loaded, with their handles pooled,
// for as long as the process lives (the object is linked -z nodelete): the
// library ends a step whenever the last descriptor using it closes, and a
// program that opens and closes a descriptor per string (PHP's iconv(), a
// mail reader) would otherwise load the module, and the module its
// transliteration plug-in, every time.
#include <dlfcn.h>
#include <gconv.h>
#include <pthread.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "hkiconv/icv_module.h"

namespace {

constexpr const char kBig5Name[] = "BIG5-HKSCS2008//";
constexpr const char kUtf8Name[] = "ISO-10646/UTF8/";
constexpr const char kInternalName[] = "INTERNAL";

// The module counts bytes in 32 bits; larger buffers go through in slices.
constexpr std::size_t kMaxSlice = std::size_t{1} << 30;

// Output the next step took only in part of one source character (a composed
// character is two code points) and still owed to it. Kept in the
// descriptor's mbstate_t: the low bits of its count say how many bytes wait
// in the value.
constexpr int kMaxPending = 4;
constexpr int kPendingMask = 7;
// The writing direction's waiting code point: a flag and the code point in
// the count's upper bits, apart from the owed bytes.
constexpr int kHeldFlag = 8;
constexpr int kHeldShift = 8;

// A handle per behaviour the step asks for: strict, with the module's
// transliteration (//TRANSLIT), or dropping what //IGNORE drops. The last
// leaves out illegal input and characters without a form in the module's
// own loop, at a cost close to that of valid text, and counts what it left
// out, which the library wants in its irreversible count; a strict call at
// every fault, and a skip by the step, would cost a module call a fault.
constexpr int kFlavours = 3;
constexpr int kStrict = 0;
constexpr int kTranslit = 1;
constexpr int kDrop = 2;
constexpr int kFlavourFlags[kFlavours] = {
    0, BEHAV_NONID_TRANSLIT, BEHAV_ILLEGAL_DROP | BEHAV_NONID_DROP | BEHAV_COUNT_REPAIRS};

using OpenAttrFn = void *(*)(int, void *);
using IconvFn = unsigned int (*)(void *, const char **, unsigned int *, char **, unsigned int *);
using CloseFn = void (*)(void *);
using CtlFn = int (*)(void *, int, int *);

struct Handle {
    void *cd;
    bool counts;  // opened with BEHAV_COUNT_REPAIRS
    Handle *next;  // free list
};

// One module, loaded at the first open that needs it and kept.
struct Module {
    const char *file;
    bool writes_big5;  // the writing direction (source UTF-8)
    void *dl;
    OpenAttrFn open_attr;
    IconvFn iconv;
    CloseFn close;
    CtlFn ctl;
    // Of the writing direction: the first code points of the composition
    // rows, which may still compose with what follows them.
    unsigned int row_starts[4];
    unsigned int row_start_count;
    unsigned int rows[4][2];
    pthread_mutex_t lock;
    Handle *idle[kFlavours];
};

pthread_mutex_t g_load_lock = PTHREAD_MUTEX_INITIALIZER;
Module g_reader{"BIG5-HKSCS2008%UTF-8.so", false, nullptr, nullptr, nullptr, nullptr, nullptr,
                {},  0, {}, PTHREAD_MUTEX_INITIALIZER, {}};
Module g_writer{"UTF-8%BIG5-HKSCS2008.so", true, nullptr, nullptr, nullptr, nullptr, nullptr,
                {},  0, {}, PTHREAD_MUTEX_INITIALIZER, {}};

enum class Form { utf8, ucs4 };

// What one opened step converts.
struct StepData {
    Module *module;
    Form form;  // of the side that is not BIG5-HKSCS
};

// //TRANSLIT with //IGNORE keeps the transliterating handle and skips in
// the step: the module would drop a character rather than transliterate it.
int flavour_of(const __gconv_step_data *data) {
    if ((data->__flags & __GCONV_TRANSLIT) != 0) return kTranslit;
    return (data->__flags & __GCONV_IGNORE_ERRORS) != 0 ? kDrop : kStrict;
}

Handle *take_handle(Module *m, int flavour) {
    pthread_mutex_lock(&m->lock);
    Handle *handle = m->idle[flavour];
    if (handle != nullptr) m->idle[flavour] = handle->next;
    pthread_mutex_unlock(&m->lock);
    if (handle != nullptr) return handle;

    handle = static_cast<Handle *>(std::malloc(sizeof(Handle)));
    if (handle == nullptr) return nullptr;
    handle->cd = m->open_attr(kFlavourFlags[flavour], nullptr);
    handle->counts = (kFlavourFlags[flavour] & BEHAV_COUNT_REPAIRS) != 0;
    handle->next = nullptr;
    if (handle->cd == ICV_NO_HANDLE) {
        std::free(handle);
        return nullptr;
    }
    return handle;
}

// Back to the state of a fresh handle. A module's reset without output
// keeps a character that waits for a composition, so the reset writes it
// into scratch room, where it is given up.
void reset_handle(const Module *m, const Handle *handle) {
    char scratch[256];
    char *op = scratch;
    unsigned int ol = sizeof scratch;
    m->iconv(handle->cd, nullptr, nullptr, &op, &ol);
    m->iconv(handle->cd, nullptr, nullptr, nullptr, nullptr);
}

void give_back(Module *m, Handle *handle, int flavour) {
    // A reset without output: the handle goes back as fresh as at open.
    reset_handle(m, handle);
    pthread_mutex_lock(&m->lock);
    handle->next = m->idle[flavour];
    m->idle[flavour] = handle;
    pthread_mutex_unlock(&m->lock);
}

// What one module call did.
struct CallResult {
    std::size_t consumed;
    std::size_t written;
    int error;  // 0, E2BIG, EILSEQ, EINVAL or another errno
    // Characters written in a form not identical to the source's (the
    // transliterated ones), as a successful call counts them.
    std::size_t replaced = 0;
    // Sequences a dropping handle left out of what the call consumed.
    std::size_t dropped = 0;
};

// What a counting handle's last call left out, illegal and unmapped.
std::size_t dropped_by(const Module *m, const Handle *handle) {
    int illegal = 0, unmapped = 0;
    if (m->ctl(handle->cd, CTL_GET_ILLEGAL_COUNT, &illegal) != 0) illegal = 0;
    if (m->ctl(handle->cd, CTL_GET_UNMAPPED_COUNT, &unmapped) != 0) unmapped = 0;
    return static_cast<std::size_t>(static_cast<unsigned int>(illegal)) +
           static_cast<unsigned int>(unmapped);
}

CallResult call_module(const Module *m, const Handle *handle, const unsigned char *in,
                       std::size_t inlen, unsigned char *out, std::size_t outlen) {
    const char *ip = reinterpret_cast<const char *>(in);
    char *op = reinterpret_cast<char *>(out);
    auto il = static_cast<unsigned int>(inlen < kMaxSlice ? inlen : kMaxSlice);
    auto ol = static_cast<unsigned int>(outlen < kMaxSlice ? outlen : kMaxSlice);
    errno = 0;
    const unsigned int r = m->iconv(handle->cd, &ip, &il, &op, &ol);
    const int err = r == ICV_ERROR ? errno : 0;
    CallResult res{static_cast<std::size_t>(reinterpret_cast<const unsigned char *>(ip) - in),
                   static_cast<std::size_t>(reinterpret_cast<unsigned char *>(op) - out), err,
                   r == ICV_ERROR ? 0 : r};
    if (handle->counts) {
        // The call's count is then what it repaired, not what it transliterated.
        res.replaced = 0;
        res.dropped = dropped_by(m, handle);
    }
    return res;
}

// The module's flush into out; E2BIG when what it holds does not fit.
CallResult flush_module(const Module *m, const Handle *handle, unsigned char *out,
                        std::size_t outlen) {
    char *op = reinterpret_cast<char *>(out);
    auto ol = static_cast<unsigned int>(outlen < kMaxSlice ? outlen : kMaxSlice);
    errno = 0;
    const unsigned int r = m->iconv(handle->cd, nullptr, nullptr, &op, &ol);
    const int err = r == ICV_ERROR ? errno : 0;
    return CallResult{0, static_cast<std::size_t>(reinterpret_cast<unsigned char *>(op) - out), err};
}

// The length of the sequence in front of which the handle's last call
// stopped, as the module recorded it; 0 when it recorded none.
std::size_t stop_length(const Module *m, const Handle *handle) {
    int stop = 0;
    if (m->ctl(handle->cd, CTL_GET_STOP, &stop) != 0) return 0;
    const auto record = static_cast<unsigned int>(stop);
    if ((record & (ICV_STOP_ILLEGAL | ICV_STOP_UNMAPPED)) == 0) return 0;
    return record & ICV_STOP_LENGTH_MASK;
}

// --- UTF-8 and the internal form -------------------------------------------

unsigned int load_ucs4(const unsigned char *p) {
    unsigned int v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void store_ucs4(unsigned char *p, unsigned int v) { std::memcpy(p, &v, sizeof v); }

bool is_scalar(unsigned int cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

std::size_t encode_utf8(unsigned int cp, unsigned char *out) {
    if (cp < 0x80) {
        out[0] = static_cast<unsigned char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
        out[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
        out[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
    out[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 4;
}

// One UTF-8 character at p: its length with *cp set; 0 when the input ends
// inside a character that can still be well formed; -1 when it is not.
int decode_utf8(const unsigned char *p, const unsigned char *end, unsigned int *cp) {
    const unsigned int b0 = p[0];
    if (b0 < 0x80) {
        *cp = b0;
        return 1;
    }
    int len;
    unsigned int lo = 0x80, hi = 0xBF, v;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        v = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        v = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        v = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int i = 1; i < len; ++i) {
        if (p + i == end) return 0;
        const unsigned int b = p[i];
        if (b < lo || b > hi) return -1;
        lo = 0x80;
        hi = 0xBF;
        v = (v << 6) | (b & 0x3F);
    }
    *cp = v;
    return len;
}

// The module's UTF-8 (whole characters, as a module writes them) as UCS-4:
// returns the bytes written, 4 a code point.
std::size_t utf8_to_ucs4(const unsigned char *in, std::size_t len, unsigned char *out) {
    std::size_t w = 0;
    const unsigned char *end = in + len;
    while (in != end) {
        unsigned int cp = 0;
        const int n = decode_utf8(in, end, &cp);
        if (n <= 0) break;  // never, for a module's own output
        in += n;
        store_ucs4(out + w, cp);
        w += 4;
    }
    return w;
}

std::size_t count_code_points(const unsigned char *utf8, std::size_t len) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < len; ++i) n += (utf8[i] & 0xC0) != 0x80 ? 1 : 0;
    return n;
}

// --- Reading BIG5-HKSCS ----------------------------------------------------

// A call of the reading module writing the step's target form. For the
// internal form the module writes UTF-8 into a scratch buffer limited to a
// quarter of the room (one byte of UTF-8 never becomes more than four), and
// a character that needs more than that is converted on its own.
CallResult read_call(const StepData *sd, const Handle *handle, const unsigned char *in,
                     std::size_t inlen, unsigned char *out, std::size_t outlen) {
    const Module *m = sd->module;
    if (sd->form == Form::utf8) return call_module(m, handle, in, inlen, out, outlen);
    unsigned char utf8[1024];
    CallResult total{0, 0, 0};
    while (total.consumed < inlen) {
        const std::size_t room = outlen - total.written;
        std::size_t limit = room / 4;
        if (limit > sizeof utf8) limit = sizeof utf8;
        CallResult r = call_module(m, handle, in + total.consumed, inlen - total.consumed, utf8, limit);
        // A dropping handle may leave bytes out before the character that
        // did not fit: those are taken, and the character comes next.
        if (r.error == E2BIG && r.written == 0 && r.consumed == 0) {
            // One character, the shortest input the module takes.
            const std::size_t left = inlen - total.consumed;
            r = CallResult{0, 0, EINVAL};
            for (std::size_t k = 1; k <= 8 && k <= left; ++k) {
                r = call_module(m, handle, in + total.consumed, k, utf8, sizeof utf8);
                if (r.error != EINVAL) break;
            }
            if (r.error == 0 && count_code_points(utf8, r.written) * 4 > room)
                r = CallResult{0, 0, E2BIG};
            else if (r.error == EINVAL && left > 8)
                r = CallResult{0, 0, EILSEQ};  // never, for a two-byte encoding
        }
        total.consumed += r.consumed;
        total.written += utf8_to_ucs4(utf8, r.written, out + total.written);
        total.dropped += r.dropped;
        if (r.error != 0 && !(r.error == E2BIG && (r.written > 0 || r.consumed > 0))) {
            total.error = r.error;
            return total;
        }
    }
    return total;
}

// Converts from *in to inend into *out up to outend, in the library's terms:
// __GCONV_EMPTY_INPUT when all input was taken, __GCONV_FULL_OUTPUT,
// __GCONV_ILLEGAL_INPUT (with *in at the illegal bytes, or at the end when
// //IGNORE skipped some), __GCONV_INCOMPLETE_INPUT (with *in at the cut-off
// character).
int read_convert(const StepData *sd, const Handle *handle, __mbstate_t *state,
                 const unsigned char **in, const unsigned char *inend, unsigned char **out,
                 const unsigned char *outend, bool ignore, size_t *irreversible);

int pending_count(const __mbstate_t *state) { return state->__count & kPendingMask; }

void set_pending(__mbstate_t *state, const void *bytes, std::size_t n) {
    std::memmove(state->__value.__wchb, bytes, n);
    state->__count = (state->__count & ~kPendingMask) | static_cast<int>(n);
}

// Moves as much of the owed output as fits; true when none is left owed.
bool deliver_pending(__mbstate_t *state, unsigned char **out, const unsigned char *outend) {
    const int owed = pending_count(state);
    if (owed == 0) return true;
    const auto room = static_cast<std::size_t>(outend - *out);
    const std::size_t n = room < static_cast<std::size_t>(owed) ? room : static_cast<std::size_t>(owed);
    std::memcpy(*out, state->__value.__wchb, n);
    *out += n;
    set_pending(state, state->__value.__wchb + n, static_cast<std::size_t>(owed) - n);
    return pending_count(state) == 0;
}

int read_convert(const StepData *sd, const Handle *handle, __mbstate_t *state,
                 const unsigned char **in, const unsigned char *inend, unsigned char **out,
                 const unsigned char *outend, bool ignore, size_t *irreversible) {
    if (!deliver_pending(state, out, outend)) return __GCONV_FULL_OUTPUT;
    bool skipped = false;
    while (*in != inend) {
        if (*out == outend) return __GCONV_FULL_OUTPUT;
        const auto inlen = static_cast<std::size_t>(inend - *in);
        const CallResult r =
            read_call(sd, handle, *in, inlen, *out, static_cast<std::size_t>(outend - *out));
        *in += r.consumed;
        *out += r.written;
        if (r.dropped != 0) {
            if (irreversible != nullptr) *irreversible += r.dropped;
            skipped = true;
        }
        switch (r.error) {
        case 0:
            continue;  // a slice of a large buffer, or all of it
        case E2BIG:
            return __GCONV_FULL_OUTPUT;
        case EINVAL:
            return __GCONV_INCOMPLETE_INPUT;
        case EILSEQ: {
            if (!ignore) return __GCONV_ILLEGAL_INPUT;
            std::size_t bad = stop_length(sd->module, handle);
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

// --- Writing BIG5-HKSCS ----------------------------------------------------

bool is_row_start(const Module *m, unsigned int cp) {
    for (unsigned int i = 0; i < m->row_start_count; ++i)
        if (m->row_starts[i] == cp) return true;
    return false;
}

bool is_row(const Module *m, unsigned int first, unsigned int second) {
    for (const auto &row : m->rows)
        if (row[0] == first && row[1] == second) return true;
    return false;
}

bool held(const __mbstate_t *state) { return (state->__count & kHeldFlag) != 0; }
unsigned int held_code_point(const __mbstate_t *state) {
    return static_cast<unsigned int>(state->__count) >> kHeldShift;
}
void set_held(__mbstate_t *state, unsigned int cp) {
    state->__count = (state->__count & kPendingMask) | kHeldFlag | static_cast<int>(cp << kHeldShift);
}
void clear_held(__mbstate_t *state) { state->__count &= kPendingMask; }

// One source character (internal form) at p: 4 with *cp set, 0 when the
// input ends inside one, -1 when it is no Unicode scalar value.
int decode_source(const unsigned char *p, const unsigned char *end, unsigned int *cp) {
    if (end - p < 4) return 0;
    *cp = load_ucs4(p);
    return is_scalar(*cp) ? 4 : -1;
}

// The writing module's output for the code points of one small UTF-8 piece
// with nothing after it, the flush included; E2BIG (nothing written, the
// handle reset) when it does not fit.
CallResult write_piece(const Module *m, const Handle *handle, const unsigned char *piece,
                       std::size_t len, unsigned char *out, std::size_t room) {
    CallResult r = call_module(m, handle, piece, len, out, room);
    if (r.error == 0) {
        const CallResult f = flush_module(m, handle, out + r.written, room - r.written);
        r.written += f.written;
        r.error = f.error;
    }
    if (r.error == E2BIG) {
        reset_handle(m, handle);
        return CallResult{0, 0, E2BIG};
    }
    return r;
}

// The code point that waited from an earlier call, with the character after
// it when that one may compose with it. Returns 0 to go on, or the status
// that ends the call.
int settle_held(const StepData *sd, const Handle *handle, __mbstate_t *state,
                const unsigned char **in, const unsigned char *inend, unsigned char **out,
                const unsigned char *outend) {
    const Module *m = sd->module;
    if (*in == inend) return __GCONV_EMPTY_INPUT;
    unsigned int next = 0;
    const int n = decode_source(*in, inend, &next);
    if (n == 0) return __GCONV_INCOMPLETE_INPUT;
    unsigned char piece[8];
    const std::size_t held_len = encode_utf8(held_code_point(state), piece);
    std::size_t len = held_len;
    // Only a row's second code point goes with it; anything else leaves
    // the waiting letter alone (and may wait in turn).
    const bool with_next = n > 0 && is_row(m, held_code_point(state), next);
    if (with_next) len += encode_utf8(next, piece + len);
    const auto room = static_cast<std::size_t>(outend - *out);
    const CallResult r = write_piece(m, handle, piece, len, *out, room);
    if (r.error == E2BIG) return __GCONV_FULL_OUTPUT;
    reset_handle(m, handle);
    if (r.error == EILSEQ && with_next && r.consumed == held_len) {
        // The waiting character is written, the next has no form: the main
        // loop meets it again and handles it.
    } else if (r.error != 0) {
        return __GCONV_INTERNAL_ERROR;
    } else if (with_next) {
        *in += n;
    }
    *out += r.written;
    clear_held(state);
    return 0;
}

// Feeds the writing module the source from in to end, whole characters of
// the internal form, and writes into out. Returns the module's condition.
CallResult write_feed(const StepData *sd, const Handle *handle, const unsigned char *in,
                      const unsigned char *end, unsigned char *out, std::size_t room) {
    const Module *m = sd->module;
    const auto inlen = static_cast<std::size_t>(end - in);

    // Through UTF-8 in pieces. A piece never ends with a
    // character that begins a row unless the feed does: the module would
    // take it and keep it waiting, and its bytes would be lost to a call
    // that stops for want of room in the next piece.
    unsigned char utf8[1024];
    CallResult total{0, 0, 0};
    while (total.consumed < inlen) {
        std::size_t len = 0, units = 0, last_len = 0;
        bool invalid = false;
        while (total.consumed + units * 4 < inlen && len + 4 <= sizeof utf8) {
            const unsigned int cp = load_ucs4(in + total.consumed + units * 4);
            if (!is_scalar(cp)) {
                invalid = true;
                break;
            }
            last_len = encode_utf8(cp, utf8 + len);
            len += last_len;
            ++units;
        }
        if (!invalid && total.consumed + units * 4 != inlen && units > 1 &&
            is_row_start(m, load_ucs4(in + total.consumed + (units - 1) * 4))) {
            len -= last_len;
            --units;
        }
        if (units > 0) {
            const CallResult r = call_module(m, handle, utf8, len, out + total.written, room - total.written);
            total.consumed += count_code_points(utf8, r.consumed) * 4;
            total.written += r.written;
            total.replaced += r.replaced;
            total.dropped += r.dropped;
            if (r.error != 0) {
                total.error = r.error;
                return total;
            }
        }
        if (invalid) {
            // What the module keeps waiting is written before the bad unit,
            // or stays unread with it.
            const CallResult f = flush_module(m, handle, out + total.written, room - total.written);
            total.written += f.written;
            if (f.error != 0) total.consumed -= 4;
            total.error = f.error != 0 ? f.error : EILSEQ;
            return total;
        }
    }
    return total;
}

int write_convert(const StepData *sd, const Handle *handle, __mbstate_t *state,
                  const unsigned char **in, const unsigned char *inend, unsigned char **out,
                  const unsigned char *outend, bool ignore, size_t *irreversible) {
    const Module *m = sd->module;
    if (!deliver_pending(state, out, outend)) return __GCONV_FULL_OUTPUT;
    bool skipped = false;
    for (;;) {
        if (held(state)) {
            const int s = settle_held(sd, handle, state, in, inend, out, outend);
            if (s == __GCONV_EMPTY_INPUT && skipped) return __GCONV_ILLEGAL_INPUT;
            if (s != 0) return s;
        }
        if (*in == inend) break;

        // The input's end: a character cut off there is left for the next
        // call; a last whole character that may compose with what comes
        // next waits in the state.
        const unsigned char *whole_end = *in + (inend - *in) / 4 * 4;
        unsigned int cp = 0;
        const unsigned char *feed_end = whole_end;
        bool hold = false;
        if (whole_end != *in && decode_source(whole_end - 4, whole_end, &cp) == 4 &&
            is_row_start(m, cp)) {
            feed_end = whole_end - 4;
            hold = true;
        }

        const auto room = static_cast<std::size_t>(outend - *out);
        const unsigned char *feed_start = *in;
        CallResult r = write_feed(sd, handle, feed_start, feed_end, *out, room);
        if (r.error == 0) {
            // What the module keeps waiting at the end of the feed (a
            // character beginning a row, before one that does too) does not
            // compose with what follows: written now.
            const CallResult f = flush_module(m, handle, *out + r.written, room - r.written);
            if (f.error == E2BIG) {
                reset_handle(m, handle);
                *in = feed_end - 4;
                *out += r.written;
                if (irreversible != nullptr) *irreversible += r.dropped;
                return __GCONV_FULL_OUTPUT;
            }
            r.written += f.written;
        }
        *in += r.consumed;
        *out += r.written;
        // The library counts what it transliterates as irreversible.
        if (irreversible != nullptr) *irreversible += r.replaced + r.dropped;
        if (r.dropped != 0) skipped = true;
        if (r.error == 0) {
            if (hold) {
                set_held(state, cp);
                *in = whole_end;
            }
            if (whole_end != inend) return __GCONV_INCOMPLETE_INPUT;
            break;
        }
        reset_handle(m, handle);
        switch (r.error) {
        case E2BIG:
            return __GCONV_FULL_OUTPUT;
        case EINVAL:
            return __GCONV_INCOMPLETE_INPUT;
        case EILSEQ: {
            if (!ignore) return __GCONV_ILLEGAL_INPUT;
            // One code point, whatever its length in UTF-8.
            const std::size_t bad = 4;
            *in += bad;
            if (irreversible != nullptr) ++*irreversible;
            skipped = true;
            continue;
        }
        default:
            return __GCONV_INTERNAL_ERROR;
        }
    }
    return skipped ? __GCONV_ILLEGAL_INPUT : __GCONV_EMPTY_INPUT;
}

int convert(const StepData *sd, const Handle *handle, __mbstate_t *state,
            const unsigned char **in, const unsigned char *inend, unsigned char **out,
            const unsigned char *outend, bool ignore, size_t *irreversible) {
    return sd->module->writes_big5
               ? write_convert(sd, handle, state, in, inend, out, outend, ignore, irreversible)
               : read_convert(sd, handle, state, in, inend, out, outend, ignore, irreversible);
}

// --- The library's side of a chain -----------------------------------------

// The library keeps the conversion function of a step it loaded from a file
// in a form only it can call directly; the same function is found by name
// in that file, which the library has open. Remembered by the stored form,
// which stands for one function as long as the process lives.
struct NextFct {
    __gconv_fct stored;
    __gconv_fct plain;
};
constexpr int kNextFcts = 16;
NextFct g_next_fcts[kNextFcts];
int g_next_fct_count = 0;
pthread_mutex_t g_next_lock = PTHREAD_MUTEX_INITIALIZER;

__gconv_fct next_function(const struct __gconv_step *next) {
    if (next->__shlib_handle == nullptr) return next->__fct;
    pthread_mutex_lock(&g_next_lock);
    __gconv_fct plain = nullptr;
    for (int i = 0; i < g_next_fct_count; ++i)
        if (g_next_fcts[i].stored == next->__fct) plain = g_next_fcts[i].plain;
    if (plain == nullptr) {
        // The loaded object's record starts with the file's name.
        const char *file = *reinterpret_cast<const char *const *>(next->__shlib_handle);
        void *dl = file != nullptr ? dlopen(file, RTLD_LAZY | RTLD_NOLOAD) : nullptr;
        if (dl != nullptr) {
            plain = reinterpret_cast<__gconv_fct>(dlsym(dl, "gconv"));
            dlclose(dl);
        }
        if (plain != nullptr && g_next_fct_count < kNextFcts)
            g_next_fcts[g_next_fct_count++] = NextFct{next->__fct, plain};
    }
    pthread_mutex_unlock(&g_next_lock);
    return plain;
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
    reset_handle(sd->module, handle);
    convert(sd, handle, state, in, inend, &out, taken, ignore, irreversible);
    reset_handle(sd->module, handle);
    if (out == taken) return __GCONV_OK;
    if (sd->module->writes_big5) return __GCONV_INTERNAL_ERROR;  // whole characters only

    // Convert exactly one character: the shortest input the module takes.
    const auto need = static_cast<std::size_t>(taken - out);
    unsigned char whole[64];
    for (std::size_t k = 1; k <= 8 && k <= static_cast<std::size_t>(inend - *in); ++k) {
        const CallResult r = read_call(sd, handle, *in, k, whole, sizeof whole);
        if (r.error == EINVAL) continue;
        if (r.error != 0 || r.consumed != k || r.written <= need ||
            r.written - need > static_cast<std::size_t>(kMaxPending) ||
            std::memcmp(whole, out, need) != 0)
            break;
        *in += k;
        set_pending(state, whole + need, r.written - need);
        return __GCONV_OK;
    }
    return __GCONV_INTERNAL_ERROR;
}

// The end of the input: what is owed and what waits, then the module's own
// flush, then the next step's.
int flush(StepData *sd, struct __gconv_step *step, struct __gconv_step_data *data,
          size_t *irreversible, int do_flush, int consume_incomplete) {
    Module *m = sd->module;
    const bool last = (data->__flags & __GCONV_IS_LAST) != 0;
    struct __gconv_step *next_step = step + 1;
    struct __gconv_step_data *next_data = data + 1;
    int status = __GCONV_OK;

    if (do_flush == 1) {
        unsigned char *start = data->__outbuf;
        unsigned char *out = start;
        const bool delivered = deliver_pending(data->__statep, &out, data->__outbufend);
        const int flavour = flavour_of(data);
        Handle *handle = take_handle(m, flavour);
        if (handle == nullptr) return __GCONV_NOMEM;
        if (!delivered) {
            status = __GCONV_FULL_OUTPUT;
        } else if (m->writes_big5 && held(data->__statep)) {
            unsigned char piece[4];
            const std::size_t len = encode_utf8(held_code_point(data->__statep), piece);
            const CallResult r = write_piece(m, handle, piece, len, out,
                                             static_cast<std::size_t>(data->__outbufend - out));
            if (r.error == 0) {
                out += r.written;
                clear_held(data->__statep);
            } else {
                status = r.error == E2BIG ? __GCONV_FULL_OUTPUT : __GCONV_INTERNAL_ERROR;
            }
        } else {
            // The module's own flush; it holds nothing here, but it is the
            // module's to say so.
            const CallResult r =
                flush_module(m, handle, out, static_cast<std::size_t>(data->__outbufend - out));
            if (r.error != 0) status = __GCONV_FULL_OUTPUT;
            out += r.written;
        }
        give_back(m, handle, flavour);
        if (last) {
            data->__outbuf = out;
            return status;
        }
        const __gconv_fct next_fct = next_function(next_step);
        if (next_fct == nullptr) return __GCONV_INTERNAL_ERROR;
        if (out > start) {
            const unsigned char *outerr = start;
            const int r = next_fct(next_step, next_data, &outerr, out, nullptr, irreversible, 0,
                                   consume_incomplete);
            if (r != __GCONV_EMPTY_INPUT) {
                // Owed bytes are single code points here, taken whole or not.
                if (outerr != out) {
                    const auto left = static_cast<std::size_t>(out - outerr);
                    if (left > static_cast<std::size_t>(kMaxPending)) return __GCONV_INTERNAL_ERROR;
                    set_pending(data->__statep, outerr, left);
                }
                return r;
            }
        }
        if (status != __GCONV_OK) return status;
        return next_fct(next_step, next_data, nullptr, nullptr, nullptr, irreversible, do_flush,
                        consume_incomplete);
    }

    // A reset without output: what was owed and what waited is given up, as
    // the library does with any state it clears.
    std::memset(data->__statep, 0, sizeof *data->__statep);
    if (!last) {
        const __gconv_fct next_fct = next_function(next_step);
        if (next_fct == nullptr) return __GCONV_INTERNAL_ERROR;
        status = next_fct(next_step, next_data, nullptr, nullptr, nullptr, irreversible, do_flush,
                          consume_incomplete);
    }
    return status;
}

bool has_name(const char *name, const char *want) {
    return name != nullptr && strcasecmp(name, want) == 0;
}

// Where the module files are. The step installed into the C library's own
// gconv directory is built with the module directory fixed
// (HKICONV_GCONV_MODULE_DIR): it is the one a setuid program or a daemon
// loads, so nothing about where it was loaded from, and no environment,
// may choose the code it runs. The step of a prefix or of the build tree
// sits in <moduledir>/gconv/, one level below the modules, and is reached
// only through GCONV_PATH; it finds them from its own file, with links
// resolved, so that a moved tree keeps working.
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

// Loads the module once; true when it is usable.
bool load_module(Module *m) {
    pthread_mutex_lock(&g_load_lock);
    bool ok = m->dl != nullptr;
    char path[PATH_MAX];
    if (!ok && module_path(m->file, path, sizeof path)) {
        void *dl = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        const auto *version = dl != nullptr ? static_cast<const int *>(dlsym(dl, "_lib_version")) : nullptr;
        Module loaded = *m;
        if (dl != nullptr) {
            loaded.open_attr = reinterpret_cast<OpenAttrFn>(dlsym(dl, "_icv_open_attr"));
            loaded.iconv = reinterpret_cast<IconvFn>(dlsym(dl, "_icv_iconv"));
            loaded.close = reinterpret_cast<CloseFn>(dlsym(dl, "_icv_close"));
            loaded.ctl = reinterpret_cast<CtlFn>(dlsym(dl, "_icv_iconvctl"));
        }
        ok = version != nullptr && *version == 1 && loaded.open_attr != nullptr &&
             loaded.iconv != nullptr && loaded.close != nullptr && loaded.ctl != nullptr;
        if (ok && m->writes_big5) {
            // The waiting code point is kept alone: rows of two, none with
            // a first code point in second place.
            const auto *rows = static_cast<const comp_entry *>(dlsym(dl, "unicode_comp_hk_tab"));
            ok = rows != nullptr;
            for (unsigned int i = 0; ok && i < 4; ++i) {
                ok = rows[i].seq_len == 2;
                loaded.rows[i][0] = rows[i].seq[0];
                loaded.rows[i][1] = rows[i].seq[1];
                bool known = false;
                for (unsigned int j = 0; j < loaded.row_start_count; ++j)
                    known = known || loaded.row_starts[j] == rows[i].seq[0];
                if (!known) loaded.row_starts[loaded.row_start_count++] = rows[i].seq[0];
            }
            for (unsigned int i = 0; ok && i < 4; ++i)
                for (unsigned int j = 0; j < loaded.row_start_count; ++j)
                    ok = ok && rows[i].seq[1] != loaded.row_starts[j];
        }
        if (ok) {
            m->open_attr = loaded.open_attr;
            m->iconv = loaded.iconv;
            m->close = loaded.close;
            m->ctl = loaded.ctl;
            std::memcpy(m->row_starts, loaded.row_starts, sizeof m->row_starts);
            std::memcpy(m->rows, loaded.rows, sizeof m->rows);
            m->row_start_count = loaded.row_start_count;
            m->dl = dl;
        } else if (dl != nullptr) {
            dlclose(dl);
        }
    }
    pthread_mutex_unlock(&g_load_lock);
    return ok;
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
    static StepData kinds[3] = {{&g_reader, Form::utf8},
                                {&g_reader, Form::ucs4},
                                {&g_writer, Form::ucs4}};
    StepData *sd = nullptr;
    if (has_name(step->__from_name, kBig5Name)) {
        if (has_name(step->__to_name, kUtf8Name)) sd = &kinds[0];
        if (has_name(step->__to_name, kInternalName)) sd = &kinds[1];
    } else if (has_name(step->__to_name, kBig5Name)) {
        // Written from the internal form only (see gconv-modules): a step
        // from UTF-8 would never be told about //TRANSLIT.
        if (has_name(step->__from_name, kInternalName)) sd = &kinds[2];
    }
    if (sd == nullptr || !load_module(sd->module)) return __GCONV_NOCONV;

    step->__data = sd;
    const bool ucs4 = sd->form == Form::ucs4;
    if (!sd->module->writes_big5) {
        step->__min_needed_from = 1;
        step->__max_needed_from = 2;
        step->__min_needed_to = ucs4 ? 4 : 1;
        step->__max_needed_to = ucs4 ? 8 : 4;  // one code point, or a letter and its combining mark
    } else {
        step->__min_needed_from = ucs4 ? 4 : 1;
        step->__max_needed_from = 4;
        step->__min_needed_to = 1;
        // A waiting letter and the character after it, or a transliteration.
        step->__max_needed_to = 2 * (ICV_TRANSLIT_MAX_CHARS + 1);
    }
    step->__stateful = 0;
    step->__btowc_fct = nullptr;
    return __GCONV_OK;
}

void gconv_end(struct __gconv_step *step) {
    // The modules and their pooled handles stay for the next open.
    step->__data = nullptr;
}

int gconv(struct __gconv_step *step, struct __gconv_step_data *data,
          const unsigned char **inptrp, const unsigned char *inend,
          unsigned char **outbufstart, size_t *irreversible, int do_flush,
          int consume_incomplete) {
    auto *sd = static_cast<StepData *>(step->__data);
    Module *m = sd->module;
    const bool last = (data->__flags & __GCONV_IS_LAST) != 0;
    struct __gconv_step *next_step = step + 1;
    struct __gconv_step_data *next_data = data + 1;

    // The modules report through errno; the caller's errno is not ours to change.
    const int saved_errno = errno;
    if (do_flush != 0) {
        const int status = flush(sd, step, data, irreversible, do_flush, consume_incomplete);
        errno = saved_errno;
        return status;
    }
    const __gconv_fct next_fct = last ? nullptr : next_function(next_step);
    if (!last && next_fct == nullptr) {
        errno = saved_errno;
        return __GCONV_INTERNAL_ERROR;
    }

    const bool ignore = (data->__flags & __GCONV_IGNORE_ERRORS) != 0;
    const int flavour = flavour_of(data);
    Handle *handle = take_handle(m, flavour);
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
        reset_handle(m, handle);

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
            const int r = next_fct(next_step, next_data, &outerr, out, nullptr, irreversible, 0,
                                   consume_incomplete);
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
    give_back(m, handle, flavour);
    errno = saved_errno;
    return status;
}

}  // extern "C"
