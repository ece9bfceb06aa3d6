// Hex escapes in both directions: writing "IL--XX" / "NI--XX" for bytes that
// have no conversion, deciding what stands for a character without a target
// form, and turning escapes found in the input back into bytes.
//
// This file is part of the engine's source; its assertions name it so.
#define ICV_SOURCE_FILE "generic_iconv/generic_iconv"
#include <cerrno>

#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/icv_assert.h"

namespace hkiconv {
namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

// The value of a complete escape's two digits.
[[nodiscard]] unsigned char toDecml(int i0, int i1) noexcept {
    ICV_ASSERT(i0 != -1 && i1 != -1);
    return static_cast<unsigned char>(i0 * 16 + i1);
}

// Whether inc opens an escape of a kind that is being restored.
[[nodiscard]] bool starts_candidate(const conv_state *st, unsigned int inc) noexcept {
    const encoding_desc *from = st->from_enc;
    return ((st->behavior & BEHAV_NONID_UNHEX) && inc == from->non_id_prefix[0]) ||
           ((st->behavior & BEHAV_ILLEGAL_UNHEX) && inc == from->illegal_prefix[0]);
}

// The target's replacement text, each code point converted on its own.
void substitute(conv_state *st, unsigned int *target, int *target_len) noexcept {
    const encoding_desc *to = st->to_enc;
    const unsigned int n = to->non_id_chars_len / kIncBytes;
    for (unsigned int i = 0; i < n; ++i)
        (void)to->ucs4_to_inc(target + i, to->non_id_chars + i, sizeof(unsigned int));
    *target_len = static_cast<int>(to->non_id_chars_len);
}

}  // namespace

void replace_with_hex_string(conv_state *st, unsigned int *out, int *out_len,
                             const unsigned char *bytes, unsigned int count,
                             int selector) noexcept {
    // Every caller builds the escape in the loop's target buffer; more bytes
    // than it has room for would write past it.
    ICV_ASSERT(count <= kTargetBufIncs / 6);
    const unsigned int *prefix =
        selector == 0 ? GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX : GENERIC_NON_ID_UCS4_REPLACE_PREFIX;
    const auto to_inc = st->to_enc->ucs4_to_inc;
    // The prefix is converted once per escape, not once per byte.
    unsigned int prefix_incs[4];
    for (unsigned int i = 0; i < 4; ++i) {
        const int len = to_inc(&prefix_incs[i], &prefix[i], sizeof(unsigned int));
        ICV_ASSERT(len == sizeof(unsigned));
    }
    unsigned int *place = out;
    for (unsigned int b = 0; b < count; ++b) {
        for (unsigned int i = 0; i < 4; ++i) *place++ = prefix_incs[i];
        const unsigned int digits[2] = {static_cast<unsigned char>(kDigits[bytes[b] >> 4]),
                                        static_cast<unsigned char>(kDigits[bytes[b] & 0xF])};
        for (unsigned int d = 0; d < 2; ++d) {
            const int len = to_inc(place++, &digits[d], sizeof(unsigned int));
            ICV_ASSERT(len == sizeof(unsigned));
        }
    }
    *out_len = static_cast<int>(count * 6 * kIncBytes);
}

bool generic_illegal_target(conv_state *st, unsigned int *target, int *target_len,
                            const unsigned char *bytes, unsigned int count, bool taken) noexcept {
    *target_len = 0;
    if (st->behavior & BEHAV_ILLEGAL_DROP) {
        // nothing stands for it
    } else if (st->behavior & BEHAV_ILLEGAL_SUBSTITUTE) {
        substitute(st, target, target_len);
    } else if (st->behavior & BEHAV_ILLEGAL_HEX) {
        replace_with_hex_string(st, target, target_len, bytes, count, 0);
    } else if (taken) {
        // Input whose bytes were taken can no longer stop the call in front
        // of it.
        substitute(st, target, target_len);
    } else {
        return false;
    }
    st->_errno = 0;
    return true;
}

void process_non_identical(conv_state *st, unsigned int *out, int *out_len,
                           const unsigned char *bytes, unsigned int count,
                           const unsigned int *ucs4, int ucs4_len) noexcept {
    *out_len = 0;
    // Counting repairs, the loop counts the character once it is taken.
    if (!(st->behavior & BEHAV_COUNT_REPAIRS)) st->non_id_count += count;
    if (st->behavior & BEHAV_NONID_DROP) return;
    if (st->behavior & BEHAV_NONID_HEX) {
        replace_with_hex_string(st, out, out_len, bytes, count, 1);
        return;
    }
    if ((st->behavior & BEHAV_NONID_TRANSLIT) && st->translit_fn != nullptr && ucs4_len != 0) {
        unsigned int answer[ICV_TRANSLIT_MAX_CHARS];
        unsigned int answer_len = 0;
        // An answer that is not whole code points or would not have fitted
        // the buffer is refused: the replacement text stands instead.
        if (st->translit_fn(answer, &answer_len, ucs4, static_cast<unsigned int>(ucs4_len)) != 0 &&
            answer_len % sizeof(unsigned int) == 0 && answer_len <= sizeof answer) {
            if (answer_len == 0) return;
            const auto to_inc = st->to_enc->ucs4_to_inc;
            const unsigned int *position = answer;
            unsigned int *place = out;
            int remaining = static_cast<int>(answer_len);
            bool complete = true;
            // A target that claimed more of the answer than was left, or
            // less than one code point, would walk past the answer or
            // never finish; such an answer is abandoned like one it
            // cannot take.
            while (remaining > 0) {
                const int used = to_inc(place, position, remaining);
                if (used < static_cast<int>(kIncBytes) || used > remaining) {
                    complete = false;
                    break;
                }
                remaining -= used;
                position += static_cast<unsigned int>(used) / kIncBytes;
                ++place;
            }
            if (complete) {
                // One target inc was placed per step.
                *out_len = static_cast<int>((place - out) * static_cast<int>(kIncBytes));
                return;
            }
        }
    }
    const encoding_desc *to = st->to_enc;
    for (unsigned int i = 0; i < to->non_id_chars_len / kIncBytes; ++i)
        out[i] = to->non_id_chars[i];
    *out_len = static_cast<int>(to->non_id_chars_len);
}

HexScan generic_hex_scan(conv_state *st, const unsigned char **inbuf, unsigned int *inbytesleft,
                         unsigned char **outbuf, unsigned int *outbytesleft,
                         unsigned int *work_buf) noexcept {
    const encoding_desc *from = st->from_enc;
    const auto read = st->from_wchar ? from->read_wchar : from->read_char;
    const unsigned int pending = static_cast<unsigned int>(st->hex_buf_len);
    unsigned int k = pending;
    for (unsigned int i = 0; i < k; ++i) work_buf[i] = st->hex_buf[i];

    const unsigned char *pos = *inbuf;
    unsigned int left = *inbytesleft;
    bool gave_up = false;
    int first_took = 0;  // bytes of this call's first character, once read
    for (;;) {
        unsigned int inc = ICV_NO_CHAR;
        const int took = read(st, pos, left, &inc);
        work_buf[k] = inc;
        st->hex_buf[k] = inc;
        if (st->_errno != 0 || took == 0) {
            gave_up = true;
            break;
        }
        if (k == pending) first_took = took;
        const unsigned int first = st->hex_buf[0];
        const unsigned int *prefix = nullptr;
        if ((st->behavior & BEHAV_NONID_UNHEX) && first == from->non_id_prefix[0])
            prefix = from->non_id_prefix;
        if ((st->behavior & BEHAV_ILLEGAL_UNHEX) && first == from->illegal_prefix[0])
            prefix = from->illegal_prefix;
        if (prefix == nullptr || (k < 4 ? inc != prefix[k] : from->hex_to_int(inc) == -1)) {
            gave_up = true;
            break;
        }
        pos += took;
        left -= static_cast<unsigned int>(took);
        ++k;
        st->hex_buf_len = static_cast<int>(k);
        if (k == 6 || left == 0) break;
    }

    if (!gave_up) {
        if (k == 6) {
            // Characters that waited for a composition go out before the
            // scan and may have taken the last free byte. The escape then
            // waits in the input for a call with room, scanned afresh; one
            // that was carried over keeps waiting as it was.
            if (*outbytesleft == 0) {
                st->hex_buf_len = static_cast<int>(pending);
                st->_errno = E2BIG;
                return HexScan::end_call;
            }
            **outbuf = toDecml(from->hex_to_int(work_buf[4]), from->hex_to_int(work_buf[5]));
            ++*outbuf;
            --*outbytesleft;
            *inbuf = pos;
            *inbytesleft = left;
            st->hex_buf_len = 0;
            return HexScan::next_character;
        }
        const unsigned int src_len = left;
        ICV_ASSERT(src_len == 0);
        *inbuf = pos;
        *inbytesleft = 0;
        return HexScan::end_call;
    }

    if (pending > 0) {
        // Characters that waited from an earlier call are text after all,
        // and come out before anything of this call's input. The call's
        // first character follows them as text, without a scan of its own.
        // When it could start an escape, it goes out in the same string:
        // left to the loop and refused for want of room, it would be
        // scanned afresh by the repeat, and the output would depend on how
        // much room each call had.
        st->hex_buf_len = static_cast<int>(pending);
        st->_errno = 0;
        const bool first_too = first_took > 0 && starts_candidate(st, work_buf[pending]);
        generic_write_held_incs(st, work_buf, pending + (first_too ? 1u : 0u), outbuf,
                                outbytesleft);
        if (st->_errno == E2BIG) {
            errno = E2BIG;
            return HexScan::failed;
        }
        if (first_too) {
            if (from->restore_state) {
                // Back to the state before the scan, then through the one
                // character that was taken.
                from->restore_state(st->from_enc_udata);
                unsigned int again = ICV_NO_CHAR;
                (void)read(st, *inbuf, *inbytesleft, &again);
            }
            *inbuf += first_took;
            *inbytesleft -= static_cast<unsigned int>(first_took);
            st->_errno = 0;
            st->hex_buf_len = 0;
            return HexScan::next_character;
        }
    }
    if (from->restore_state) from->restore_state(st->from_enc_udata);
    st->_errno = 0;
    st->hex_buf_len = 0;
    return HexScan::read_character;
}

}  // namespace hkiconv
