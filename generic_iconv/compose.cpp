// Composition on input: runs of source characters that spell a row of the
// composition table are handed on as that row's private code.
//
// A candidate that the end of the input cuts off waits in comp_buf; its
// bytes count as taken. What becomes of the waiting characters is settled
// at the start of the next call (generic_compose_resume) or by a flush
// (generic_compose_flush), in both cases so that the output is the one a
// single call with all the input would have produced: a composed character
// is written before the waiting characters are given up, so a call that
// fails for want of room can be repeated; and waiting characters that do
// not compose are written ahead of whatever follows them, in order.
//
// This file is part of the engine's source; its assertions name it so.
#define ICV_SOURCE_FILE "generic_iconv/generic_iconv"
#include <cerrno>
#include <cstring>

#include "generic_iconv/conversion_loop.h"
#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/icv_assert.h"

namespace hkiconv {
namespace {

constexpr unsigned int kCompBufIncs = 4;
// Room for the bytes of one source character, whatever its form.
constexpr unsigned int kCharBytes = 16;

[[nodiscard]] int read_source(conv_state *st, const unsigned char *in, unsigned int left,
                              unsigned int *inc) noexcept {
    if (st->from_wchar) return st->from_enc->read_wchar(st, in, left, inc);
    return st->from_enc->read_char(st, in, left, inc);
}

void save_source_state(conv_state *st) noexcept {
    if (st->from_enc->save_state) st->from_enc->save_state(st->from_enc_udata);
}

// What reading on from a candidate came to.
enum class Scan {
    first_failed,  // the first read reported a condition or produced no character
    complete,      // a row is spelled out: hand back its private code
    none,          // no row goes on like this: the first character is alone
    open_used_up,  // still open when the input ended: the candidate waits
    open_cut,      // still open, the next character cut off by the end of the input
    open_ended,    // still open, the next read failed or produced no character
};

struct ScanResult {
    Scan kind = Scan::none;
    unsigned int cand[kCompBufIncs] = {};
    unsigned int cand_len = 0;
    unsigned int bytes = 0;  // bytes read in this scan that the outcome takes
    unsigned int first_inc = ICV_NO_CHAR;
    unsigned int first_len = 0;
    unsigned int pinc = 0;
};

// Reads characters from in onto the held candidate until the table decides.
// Leaves st->_errno as the read set it only for first_failed; a later read's
// condition is dropped here, because that character is read again by the
// next read of the loop, which then meets it first.
[[nodiscard]] ScanResult scan_candidate(conv_state *st, const unsigned char *in,
                                        unsigned int left, const unsigned int *held,
                                        unsigned int held_len) noexcept {
    ScanResult r;
    for (unsigned int i = 0; i < held_len; ++i) r.cand[i] = held[i];
    r.cand_len = held_len;
    unsigned int pos = 0;
    for (bool first = true;; first = false) {
        unsigned int inc = ICV_NO_CHAR;
        const int got = read_source(st, in + pos, left, &inc);
        if (first) {
            r.first_inc = inc;
            r.first_len = static_cast<unsigned int>(got);
        }
        if (st->_errno != 0 || inc == ICV_NO_CHAR) {
            if (first) {
                r.kind = Scan::first_failed;
                r.bytes = static_cast<unsigned int>(got);
                return r;
            }
            // A character cut off by the end of stream input may still
            // complete the candidate once the rest of it arrives; at the end
            // of a one-shot string it is illegal input and ends the
            // candidate like any failing read.
            r.kind = st->_errno == EINVAL && !st->via_iconvstr ? Scan::open_cut : Scan::open_ended;
            st->_errno = 0;
            r.bytes = pos;
            return r;
        }
        pos += static_cast<unsigned int>(got);
        left -= static_cast<unsigned int>(got);
        r.cand[r.cand_len++] = inc;
        unsigned int row = 0;
        ComposeMatch m = compose_match(r.cand, r.cand_len, st->comp_tab, st->comp_tab_len, &row);
        // No row is longer than comp_buf, so a full candidate is never open.
        if (m == ComposeMatch::open && r.cand_len == kCompBufIncs) m = ComposeMatch::none;
        if (m == ComposeMatch::complete) {
            r.kind = Scan::complete;
            r.pinc = st->comp_tab[row].pinc;
            r.bytes = pos;
            return r;
        }
        if (m == ComposeMatch::none) {
            r.kind = Scan::none;
            return r;
        }
        if (left == 0) {
            r.kind = Scan::open_used_up;
            r.bytes = pos;
            return r;
        }
    }
}

// The bytes of a character that was taken by an earlier call, for the
// escapes and counts of non-identical and illegal-input handling. The source
// descriptor's own writer gives them back in its canonical form.
[[nodiscard]] unsigned int source_bytes(conv_state *st, unsigned int inc,
                                        unsigned char *bytes) noexcept {
    const auto write = st->from_wchar ? st->from_enc->output_wchar : st->from_enc->output_char;
    if (write == nullptr) return 0;
    const int saved = st->_errno;
    const int n = write(st, inc, bytes, kCharBytes);
    st->_errno = saved;
    return n > 0 ? static_cast<unsigned int>(n) : 0;
}

// Fills target (kTargetBufIncs incs) with what the conversion loop would
// write for the source inc whose bytes are given; they were taken already.
void build_target(conv_state *st, unsigned int inc, const unsigned char *bytes, unsigned int count,
                  unsigned int *target, int *target_len) noexcept {
    (void)character_target<DescriptorLoopOps>(st, inc, bytes, count, true, target, target_len);
}

void drop_first_waiting(conv_state *st) noexcept {
    for (unsigned int i = 1; i < st->comp_buf_len; ++i) st->comp_buf[i - 1] = st->comp_buf[i];
    --st->comp_buf_len;
}

// Writes the first waiting character as its own string and lets it go.
// False when it did not fit (st->_errno E2BIG); it then keeps waiting.
[[nodiscard]] bool release_first_waiting(conv_state *st, unsigned char **outbuf,
                                         unsigned int *outbytesleft) noexcept {
    unsigned char bytes[kCharBytes];
    const unsigned int count = source_bytes(st, st->comp_buf[0], bytes);
    unsigned int target[kTargetBufIncs];
    int target_len = 0;
    build_target(st, st->comp_buf[0], bytes, count, target, &target_len);
    generic_output_str(st, target, static_cast<unsigned int>(target_len), outbuf, outbytesleft);
    if (st->_errno == E2BIG) return false;
    drop_first_waiting(st);
    return true;
}

}  // namespace

ComposeMatch compose_match(const unsigned int *inc, unsigned int buf_len, const comp_entry *comp_tab,
                           unsigned int comp_len, unsigned int *row) noexcept {
    ICV_ASSERT(buf_len && comp_len && inc);
    for (unsigned int r = 0; r < comp_len; ++r) {
        const comp_entry &e = comp_tab[r];
        if (e.seq_len < buf_len) continue;
        if (std::memcmp(e.seq, inc, buf_len * sizeof(unsigned int)) != 0) continue;
        *row = r;
        return e.seq_len == buf_len ? ComposeMatch::complete : ComposeMatch::open;
    }
    return ComposeMatch::none;
}

int generic_read_compose_char(conv_state *st, const unsigned char *in, unsigned int inbytesleft,
                              unsigned int *inc) noexcept {
    if (inbytesleft == 0) {
        save_source_state(st);
        return 0;
    }
    const unsigned int held = st->comp_buf_len;
    const ScanResult r = scan_candidate(st, in, inbytesleft, st->comp_buf, held);
    switch (r.kind) {
        case Scan::first_failed:
            // The read's own outcome; characters that wait keep waiting.
            if (st->_errno == 0) *inc = r.first_inc;
            if (r.bytes == inbytesleft) save_source_state(st);
            return static_cast<int>(r.bytes);
        case Scan::complete:
            st->comp_buf_len = 0;
            *inc = r.pinc;
            return static_cast<int>(r.bytes);
        case Scan::none:
        case Scan::open_ended:
            if (held == 0) {
                st->comp_buf_len = 0;
                *inc = r.first_inc;
                return static_cast<int>(r.first_len);
            }
            // A waiting character whose bytes an earlier call took comes
            // first; it takes no bytes of this call. (The conversion loop
            // settles waiting characters itself before it reads.)
            *inc = st->comp_buf[0];
            drop_first_waiting(st);
            return 0;
        case Scan::open_used_up:
        case Scan::open_cut:
            for (unsigned int i = 0; i < r.cand_len; ++i) st->comp_buf[i] = r.cand[i];
            st->comp_buf_len = r.cand_len;
            if (r.kind == Scan::open_used_up) save_source_state(st);
            return static_cast<int>(r.bytes);
    }
    return 0;
}

ComposeResume generic_compose_resume(conv_state *st, const unsigned char **inbuf,
                                     unsigned int *inbytesleft, unsigned char **outbuf,
                                     unsigned int *outbytesleft) noexcept {
    while (st->comp_buf_len > 0 && *inbytesleft > 0) {
        const ScanResult r =
            scan_candidate(st, *inbuf, *inbytesleft, st->comp_buf, st->comp_buf_len);
        switch (r.kind) {
            case Scan::first_failed:
                // No character: the loop's read takes those bytes and the
                // candidate waits on.
                if (st->_errno == 0) return ComposeResume::read_character;
                // The next character is not all here yet: wait for it.
                if (st->_errno == EINVAL && !st->via_iconvstr) return ComposeResume::end_call;
                // Illegal input follows: whatever stands for it, or the stop
                // in front of it, comes after the waiting characters.
                st->_errno = 0;
                if (!release_first_waiting(st, outbuf, outbytesleft)) return ComposeResume::end_call;
                break;
            case Scan::complete: {
                // The composed character stands for the waiting characters
                // and the ones read now; the waiting ones are let go only
                // once it is written.
                unsigned char bytes[kCompBufIncs * kCharBytes];
                unsigned int count = 0;
                for (unsigned int i = 0; i < st->comp_buf_len; ++i)
                    count += source_bytes(st, st->comp_buf[i], bytes + count);
                const unsigned int now = r.bytes <= sizeof bytes - count ? r.bytes : 0;
                std::memcpy(bytes + count, *inbuf, now);
                unsigned int target[kTargetBufIncs];
                int target_len = 0;
                build_target(st, r.pinc, bytes, count + now, target, &target_len);
                generic_output_str(st, target, static_cast<unsigned int>(target_len), outbuf,
                                   outbytesleft);
                if (st->_errno == E2BIG) return ComposeResume::end_call;
                st->comp_buf_len = 0;
                *inbuf += r.bytes;
                *inbytesleft -= r.bytes;
                return ComposeResume::next_character;
            }
            case Scan::none:
            case Scan::open_ended:
                if (!release_first_waiting(st, outbuf, outbytesleft)) return ComposeResume::end_call;
                break;
            case Scan::open_used_up:
            case Scan::open_cut:
                for (unsigned int i = 0; i < r.cand_len; ++i) st->comp_buf[i] = r.cand[i];
                st->comp_buf_len = r.cand_len;
                *inbuf += r.bytes;
                *inbytesleft -= r.bytes;
                if (r.kind == Scan::open_used_up) save_source_state(st);
                return ComposeResume::next_character;
        }
    }
    return ComposeResume::read_character;
}

bool generic_compose_flush(conv_state *st, unsigned char **outbuf,
                           unsigned int *outbytesleft) noexcept {
    // One string for all waiting characters, each as the loop would have
    // written it; the count of non-identical characters belongs to
    // conversion calls, not to the flush.
    unsigned int target[kCompBufIncs * kTargetBufIncs];
    unsigned int used = 0;
    const unsigned int saved_count = st->non_id_count;
    for (unsigned int i = 0; i < st->comp_buf_len; ++i) {
        unsigned char bytes[kCharBytes];
        const unsigned int count = source_bytes(st, st->comp_buf[i], bytes);
        int len = 0;
        build_target(st, st->comp_buf[i], bytes, count, target + used, &len);
        if (len > 0) used += static_cast<unsigned int>(len) / kIncBytes;
    }
    st->non_id_count = saved_count;
    generic_output_str(st, target, used * kIncBytes, outbuf, outbytesleft);
    if (st->_errno == E2BIG) return false;
    st->comp_buf_len = 0;
    return true;
}

}  // namespace hkiconv
