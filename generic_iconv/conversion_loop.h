// The engine's conversion loop as a template over the operations it calls.
//
// DescriptorLoopOps reaches every operation through the descriptors of the
// state: that instantiation is generic_iconv_convert, the loop for any
// pairing and any state. A pairing may instantiate the same loop with
// operations of its own (derived from DescriptorLoopOps) that inline what
// the descriptors would do for it, and with a bulk hook that converts runs
// of ordinary characters before the per-character step; the hook must stop
// before anything that the per-character step would treat in any way other
// than "read, map, write whole" so that the outcome of every call is the one
// of the generic loop, byte for byte.
#ifndef HKICONV_CONVERSION_LOOP_H
#define HKICONV_CONVERSION_LOOP_H

#include <cerrno>

#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/icv_assert.h"

namespace hkiconv {

inline constexpr int kUnhexBits = BEHAV_ILLEGAL_UNHEX | BEHAV_NONID_UNHEX;

// The loop's operations taken from the state's descriptors.
struct DescriptorLoopOps {
    // No bulk hook: every character goes through the per-character step.
    static constexpr bool kHasBulk = false;
    static void bulk(conv_state *, const unsigned char **, unsigned int *, unsigned char **,
                     unsigned int *) noexcept {}

    [[nodiscard]] static bool unhex_enabled(const conv_state *st) noexcept {
        return (st->behavior & kUnhexBits) != 0;
    }

    [[nodiscard]] static int read(conv_state *st, const unsigned char *in, unsigned int left,
                                  unsigned int *inc) noexcept {
        if (st->comp_tab != nullptr && st->comp_mode == 0)
            return generic_read_compose_char(st, in, left, inc);
        if (st->from_wchar) return st->from_enc->read_wchar(st, in, left, inc);
        return st->from_enc->read_char(st, in, left, inc);
    }

    [[nodiscard]] static int inc_to_ucs4(const conv_state *st, unsigned int *ucs4, int *ucs4_len,
                                         unsigned int inc) noexcept {
        return st->from_enc->inc_to_ucs4(ucs4, ucs4_len, inc);
    }

    [[nodiscard]] static int ucs4_to_inc(const conv_state *st, unsigned int *target,
                                         const unsigned int *ucs4, int ucs4_len) noexcept {
        return st->to_enc->ucs4_to_inc(target, ucs4, ucs4_len);
    }

    static void write(conv_state *st, const unsigned int *str, unsigned int len,
                      unsigned char **outbuf, unsigned int *outbytesleft) noexcept {
        generic_output_str(st, str, len, outbuf, outbytesleft);
    }

    // Puts the source encoding's state back as it was before the character
    // that stopped the call.
    static void restore_source_state(conv_state *st) noexcept {
        if (st->from_enc->restore_state) st->from_enc->restore_state(st->from_enc_udata);
    }
};

namespace loop_detail {

// Fills the target buffer with what stands for an illegal character by the
// first of the drop, substitute and hex bits that is set. Returns false when
// none is set: the call stops before the character.
template <class Ops>
[[nodiscard]] bool handle_illegal(conv_state *st, unsigned int *target, int *target_len,
                                  const unsigned char *bytes, unsigned int count) noexcept {
    *target_len = 0;
    if (st->behavior & BEHAV_ILLEGAL_DROP) {
        // nothing stands for it
    } else if (st->behavior & BEHAV_ILLEGAL_SUBSTITUTE) {
        const encoding_desc *to = st->to_enc;
        const unsigned int n = to->non_id_chars_len / kIncBytes;
        for (unsigned int i = 0; i < n; ++i)
            (void)Ops::ucs4_to_inc(st, target + i, to->non_id_chars + i, sizeof(unsigned int));
        *target_len = static_cast<int>(to->non_id_chars_len);
    } else if (st->behavior & BEHAV_ILLEGAL_HEX) {
        replace_with_hex_string(st, target, target_len, bytes, count, 0);
    } else {
        return false;
    }
    st->_errno = 0;
    return true;
}

}  // namespace loop_detail

// How every conversion call with input starts: nothing reported yet.
inline void start_conversion_call(conv_state *st) noexcept {
    errno = 0;
    st->non_id_count = 0;
    st->_errno = 0;
}

// How every conversion call with input ends, from the condition that stopped
// it (st->_errno) and what is left of both buffers. A pairing's fast path
// that answers a call without the loop ends it here too.
template <class Ops>
[[nodiscard]] inline unsigned int end_conversion_call(conv_state *st, unsigned int inbytesleft,
                                                      unsigned int outbytesleft) noexcept {
    const int condition = st->_errno;
    if (condition != 0) {
        Ops::restore_source_state(st);
        errno = condition;
        return ICV_ERROR;
    }
    if (inbytesleft > 0 && outbytesleft == 0) {
        st->_errno = E2BIG;
        errno = E2BIG;
        return ICV_ERROR;
    }
    return st->non_id_count;
}

// One conversion call with input: converts until the input is used up, the
// output is full or a condition stops it, and reports as _generic_iconv does.
template <class Ops>
[[nodiscard]] inline unsigned int run_conversion_loop(conv_state *st, const unsigned char **inbuf,
                                                      unsigned int *inbytesleft,
                                                      unsigned char **outbuf,
                                                      unsigned int *outbytesleft) noexcept {
    start_conversion_call(st);
    const encoding_desc *from = st->from_enc;
    const encoding_desc *to = st->to_enc;

    // An escape candidate left by an earlier call waits for a scan; if
    // restoration was switched off meanwhile, no scan will come, so the
    // candidate is text and goes out before this call's input, in order.
    if (st->hex_buf_len > 0 && !(st->behavior & kUnhexBits) && *inbytesleft > 0 &&
        *outbytesleft > 0) {
        generic_write_held_incs(st, st->hex_buf, static_cast<unsigned int>(st->hex_buf_len),
                                outbuf, outbytesleft);
        if (st->_errno == E2BIG) {
            errno = E2BIG;
            return ICV_ERROR;
        }
        st->hex_buf_len = 0;
    }

    while (*inbytesleft > 0 && *outbytesleft > 0) {
        if constexpr (Ops::kHasBulk) {
            Ops::bulk(st, inbuf, inbytesleft, outbuf, outbytesleft);
            if (*inbytesleft == 0 || *outbytesleft == 0) break;
        }

        unsigned int target[kTargetBufIncs];
        int target_len = 0;
        unsigned int inc = ICV_NO_CHAR;

        if (from->save_state) from->save_state(st->from_enc_udata);
        // Characters that wait for a composition from an earlier call are
        // settled before anything else of this call is read or written.
        if (st->comp_buf_len > 0 && st->comp_tab != nullptr && st->comp_mode == 0) {
            const ComposeResume resumed =
                generic_compose_resume(st, inbuf, inbytesleft, outbuf, outbytesleft);
            if (resumed == ComposeResume::next_character) continue;
            if (resumed == ComposeResume::end_call) goto end_of_call;
        }
        if (Ops::unhex_enabled(st)) {
            switch (generic_hex_scan(st, inbuf, inbytesleft, outbuf, outbytesleft, target)) {
                case HexScan::read_character: break;
                case HexScan::next_character: continue;
                case HexScan::end_call: goto end_of_call;
                case HexScan::failed: return ICV_ERROR;
            }
        }

        {
            const unsigned char *const pos = *inbuf;
            const unsigned int left = *inbytesleft;
            unsigned int consumed = static_cast<unsigned int>(Ops::read(st, pos, left, &inc));

            bool write = true;
            int condition = 0;
            if (st->_errno != 0) {
                condition = st->_errno;
                if (!(condition == EILSEQ || (condition == EINVAL && st->via_iconvstr))) break;
                if (!loop_detail::handle_illegal<Ops>(st, target, &target_len, pos, consumed)) {
                    st->_errno = condition;
                    break;
                }
            } else if (inc == 0) {
                if (st->via_iconvstr) {
                    if (!(st->behavior & BEHAV_NUL_CONTINUE)) break;  // a NUL ends the string
                    // otherwise the NUL is taken and nothing stands for it
                } else {
                    target[0] = 0;
                    target_len = sizeof(unsigned int);
                }
            } else if (inc == ICV_NO_CHAR) {
                write = false;
            } else if (from == to) {
                target[0] = inc;
                target_len = sizeof(unsigned int);
            } else {
                unsigned int ucs4[kUcs4BufChars];
                int ucs4_len = 0;
                if (Ops::inc_to_ucs4(st, ucs4, &ucs4_len, inc) <= 0) {
                    if (!loop_detail::handle_illegal<Ops>(st, target, &target_len, pos, consumed)) {
                        st->_errno = EILSEQ;
                        break;
                    }
                } else {
                    target_len = Ops::ucs4_to_inc(st, target, ucs4, ucs4_len);
                    if (target_len <= 0)
                        process_non_identical(st, target, &target_len, pos, consumed, ucs4,
                                              ucs4_len);
                }
            }

            if (write) {
                Ops::write(st, target, static_cast<unsigned int>(target_len), outbuf,
                           outbytesleft);
                if (st->_errno == E2BIG) break;  // the character is neither written nor taken
            }
            if (condition == EINVAL) {
                // An incomplete character at the end of a one-shot string takes
                // all the bytes that remain.
                // Named as the engine's loop whichever instantiation runs.
                if (__builtin_expect(!st->via_iconvstr, 0))
                    assertion_failed("st->via_iconvstr", "generic_iconv/generic_iconv",
                                     "generic_iconv_convert");
                consumed = *inbytesleft;
            }

            *inbuf += consumed;
            *inbytesleft -= consumed;
        }
    }

end_of_call:
    return end_conversion_call<Ops>(st, *inbytesleft, *outbytesleft);
}

}  // namespace hkiconv

#endif
