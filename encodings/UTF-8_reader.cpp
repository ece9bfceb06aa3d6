// Reading UTF-8 (the encoding as a source): the one- to six-byte forms that
// the writer produces, for every value from 0 to 0x7FFFFFFF, and the wide
// form (one native 32-bit value per character).
//
// Like the writer, the reader is deliberately lenient: overlong forms of
// three or more bytes, encoded surrogates and values past U+10FFFF are
// delivered as decoded, so that whatever the writer wrote reads back as the
// same value. Only bytes that cannot start a form (0x80 to 0xC1, 0xFE, 0xFF)
// and missing continuation bytes are refused.
#define ICV_SOURCE_FILE "encodings/UTF-8"
#include <cerrno>
#include <cstring>

#include "encodings/UTF-8.h"
#include "generic_iconv/icv_assert.h"

namespace hkiconv {
namespace {

// Length of the form that a lead byte starts; -2 for bytes that start none.
// C0 and C1 could only start two-byte overlong forms and are refused here.
constexpr signed char number_of_bytes_in_utf8_char[256] = {
    // 0x00 to 0x7F: one byte
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    // 0x80 to 0xBF: continuation bytes
    -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2,
    -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2,
    -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2,
    -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2,
    // 0xC0, 0xC1: overlong two-byte leads; 0xC2 to 0xDF: two bytes
    -2, -2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    // 0xE0 to 0xEF: three bytes
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
    // 0xF0 to 0xF7: four; 0xF8 to 0xFB: five; 0xFC, 0xFD: six; 0xFE, 0xFF: none
    4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, -2, -2,
};

// The scanning machine. State 0 expects a lead byte; every other state
// belongs to one form and says how many continuation bytes are still due.
// A state's successor on a continuation byte is the next state of the same
// form, or kComplete after the form's last byte.
constexpr int kComplete = 16;
constexpr unsigned char kNextOnContinuation[16] = {
    0,                          // state 0 never takes a continuation byte
    kComplete,                  // 1: two bytes, 1 due
    3, kComplete,               // 2, 3: three bytes
    5, 6, kComplete,            // 4 to 6: four bytes
    8, 9, 10, kComplete,        // 7 to 10: five bytes
    12, 13, 14, 15, kComplete,  // 11 to 15: six bytes
};
// The state that a lead byte of a form of n bytes leads to, indexed by n.
constexpr unsigned char kStateAfterLead[7] = {0, 0, 1, 2, 4, 7, 11};
// Bits of the lead byte that carry value, indexed by the form's length.
constexpr unsigned char kLeadValueMask[7] = {0, 0x7F, 0x1F, 0x0F, 0x07, 0x03, 0x01};

[[nodiscard]] constexpr bool is_continuation(unsigned int b) noexcept {
    return (b & 0xC0u) == 0x80u;
}

}  // namespace

int read_utf8_char(conv_state *st, const unsigned char *inbuf, unsigned int inbytesleft,
                   unsigned int *inc) noexcept {
    ICV_ASSERT(st != NULL && inbuf != NULL && inbytesleft != 0 && st->_errno == 0);
    // Most text is mostly ASCII: a one-byte form needs no scan.
    if (inbuf[0] < 0x80) {
        *inc = inbuf[0];
        return 1;
    }

    // Scan until the form is complete, a byte is illegal or the input ends.
    // Nothing of a partial form is kept: a form cut off by the end of the
    // input is read again from its lead byte by the next call.
    int state = 0;
    unsigned int pos = 0;
    unsigned int left = inbytesleft;
    unsigned int ret_len = 0;
    for (;;) {
        const unsigned int b = inbuf[pos];
        int next;
        if (state == 0) {
            const int n = number_of_bytes_in_utf8_char[b];
            next = n == 1 ? kComplete : (n >= 2 ? kStateAfterLead[n] : -1);
        } else {
            next = is_continuation(b) ? kNextOnContinuation[state] : -1;
        }
        if (next < 0) {
            // The offending byte belongs to the illegal sequence, even when
            // it could start a character of its own.
            st->_errno = EILSEQ;
            return static_cast<int>(pos + 1);
        }
        ++pos;
        --left;
        if (next == kComplete) {
            ret_len = pos;
            break;
        }
        state = next;
        if (left == 0) {
            st->_errno = EINVAL;
            return 0;
        }
    }

    ICV_ASSERT(ret_len);
    unsigned int value = inbuf[0] & kLeadValueMask[ret_len];
    for (unsigned int i = 1; i < ret_len; ++i) value = (value << 6) | (inbuf[i] & 0x3Fu);
    *inc = value;
    return static_cast<int>(ret_len);
}

int read_utf8_wchar(conv_state *st, const unsigned char *inbuf, unsigned int inbytesleft,
                    unsigned int *inc) noexcept {
    ICV_ASSERT(st != NULL && inbuf != NULL && inbytesleft != 0);
    if (inbytesleft < sizeof(unsigned int)) {
        st->_errno = EINVAL;
        return static_cast<int>(inbytesleft);
    }
    unsigned int value;
    std::memcpy(&value, inbuf, sizeof value);
    // U+FFFE and U+FFFF are noncharacters that interchanged text never
    // holds; a wide string that carries one is refused as illegal input.
    if (value == 0xFFFEu || value == 0xFFFFu) {
        st->_errno = EILSEQ;
        return sizeof(unsigned int);
    }
    *inc = value;
    return sizeof(unsigned int);
}

}  // namespace hkiconv
