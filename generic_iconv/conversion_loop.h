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

#include <bit>
#include <cerrno>
#include <cstddef>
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

// Runs of repaired input. Binary data read as text, or a file of 0xFF,
// is illegal input from end to end, mostly the same byte again and again;
// rebuilding and converting its replacement at every byte would make such
// input a few times slower than text. Once the per-character step has
// written what stands for a sequence, the copies of that sequence that
// follow are taken here and what it wrote is written again for each, a
// pattern of the repeated bytes 64 bytes a store. That is exact only where
// the same bytes always read as the same sequence and always stand as the
// same output: the source and the target keep no state between
// characters, no escape is being restored (its scan runs before every
// character) and nothing waits for a composition.
enum class RepairKind { illegal, no_value, no_form };

inline constexpr unsigned int kRunOutputMax = 64;

// What a call knows about single bytes of illegal input. Which bytes the
// source refuses as illegal input of one byte when each is all the input
// it is given: such a byte starts no character (else the source would wait
// for more), so it is illegal input of one byte whatever follows it, and
// needs no read in a run. And, where the escape of illegal input shows its
// bytes, what stood for each byte that was illegal input of one byte, so
// that in a run of different bytes (a binary file) each is written as it
// was the first time. Learnt on first use; a call that meets no illegal
// input sets up nothing.
class IllegalBytes {
public:
    template <class Ops>
    [[nodiscard]] bool refused(conv_state *st, unsigned char byte) noexcept {
        prepare();
        const unsigned int word = byte >> 6;
        const std::uint64_t bit = std::uint64_t{1} << (byte & 63);
        if (!(probed_[word] & bit)) {
            probed_[word] |= bit;
            unsigned char copy = byte;
            unsigned int inc = ICV_NO_CHAR;
            const int got = Ops::read_source(st, &copy, 1, &inc);
            if (got == 1 && st->_errno == EILSEQ) alone_[word] |= bit;
            st->_errno = 0;
        }
        return (alone_[word] & bit) != 0;
    }

    // What stood for byte, or null when that is not known.
    [[nodiscard]] const unsigned char *output(unsigned char byte, unsigned int *len) const noexcept {
        if (!ready_ || output_len_[byte] == kUnknown) return nullptr;
        *len = output_len_[byte];
        return output_[byte];
    }

    void remember(unsigned char byte, const unsigned char *out, unsigned int len) noexcept {
        if (len > sizeof output_[0]) return;
        prepare();
        std::memcpy(output_[byte], out, len);
        output_len_[byte] = static_cast<unsigned char>(len);
    }

private:
    static constexpr unsigned char kUnknown = 0xFF;

    void prepare() noexcept {
        if (ready_) return;
        std::memset(probed_, 0, sizeof probed_);
        std::memset(alone_, 0, sizeof alone_);
        std::memset(output_len_, kUnknown, sizeof output_len_);
        ready_ = true;
    }

    bool ready_ = false;
    std::uint64_t probed_[4];
    std::uint64_t alone_[4];
    unsigned char output_len_[256];
    unsigned char output_[256][8];
};

// How many of the n bytes at p, from the first, equal byte: eight bytes a
// comparison.
[[nodiscard]] inline unsigned int same_bytes(const unsigned char *p, unsigned int n, unsigned char byte) noexcept {
    const std::uint64_t all = 0x0101010101010101ull * byte;
    unsigned int i = 0;
    for (; i + 16 <= n; i += 16) {
        std::uint64_t w0, w1;
        std::memcpy(&w0, p + i, 8);
        std::memcpy(&w1, p + i + 8, 8);
        const std::uint64_t d0 = w0 ^ all, d1 = w1 ^ all;
        if ((d0 | d1) != 0) {
            const std::uint64_t d = d0 != 0 ? d0 : d1;
            const unsigned int at = std::endian::native == std::endian::little
                                        ? static_cast<unsigned int>(std::countr_zero(d)) / 8
                                        : static_cast<unsigned int>(std::countl_zero(d)) / 8;
            return i + (d0 != 0 ? 0 : 8) + at;
        }
    }
    while (i < n && p[i] == byte) ++i;
    return i;
}

// Whether the count bytes at a and at b are the same: a sequence is a few
// bytes, fewer than a call of memcmp costs.
[[nodiscard]] inline bool same_sequence(const unsigned char *a, const unsigned char *b, unsigned int count) noexcept {
    for (unsigned int i = 0; i < count; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// Copies the len bytes at from to to, with loads and stores that overlap
// rather than a loop of bytes.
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

// Writes copies times the len bytes (0 to kRunOutputMax) at unit to out
// and returns the end of what it wrote. Where there are 64 bytes or more,
// a pattern of the unit repeated is stored 64 bytes at a time, each store
// beginning a whole number of units after the one before (the bytes that
// two stores both write are the same), and never past the end.
inline unsigned char *write_copies(unsigned char *out, const unsigned char *unit, unsigned int len,
                                   unsigned int copies) noexcept {
    constexpr unsigned int kPattern = 64;
    const std::size_t total = std::size_t{len} * copies;
    if (len == 0) return out;  // dropped input, however much
    if (total < kPattern) {
        for (unsigned int i = 0; i < copies; ++i, out += len) copy_short(out, unit, len);
        return out;
    }
    unsigned char pattern[kPattern];
    std::memcpy(pattern, unit, len);
    for (unsigned int filled = len; filled < kPattern;) {
        const unsigned int more = filled < kPattern - filled ? filled : kPattern - filled;
        std::memcpy(pattern + filled, pattern, more);
        filled += more;
    }
    const unsigned int step = kPattern - kPattern % len;
    unsigned char *const end = out + total;
    for (; static_cast<std::size_t>(end - out) >= kPattern; out += step) std::memcpy(out, pattern, kPattern);
    std::memcpy(out, pattern, static_cast<std::size_t>(end - out));
    return end;
}

// The sequence that the per-character step has just repaired and written:
// its kind, its inc (for a character), its bytes and what stands for it.
struct RepairedSequence {
    RepairKind kind;
    unsigned int inc;
    const unsigned char *bytes;
    unsigned int count;
    const unsigned char *output;
    unsigned int output_len;
};

// Takes the input that follows a repaired sequence for as long as it is
// the same sequence again and its output fits, writes what stands for it,
// and counts it as the per-character step would have. Illegal input of
// other bytes continues the run too where what stands for it is known: any
// illegal input under the drop or substitute bit (the same replacement for
// all), a single byte whose escape an earlier one wrote under the hex bit.
// The first sequence that is not taken is left to the per-character step,
// which converts it, or stops in front of it (E2BIG where its output no
// longer fits) exactly as without the run.
template <class Ops>
inline void repeat_repair(conv_state *st, IllegalBytes &known, const RepairedSequence &done, bool counting,
                          const unsigned char **inbuf, unsigned int *inbytesleft, unsigned char **outbuf,
                          unsigned int *outbytesleft) noexcept {
    const bool illegal = done.kind == RepairKind::illegal;
    const bool any_bytes = illegal && (st->behavior & (BEHAV_ILLEGAL_DROP | BEHAV_ILLEGAL_SUBSTITUTE)) != 0;
    // Otherwise an illegal byte's escape shows it.
    const bool by_byte = illegal && !any_bytes;
    if (by_byte && done.count == 1) known.remember(done.bytes[0], done.output, done.output_len);

    const unsigned char *in = *inbuf;
    unsigned int left = *inbytesleft;
    unsigned char *out = *outbuf;
    unsigned int room = *outbytesleft;
    // Copies of unit not written yet: written together as one pattern.
    const unsigned char *unit = done.output;
    unsigned int unit_len = done.output_len;
    unsigned int pending = 0;
    unsigned int copies = 0, bytes = 0;
    // What stands for first as illegal input of one byte, when known.
    const auto byte_output = [&](unsigned char first, unsigned int *len) -> const unsigned char * {
        if (any_bytes || (done.count == 1 && first == done.bytes[0])) {
            *len = done.output_len;
            return done.output;
        }
        return known.output(first, len);
    };
    while (left > 0) {
        const unsigned char first = in[0];
        const unsigned char *next = nullptr;
        unsigned int next_len = 0, got = 0;
        const bool alone = illegal && known.refused<Ops>(st, first);
        if (alone) {
            got = 1;
            next = byte_output(first, &next_len);
            if (next == nullptr) break;  // a read would say the same
        } else {
            if (!any_bytes && !by_byte && (left < done.count || !same_sequence(in, done.bytes, done.count)))
                break;
            unsigned int inc = ICV_NO_CHAR;
            got = static_cast<unsigned int>(Ops::read_source(st, in, left, &inc));
            const int condition = st->_errno;
            st->_errno = 0;
            if (illegal) {
                if (condition != EILSEQ || got == 0) break;
                if (got == 1) {
                    next = byte_output(first, &next_len);
                } else if (any_bytes || (got == done.count && same_sequence(in, done.bytes, got))) {
                    next = done.output;
                    next_len = done.output_len;
                }
            } else if (condition == 0 && got == done.count && inc == done.inc) {
                next = done.output;
                next_len = done.output_len;
            }
            if (next == nullptr) break;
        }
        if (next_len > room) break;
        if (next != unit) {
            out = write_copies(out, unit, unit_len, pending);
            pending = 0;
            unit = next;
            unit_len = next_len;
        }
        // The same byte again, refused alone, stands the same way: taken as
        // far as it goes and has room, eight bytes a comparison.
        unsigned int n = 1;
        if (alone && left > 1) {
            // Scanned no further than the room takes: a call with little
            // room in a long run must not read the whole run each time.
            unsigned int limit = left;
            if (std::size_t{left} * unit_len > room) limit = room / unit_len;
            n = same_bytes(in, limit, first);
        }
        pending += n;
        copies += n;
        bytes += n * got;
        in += n * got;
        left -= n * got;
        room -= n * unit_len;
    }
    if (copies == 0) return;
    *outbuf = write_copies(out, unit, unit_len, pending);
    *outbytesleft = room;
    *inbuf = in;
    *inbytesleft = left;
    if (counting) {
        st->non_id_count += copies;
        if (!illegal) unmapped_repairs(st) += copies;
    } else if (done.kind == RepairKind::no_form && !(st->behavior & BEHAV_COUNT_REPAIRS)) {
        // What non-identical handling counts when repairs are not counted.
        st->non_id_count += bytes;
    }
}

// Whether a character that a composing read gave begins no composition
// with what may follow it.
[[nodiscard]] inline bool starts_no_composition(const conv_state *st, unsigned int inc) noexcept {
    unsigned int row = 0;
    return compose_match(&inc, 1, st->comp_tab, st->comp_tab_len, &row) == ComposeMatch::none;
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

    // Runs of repaired input are taken past the per-character step where
    // that is exact (see repeat_repair).
    const bool runs = st->to_enc->save_state == nullptr && st->to_enc->restore_state == nullptr &&
                      st->to_enc->write_reset == nullptr && from->save_state == nullptr &&
                      from->restore_state == nullptr && !Ops::unhex_enabled(st);
    IllegalBytes known_bytes;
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
            unsigned int consumed = static_cast<unsigned int>(Ops::read(st, pos, left, &inc));

            bool write = true;
            bool repaired = false;
            Unmapped unmapped = Unmapped::no;
            int condition = 0;
            if (st->_errno != 0) {
                condition = st->_errno;
                if (!(condition == EILSEQ || (condition == EINVAL && st->via_iconvstr))) break;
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

            unsigned char *const written = *outbuf;
            bool repeats = false;
            RepairKind kind = RepairKind::illegal;
            if (write) {
                // Nothing to write (dropped input) changes nothing.
                if (target_len > 0) {
                    Ops::write(st, target, static_cast<unsigned int>(target_len), outbuf,
                               outbytesleft);
                    if (st->_errno == E2BIG) break;  // the character is neither written nor taken
                }
                // Counted once it is taken: a character left for the next
                // call is counted there.
                if (repaired && condition == EILSEQ) {
                    repeats = true;
                    if (counting) count_repair(st, false);
                } else if (unmapped == Unmapped::no_form && non_identical_repaired(st)) {
                    repeats = true;
                    kind = RepairKind::no_form;
                    if (counting) count_repair(st, true);
                } else if (unmapped == Unmapped::no_value) {
                    repeats = true;
                    kind = RepairKind::no_value;
                    if (counting) count_repair(st, true);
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
            // A character read by a composing read repeats only where it
            // begins no composition: otherwise the next copy may join it.
            if (repeats && runs && *inbytesleft > 0 && st->comp_buf_len == 0 &&
                static_cast<unsigned int>(*outbuf - written) <= kRunOutputMax &&
                (kind == RepairKind::illegal || st->comp_tab == nullptr || st->comp_mode != 0 ||
                 starts_no_composition(st, inc))) {
                const RepairedSequence done{kind, inc, pos, consumed, written,
                                            static_cast<unsigned int>(*outbuf - written)};
                repeat_repair<Ops>(st, known_bytes, done, counting, inbuf, inbytesleft, outbuf, outbytesleft);
            }
        }
    }

end_of_call:
    return end_conversion_call<Ops>(st, *inbytesleft, *outbytesleft);
}

}  // namespace hkiconv

#endif
