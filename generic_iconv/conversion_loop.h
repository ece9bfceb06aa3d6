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
#include <cstdint>
#include <cstring>

#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/icv_assert.h"

namespace hkiconv {

inline constexpr int kUnhexBits = BEHAV_ILLEGAL_UNHEX | BEHAV_NONID_UNHEX;
inline constexpr int kNonIdHandlingBits = BEHAV_NONID_DROP | BEHAV_NONID_HEX | BEHAV_NONID_TRANSLIT;

// The loop's operations taken from the state's descriptors.
struct DescriptorLoopOps {
    // No bulk hook: every character goes through the per-character step.
    static constexpr bool kHasBulk = false;
    // Whether a character that the target cannot write stops the call in
    // front of it, as illegal input does, when no behaviour bit for such
    // characters (drop, hex, transliteration) is set. The engine's own loop
    // writes the target's replacement characters instead; a pairing whose
    // callers expect the stop says so in its operations.
    static constexpr bool kNonIdenticalStops = false;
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

    // The source's own read, which composition on input begins with: where
    // nothing waits for a composition, illegal input that it reports is
    // what read reports, with the same length. An Ops that reads otherwise
    // says so here too.
    [[nodiscard]] static int read_source(conv_state *st, const unsigned char *in, unsigned int left,
                                         unsigned int *inc) noexcept {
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

// Fills target (kTargetBufIncs incs) with what stands in the output for a
// character that the source read as inc from the bytes given: the inc itself
// between identical descriptors, else its target incs through UCS-4, or
// what non-identical handling decides when the target has no form for it.
// A character without a UCS-4 value is illegal input: false when the
// illegal-input rule stops the call in front of it (never once its bytes
// were taken). So is one without a target form when the operations ask for
// that stop (kNonIdenticalStops) and no behaviour bit handles it.
// *unmapped, when given, tells whether the character had no UCS-4 value or
// no target form (the stop record's ICV_STOP_UNMAPPED).
enum class Unmapped { no, no_value, no_form };

template <class Ops>
[[nodiscard]] inline bool character_target(conv_state *st, unsigned int inc,
                                           const unsigned char *bytes, unsigned int count,
                                           bool taken, unsigned int *target,
                                           int *target_len,
                                           Unmapped *unmapped = nullptr) noexcept {
    if (st->from_enc == st->to_enc) {
        target[0] = inc;
        *target_len = sizeof(unsigned int);
        return true;
    }
    unsigned int ucs4[kUcs4BufChars];
    int ucs4_len = 0;
    if (Ops::inc_to_ucs4(st, ucs4, &ucs4_len, inc) <= 0) {
        if (unmapped != nullptr) *unmapped = Unmapped::no_value;
        return generic_illegal_target(st, target, target_len, bytes, count, taken);
    }
    *target_len = Ops::ucs4_to_inc(st, target, ucs4, ucs4_len);
    if (*target_len <= 0) {
        // Only a character of this call can stop the call in front of it.
        if constexpr (Ops::kNonIdenticalStops) {
            if (!taken && !(st->behavior & kNonIdHandlingBits)) return false;
        }
        process_non_identical(st, target, target_len, bytes, count, ucs4, ucs4_len);
        if (unmapped != nullptr) *unmapped = Unmapped::no_form;
    }
    return true;
}

// Counting what the behaviour bits repaired (BEHAV_COUNT_REPAIRS): the sum
// is the call's count, and the unmapped sequences among them are kept in
// the first place of the escape candidate's buffer, which holds nothing
// while no escape is restored or waits. Restoring escapes, a state counts
// nothing.
[[nodiscard]] inline bool counts_repairs(const conv_state *st) noexcept {
    return (st->behavior & (BEHAV_COUNT_REPAIRS | kUnhexBits)) == BEHAV_COUNT_REPAIRS &&
           st->hex_buf_len == 0;
}
[[nodiscard]] inline unsigned int &unmapped_repairs(conv_state *st) noexcept { return st->hex_buf[0]; }

inline void count_repair(conv_state *st, bool unmapped) noexcept {
    ++st->non_id_count;
    if (unmapped) ++unmapped_repairs(st);
}

// What sequences of illegal input that a behaviour bit replaced wrote,
// within one call: the last one with its bytes, and for single bytes, each
// byte's. In a run of illegal input (a file of 0xFF, a binary read as text)
// the next sequence with the same bytes, or any sequence where drop or
// substitute decides, writes the same bytes again: copying them spares
// building and converting the replacement at every byte. Only for a target
// that keeps no state, whose output for the same characters is always the
// same bytes.
class RepeatedRepair {
public:
    explicit RepeatedRepair(const conv_state *st) noexcept
        : usable_(st->to_enc->save_state == nullptr && st->to_enc->restore_state == nullptr &&
                  st->to_enc->write_reset == nullptr),
          any_bytes_((st->behavior & (BEHAV_ILLEGAL_DROP | BEHAV_ILLEGAL_SUBSTITUTE)) != 0) {}

    // The bytes that stand for the count bytes at in, or null when they
    // are not known.
    [[nodiscard]] const unsigned char *output_for(const unsigned char *in, unsigned int count,
                                                  unsigned int *len) const noexcept {
        if (known_ && (any_bytes_ || (count == in_len_ && same(in, count)))) {
            *len = out_len_;
            return out_;
        }
        if (count == 1 && tables_ready_ && byte_len_[in[0]] != kUnknown) {
            *len = byte_len_[in[0]];
            return byte_out_[in[0]];
        }
        return nullptr;
    }

    // The output for the byte at in when it is illegal input of one byte
    // whatever follows it, and that output is known; else null. Such a
    // byte is one that the source refuses as illegal input of one byte
    // when it is all the input it is given: it starts no character (the
    // source would wait for more otherwise), so no read is needed for it.
    template <class Ops>
    [[nodiscard]] const unsigned char *alone_output(conv_state *st, const unsigned char *in,
                                                    unsigned int *len) noexcept {
        const unsigned char *known = output_for(in, 1, len);
        if (known == nullptr) return nullptr;
        const unsigned int byte = in[0];
        const unsigned int word = byte >> 6;
        const std::uint64_t bit = std::uint64_t{1} << (byte & 63);
        if (!(probed_[word] & bit)) {
            probed_[word] |= bit;
            unsigned char copy = in[0];
            unsigned int inc = ICV_NO_CHAR;
            const int got = Ops::read_source(st, &copy, 1, &inc);
            if (got == 1 && st->_errno == EILSEQ) alone_[word] |= bit;
            st->_errno = 0;
        }
        return (alone_[word] & bit) != 0 ? known : nullptr;
    }

    // Keeps what [out, out_end) holds as the output for the count bytes at in.
    void remember(const unsigned char *in, unsigned int count, const unsigned char *out,
                  const unsigned char *out_end) noexcept {
        const auto len = static_cast<unsigned int>(out_end - out);
        if (!usable_ || count > sizeof in_ || len > sizeof out_) {
            known_ = false;
            return;
        }
        if (!tables_ready_) {
            std::memset(probed_, 0, sizeof probed_);
            std::memset(alone_, 0, sizeof alone_);
            std::memset(byte_len_, kUnknown, sizeof byte_len_);
            tables_ready_ = true;
        }
        std::memcpy(in_, in, count);
        std::memcpy(out_, out, len);
        in_len_ = count;
        out_len_ = len;
        known_ = true;
        if (count == 1 && !any_bytes_ && len <= sizeof byte_out_[0]) {
            std::memcpy(byte_out_[in[0]], out, len);
            byte_len_[in[0]] = static_cast<unsigned char>(len);
        }
    }

private:
    static constexpr unsigned char kUnknown = 0xFF;

    [[nodiscard]] bool same(const unsigned char *in, unsigned int count) const noexcept {
        return std::memcmp(in, in_, count) == 0;
    }

    bool usable_;
    bool any_bytes_;
    bool known_ = false;
    bool tables_ready_ = false;
    unsigned int in_len_ = 0;
    unsigned int out_len_ = 0;
    unsigned char in_[4];
    unsigned char out_[48];
    // Set up on first use only: most calls meet no illegal input.
    std::uint64_t probed_[4];
    std::uint64_t alone_[4];
    unsigned char byte_len_[256];
    unsigned char byte_out_[256][8];
};

// The same for the last character without a target form that the drop or
// hex bit for such characters decided for: the same character, read by a
// source that keeps no state from the same bytes, has no target form
// either and stands in the output as the same bytes. Spares looking it up
// and building its escape again, and, for a character that begins no
// composition, the composing read: the source's own read gives it.
class RepeatedNonIdentical {
public:
    explicit RepeatedNonIdentical(const conv_state *st) noexcept
        : usable_(st->to_enc->save_state == nullptr && st->to_enc->restore_state == nullptr &&
                  st->to_enc->write_reset == nullptr && st->from_enc->save_state == nullptr &&
                  st->from_enc->restore_state == nullptr) {}

    // The output for the character that the left bytes at in begin with,
    // or null when it is not the one kept; *consumed is its length.
    template <class Ops>
    [[nodiscard]] const unsigned char *output_at(conv_state *st, const unsigned char *in,
                                                 unsigned int left, unsigned int *consumed,
                                                 unsigned int *len) const noexcept {
        if (!known_ || left < in_len_ || st->comp_buf_len != 0 || std::memcmp(in, in_, in_len_) != 0)
            return nullptr;
        unsigned int inc = ICV_NO_CHAR;
        const auto got = static_cast<unsigned int>(Ops::read_source(st, in, left, &inc));
        if (st->_errno != 0 || got != in_len_ || inc != inc_) {
            st->_errno = 0;  // read again by the loop; the source keeps no state
            return nullptr;
        }
        *consumed = got;
        *len = out_len_;
        return out_;
    }

    // Keeps what [out, out_end) holds as the output for the character inc,
    // read from the count bytes at in, when it begins no composition.
    void remember(const conv_state *st, unsigned int inc, const unsigned char *in, unsigned int count,
                  const unsigned char *out, const unsigned char *out_end) noexcept {
        const auto len = static_cast<unsigned int>(out_end - out);
        unsigned int row = 0;
        known_ = usable_ && count <= sizeof in_ && len <= sizeof out_ &&
                 (st->comp_tab == nullptr || st->comp_mode != 0 ||
                  compose_match(&inc, 1, st->comp_tab, st->comp_tab_len, &row) == ComposeMatch::none);
        if (!known_) return;
        std::memcpy(in_, in, count);
        std::memcpy(out_, out, len);
        inc_ = inc;
        in_len_ = count;
        out_len_ = len;
    }

private:
    bool usable_;
    bool known_ = false;
    unsigned int inc_ = 0;
    unsigned int in_len_ = 0;
    unsigned int out_len_ = 0;
    unsigned char in_[4];
    unsigned char out_[48];
};

// Copies the len bytes (up to RepeatedRepair's 48) at from to to, with
// loads and stores that overlap rather than a loop of bytes.
inline void copy_short(unsigned char *to, const unsigned char *from, unsigned int len) noexcept {
    if (len >= 4 && len <= 8) {
        std::memcpy(to, from, 4);
        std::memcpy(to + len - 4, from + len - 4, 4);
    } else if (len >= 2 && len < 4) {
        std::memcpy(to, from, 2);
        to[len - 1] = from[len - 1];
    } else if (len == 1) {
        to[0] = from[0];
    } else if (len > 8) {
        std::memcpy(to, from, len);
    }
}

// Writes known (known_len bytes, which fit) for the consumed bytes of
// illegal input at *inbuf, and goes on as long as what follows is illegal
// input with known output that fits. Where the source keeps no state
// between characters and nothing waits for a composition, reading the
// sequence that ends the run once more in the loop changes nothing, so the
// run is read here, with the positions in registers.
template <class Ops>
inline void repeat_repairs(conv_state *st, RepeatedRepair &repeated, unsigned int consumed,
                           const unsigned char *known, unsigned int known_len, bool counting,
                           const unsigned char **inbuf, unsigned int *inbytesleft,
                           unsigned char **outbuf, unsigned int *outbytesleft) noexcept {
    const unsigned char *in = *inbuf;
    unsigned int left = *inbytesleft;
    unsigned char *out = *outbuf;
    unsigned int room = *outbytesleft;
    unsigned int repaired = 0;
    const bool again = st->from_enc->save_state == nullptr && st->comp_buf_len == 0;
    for (;;) {
        copy_short(out, known, known_len);
        out += known_len;
        room -= known_len;
        in += consumed;
        left -= consumed;
        ++repaired;
        if (!again || left == 0) break;
        known = repeated.alone_output<Ops>(st, in, &known_len);
        if (known != nullptr) {
            consumed = 1;
        } else {
            unsigned int inc = ICV_NO_CHAR;
            consumed = static_cast<unsigned int>(Ops::read_source(st, in, left, &inc));
            const bool illegal = st->_errno == EILSEQ;
            st->_errno = 0;
            if (!illegal) break;
            known = repeated.output_for(in, consumed, &known_len);
            if (known == nullptr) break;
        }
        if (known_len > room) break;
    }
    *inbuf = in;
    *inbytesleft = left;
    *outbuf = out;
    *outbytesleft = room;
    if (counting) st->non_id_count += repaired;
}

// The same for a run of the character that repeated_non_id keeps, with
// what it wrote (known_len bytes, which fit) for the consumed bytes at
// *inbuf.
template <class Ops>
inline void repeat_non_identical(conv_state *st, const RepeatedNonIdentical &repeated, unsigned int consumed,
                                 const unsigned char *known, unsigned int known_len, bool counting,
                                 const unsigned char **inbuf, unsigned int *inbytesleft,
                                 unsigned char **outbuf, unsigned int *outbytesleft) noexcept {
    const unsigned char *in = *inbuf;
    unsigned int left = *inbytesleft;
    unsigned char *out = *outbuf;
    unsigned int room = *outbytesleft;
    unsigned int characters = 0, bytes = 0;
    do {
        copy_short(out, known, known_len);
        out += known_len;
        room -= known_len;
        in += consumed;
        left -= consumed;
        bytes += consumed;
        ++characters;
    } while (left > 0 && room >= known_len &&
             repeated.template output_at<Ops>(st, in, left, &consumed, &known_len) != nullptr);
    *inbuf = in;
    *inbytesleft = left;
    *outbuf = out;
    *outbytesleft = room;
    if (counting) {
        st->non_id_count += characters;
        unmapped_repairs(st) += characters;
    } else {
        st->non_id_count += bytes;
    }
}

// Whether a behaviour bit, and not transliteration or the target's
// replacement text, decided for a character without a target form.
[[nodiscard]] inline bool non_identical_repaired(const conv_state *st) noexcept {
    return (st->behavior & (BEHAV_NONID_DROP | BEHAV_NONID_HEX)) != 0;
}


// Notes what a call stops in front of: an ICV_STOP_* kind and the length of
// the sequence; a length beyond what the record holds is kept as its
// largest value.
inline void record_stop(conv_state *st, unsigned int kind, unsigned int length) noexcept {
    st->stop = kind | (length < ICV_STOP_LENGTH_MASK ? length : ICV_STOP_LENGTH_MASK);
}

// How every conversion call with input starts: nothing reported yet.
inline void start_conversion_call(conv_state *st) noexcept {
    errno = 0;
    st->non_id_count = 0;
    if (counts_repairs(st)) unmapped_repairs(st) = 0;
    st->_errno = 0;
    st->stop = 0;
}

// How every conversion call with input ends, from the condition that stopped
// it (st->_errno) and what is left of both buffers: fails with the
// condition, or with E2BIG when the output ran full before the input, or
// returns the count of non-identical characters (errno 0). A pairing's fast
// path that answers a call without the loop ends it here too (having noted
// with record_stop any illegal or unmapped input it stops in front of), so
// that its outcome, errno and stop record are the loop's.
template <class Ops>
[[nodiscard]] inline unsigned int end_conversion_call(conv_state *st, unsigned int inbytesleft,
                                                      unsigned int outbytesleft) noexcept {
    const int condition = st->_errno;
    if (condition != 0) {
        // Input that ends inside a character stops the call in front of it,
        // so what is left of the input is the sequence that was cut.
        if (condition == EINVAL)
            record_stop(st, ICV_STOP_INCOMPLETE, inbytesleft);
        else if (condition != EILSEQ)
            st->stop = 0;
        Ops::restore_source_state(st);
        errno = condition;
        return ICV_ERROR;
    }
    st->stop = 0;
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

    // An escape candidate left by an earlier call waits for a scan; if
    // restoration was switched off meanwhile, no scan will come, so the
    // candidate is text and goes out before this call's input, in order.
    if (st->hex_buf_len > 0 && !(st->behavior & kUnhexBits) && *inbytesleft > 0 &&
        *outbytesleft > 0 && !generic_write_held_escape(st, outbuf, outbytesleft)) {
        errno = E2BIG;
        return ICV_ERROR;
    }

    RepeatedRepair repeated(st);
    RepeatedNonIdentical repeated_non_id(st);
    // Also once an escape that waited has gone out above.
    const bool counting = counts_repairs(st);
    if (counting) unmapped_repairs(st) = 0;
    // After illegal input or a character without a target form the bulk
    // step waits until the per-character step has converted a character:
    // in a run of such input it would stop at once, at every sequence.
    bool bulk_waits = false;
    while (*inbytesleft > 0 && *outbytesleft > 0) {
        if constexpr (Ops::kHasBulk) {
            if (!bulk_waits) {
                Ops::bulk(st, inbuf, inbytesleft, outbuf, outbytesleft);
                if (*inbytesleft == 0 || *outbytesleft == 0) break;
            }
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
            if (unsigned int known_len = 0, known_consumed = 0;
                const unsigned char *known =
                    repeated_non_id.template output_at<Ops>(st, pos, left, &known_consumed, &known_len)) {
                if (known_len > *outbytesleft) {
                    st->_errno = E2BIG;  // neither written nor taken
                    break;
                }
                repeat_non_identical<Ops>(st, repeated_non_id, known_consumed, known, known_len, counting,
                                          inbuf, inbytesleft, outbuf, outbytesleft);
                bulk_waits = true;
                continue;
            }
            unsigned int consumed = static_cast<unsigned int>(Ops::read(st, pos, left, &inc));

            bool write = true;
            bool repaired = false;
            Unmapped unmapped = Unmapped::no;
            int condition = 0;
            if (st->_errno != 0) {
                condition = st->_errno;
                if (!(condition == EILSEQ || (condition == EINVAL && st->via_iconvstr))) break;
                unsigned int known_len = 0;
                const unsigned char *known =
                    condition == EILSEQ ? repeated.output_for(pos, consumed, &known_len) : nullptr;
                if (known != nullptr) {
                    if (known_len > *outbytesleft) {
                        st->_errno = E2BIG;  // neither written nor taken
                        break;
                    }
                    st->_errno = 0;
                    repeat_repairs<Ops>(st, repeated, consumed, known, known_len, counting, inbuf,
                                        inbytesleft, outbuf, outbytesleft);
                    bulk_waits = true;
                    continue;
                }
                if (!generic_illegal_target(st, target, &target_len, pos, consumed, false)) {
                    st->_errno = condition;
                    if (condition == EILSEQ)
                        record_stop(st, ICV_STOP_ILLEGAL, consumed);
                    break;
                }
                repaired = true;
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
            } else if (!character_target<Ops>(st, inc, pos, consumed, false, target,
                                              &target_len, &unmapped)) {
                st->_errno = EILSEQ;
                record_stop(st, ICV_STOP_UNMAPPED, consumed);
                break;
            }

            if (write) {
                unsigned char *const written = *outbuf;
                // Nothing to write (dropped input) changes nothing.
                if (target_len > 0) {
                    Ops::write(st, target, static_cast<unsigned int>(target_len), outbuf,
                               outbytesleft);
                    if (st->_errno == E2BIG) break;  // the character is neither written nor taken
                }
                // Counted once it is taken: a character left for the next
                // call is counted there.
                if (repaired && condition == EILSEQ) {
                    repeated.remember(pos, consumed, written, *outbuf);
                    if (counting) count_repair(st, false);
                } else if (unmapped == Unmapped::no_form && non_identical_repaired(st)) {
                    repeated_non_id.remember(st, inc, pos, consumed, written, *outbuf);
                    if (counting) count_repair(st, true);
                } else if (counting && unmapped == Unmapped::no_value) {
                    count_repair(st, true);
                }
            }
            bulk_waits = repaired || unmapped != Unmapped::no;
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
