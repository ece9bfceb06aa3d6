// The engine's internal interface: the pieces of a conversion that the
// conversion loop, the flush and the escape handling call on each other.
// Nothing here knows an encoding; everything goes through the descriptors.
#ifndef HKICONV_GENERIC_ICONV_H
#define HKICONV_GENERIC_ICONV_H

#include "hkiconv/icv_module.h"

namespace hkiconv {

// Room of the loop's buffer for what stands for one source character in the
// output: its target incs, the replacement text or an escape (six incs per
// escaped byte).
inline constexpr unsigned int kTargetBufIncs = 128;
// Bytes of one inc or code point in the engine's length counts.
inline constexpr unsigned int kIncBytes = 4;
// Room for the UCS-4 form of one source character.
inline constexpr unsigned int kUcs4BufChars = 8;

extern const unsigned int GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX[4];
extern const unsigned int GENERIC_NON_ID_UCS4_REPLACE_PREFIX[4];

// Writes a string of target incs (length in bytes) whole or not at all.
// Private codes are expanded through the composition table when comp_mode
// is 1. On failure the output position and count are as on entry and
// st->_errno tells whether the room was too small (E2BIG).
void generic_output_str(conv_state *st, const unsigned int *str,
                        unsigned int len, unsigned char **outbuf,
                        unsigned int *outbytesleft) noexcept;

// Converts source incs held back in the state into target incs through
// UCS-4. out has room for the target incs of every input inc.
void incs_to_incs(conv_state *st, unsigned int *out, int *out_len,
                  const unsigned int *in, unsigned int in_len) noexcept;

// Writes source incs that were held back in the state as ordinary text,
// whole or not at all (st->_errno is E2BIG when they did not fit).
void generic_write_held_incs(conv_state *st, const unsigned int *incs, unsigned int count,
                             unsigned char **outbuf, unsigned int *outbytesleft) noexcept;

// Fills target (kTargetBufIncs incs) with what stands for illegal input,
// whose bytes the source's read reported, by the first of the drop,
// substitute and hex bits that is set. With none of them set the call stops
// in front of the input (false, nothing built), unless its bytes were taken
// already (taken): then the replacement text shows where it stood.
[[nodiscard]] bool generic_illegal_target(conv_state *st, unsigned int *target, int *target_len,
                                          const unsigned char *bytes, unsigned int count,
                                          bool taken) noexcept;

// Writes an escape candidate that waits in hex_buf as ordinary text, whole
// or not at all, and lets it go. False (st->_errno E2BIG) when it did not
// fit; it then keeps waiting.
[[nodiscard]] bool generic_write_held_escape(conv_state *st, unsigned char **outbuf,
                                             unsigned int *outbytesleft) noexcept;

// Builds the escape of bytes: "IL--" (selector 0) or "NI--" (any other
// selector) and two upper-case hex digits, once per byte.
void replace_with_hex_string(conv_state *st, unsigned int *out, int *out_len,
                             const unsigned char *bytes, unsigned int count,
                             int selector) noexcept;

// Decides what stands for a character that the target cannot express and
// counts its source bytes in non_id_count.
void process_non_identical(conv_state *st, unsigned int *out, int *out_len,
                           const unsigned char *bytes, unsigned int count,
                           const unsigned int *ucs4, int ucs4_len) noexcept;

// Reads one character like the source's read, composing runs of characters
// into private codes through comp_tab (used when comp_mode is 0).
[[nodiscard]] int generic_read_compose_char(conv_state *st, const unsigned char *in,
                                            unsigned int inbytesleft,
                                            unsigned int *inc) noexcept;

// How a candidate stands against a composition table: spelled out whole by
// the deciding row, still the beginning of it, or the beginning of no row.
enum class ComposeMatch { none, open, complete };
// Matches buf_len (at least 1) incs against the rows in table order; the
// first row at least as long whose beginning equals them decides (*row).
[[nodiscard]] ComposeMatch compose_match(const unsigned int *inc, unsigned int buf_len,
                                         const comp_entry *comp_tab, unsigned int comp_len,
                                         unsigned int *row) noexcept;

// Outcome of settling the characters that wait in comp_buf from an earlier
// call, before the loop reads anything else.
enum class ComposeResume {
    read_character,  // nothing waits any more (or the read decides): read normally
    next_character,  // input was taken; go on with the loop's test
    end_call,        // the call ends here, with st->_errno as set (0, E2BIG, EINVAL)
};
// Completes, releases or extends the waiting candidate. A composed character
// is written before the waiting characters are given up, and waiting
// characters that do not compose are written ahead of what follows them.
[[nodiscard]] ComposeResume generic_compose_resume(conv_state *st, const unsigned char **inbuf,
                                                   unsigned int *inbytesleft,
                                                   unsigned char **outbuf,
                                                   unsigned int *outbytesleft) noexcept;
// Writes the waiting characters at a flush as the loop would have written
// them, whole or not at all. False (st->_errno E2BIG) when they did not fit;
// they then keep waiting.
[[nodiscard]] bool generic_compose_flush(conv_state *st, unsigned char **outbuf,
                                         unsigned int *outbytesleft) noexcept;

// Outcome of the escape scan that runs before each character while escape
// restoration is on.
enum class HexScan {
    read_character,  // no escape here: read the character normally
    next_character,  // an escape was restored; go on with the next character
    end_call,        // the call ends here, with st->_errno as set: 0 when the
                     // input ended inside a candidate, which now waits; E2BIG
                     // when no room is left for the restored byte
    failed,          // E2BIG while writing waiting characters: the call fails
};

// The escape scan. work_buf is scratch of kTargetBufIncs incs.
[[nodiscard]] HexScan generic_hex_scan(conv_state *st, const unsigned char **inbuf,
                                       unsigned int *inbytesleft,
                                       unsigned char **outbuf,
                                       unsigned int *outbytesleft,
                                       unsigned int *work_buf) noexcept;

// The conversion loop through the descriptors, for any pairing and any
// state. _generic_iconv calls it after its entry checks; tests call it to
// have the generic path for comparison.
[[nodiscard]] unsigned int generic_iconv_convert(conv_state *st,
                                                 const unsigned char **inbuf,
                                                 unsigned int *inbytesleft,
                                                 unsigned char **outbuf,
                                                 unsigned int *outbytesleft) noexcept;

// The call without input: writes out what the state holds back (when there
// is an output buffer) and resets the state.
[[nodiscard]] unsigned int generic_iconv_reset(conv_state *st, unsigned char **outbuf,
                                               unsigned int *outbytesleft) noexcept;

}  // namespace hkiconv

#endif
