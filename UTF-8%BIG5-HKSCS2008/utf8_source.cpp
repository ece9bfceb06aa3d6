// The source side of the module. The encoding's own reader is lenient: it
// delivers overlong forms, encoded surrogates and values past U+10FFFF as
// decoded, so that whatever its writer wrote reads back. Text on its way to
// BIG5-HKSCS must not get through that way: an overlong form of "/" or of a
// quotation mark would come out as the ASCII byte, past any check that
// looked for that byte in the UTF-8, and a byte that breaks a form (a line
// feed after a lead byte) would be lost together with the broken form. So
// this module reads only well-formed UTF-8, the forms of Unicode's table of
// well-formed byte sequences, and treats the rest as illegal input whose
// bytes stop, are dropped, substituted or escaped by the behaviour flags.
#define ICV_SOURCE_FILE "UTF-8%BIG5-HKSCS2008/utf8_source"
#include "UTF-8%BIG5-HKSCS2008/utf8_source.h"

#include <cerrno>
#include <cstddef>

#include "generic_iconv/icv_assert.h"

namespace hkiconv {
namespace {

// For each lead byte: the length of its form (0 when the byte begins none)
// and the range its second byte must lie in. The narrower second-byte
// ranges exclude overlong forms (E0, F0), surrogates (ED) and values past
// U+10FFFF (F4); every later byte is 0x80 to 0xBF.
struct LeadRule {
    unsigned char length;
    unsigned char second_lo;
    unsigned char second_hi;
};

[[nodiscard]] constexpr LeadRule lead_rule(unsigned int b) noexcept {
    if (b < 0x80) return {1, 0, 0};
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

constexpr unsigned char kLeadValueMask[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};

[[nodiscard]] encoding_desc strict_copy(const encoding_desc &lenient) noexcept {
    encoding_desc d = lenient;
    d.read_char = read_utf8_char_strict;
    return d;
}

}  // namespace

int read_utf8_char_strict(conv_state *st, const unsigned char *inbuf, unsigned int inbytesleft,
                          unsigned int *inc) noexcept {
    ICV_ASSERT(st != NULL && inbuf != NULL && inbytesleft != 0 && st->_errno == 0);
    const unsigned int b0 = inbuf[0];
    if (b0 < 0x80) {
        *inc = b0;
        return 1;
    }
    const LeadRule rule = lead_rule(b0);
    if (rule.length == 0) {
        st->_errno = EILSEQ;
        return 1;
    }
    unsigned int value = b0 & kLeadValueMask[rule.length];
    for (unsigned int i = 1; i < rule.length; ++i) {
        if (i == inbytesleft) {
            st->_errno = EINVAL;
            return 0;
        }
        const unsigned int b = inbuf[i];
        const unsigned int lo = i == 1 ? rule.second_lo : 0x80u;
        const unsigned int hi = i == 1 ? rule.second_hi : 0xBFu;
        if (b < lo || b > hi) {
            st->_errno = EILSEQ;
            return static_cast<int>(i);
        }
        value = (value << 6) | (b & 0x3Fu);
    }
    *inc = value;
    return rule.length;
}

// Copied from the encoding's descriptor when the module is loaded, so that
// everything but the reader stays the encoding's own.
const encoding_desc utf8_strict_source_desc = strict_copy(utf8_desc);

}  // namespace hkiconv
