// A lead byte followed by each kind of byte, and what a conversion makes of
// it when it stops at illegal input, drops it, substitutes U+FFFD or writes
// IL--XX escapes. Every road into the module is held to this one table:
// the entry points, the pairing's fast loops, the host library, the
// command and the system iconv adapter.
//
// An ASCII byte that cannot trail the lead byte is text of its own and
// comes through; a byte from 0x80 up that cannot trail it goes with it.
#ifndef HKICONV_TEST_LEAD_BYTE_CASES_H
#define HKICONV_TEST_LEAD_BYTE_CASES_H

#include <cerrno>
#include <string>
#include <vector>

#include "hkiconv/icv_module.h"
#include "support/test_support.h"

namespace hktest::lead_byte {

// What one stream conversion with ample room gives: output, input taken,
// errno (0 for success).
struct Expect {
    std::string output;
    std::size_t consumed;
    int error;
};

struct Case {
    const char *name;
    std::string input;
    Expect stop, drop, substitute, escape;
    // The bytes of the sequence in front of which a stopping conversion
    // stops (0 when it converts everything).
    std::size_t stop_length;
};

inline const std::string kRepl = "\xEF\xBF\xBD";

// The lead byte stands between "a" and "b".
inline Expect converted(std::string out, std::size_t n) { return {std::move(out), n, 0}; }
inline Expect stopped(std::string out, std::size_t n, int error) { return {std::move(out), n, error}; }

// The lead byte alone is illegal; `ascii` is read as the next character.
inline Case lead_alone(const char *name, unsigned char lead, char ascii) {
    const std::string l(1, static_cast<char>(lead));
    static const char digits[] = "0123456789ABCDEF";
    const std::string esc = std::string("IL--") + digits[lead >> 4] + digits[lead & 0xF];
    const std::string a(1, ascii);
    return {name, "a" + l + a + "b", stopped("a", 1, EILSEQ), converted("a" + a + "b", 4),
            converted("a" + kRepl + a + "b", 4), converted("a" + esc + a + "b", 4), 1};
}

// The lead byte and the byte after it are one illegal sequence.
inline Case with_lead(const char *name, unsigned char second, const char *second_escape) {
    const std::string in = std::string("a\xA4") + static_cast<char>(second) + "b";
    return {name, in, stopped("a", 1, EILSEQ), converted("ab", 4), converted("a" + kRepl + "b", 4),
            converted(std::string("aIL--A4") + second_escape + "b", 4), 2};
}

// A well-formed character: every behaviour converts it.
inline Case character(const char *name, std::string in, const std::string &out) {
    const Expect all = converted(out, in.size());
    return {name, std::move(in), all, all, all, all, 0};
}

inline const std::vector<Case> &cases() {
    static const std::vector<Case> all = {
        character("trail 0x40", "a\xA4\x40" "b", "a\xE4\xB8\x80" "b"),
        character("trail 0xA1", "a\xA4\xA1" "b", "a\xE4\xB8\x91" "b"),
        // A lead byte is a trail byte too: 0xA4 0xA4 is a character.
        character("lead as trail", "a\xA4\xA4\x40" "b", "a\xE4\xB8\xAD@b"),
        lead_alone("line feed", 0xA4, '\n'),
        lead_alone("NUL", 0xA4, '\0'),
        lead_alone("space", 0xA4, ' '),
        lead_alone("digit", 0xA4, '0'),
        lead_alone("0x3F below the trails", 0xA4, '?'),
        lead_alone("0x7F between the trail ranges", 0xA4, '\x7F'),
        lead_alone("first lead 0x81, line feed", 0x81, '\n'),
        lead_alone("last lead 0xFE, tab", 0xFE, '\t'),
        with_lead("lead 0x85, no trail", 0x85, "IL--85"),
        with_lead("0x80", 0x80, "IL--80"),
        with_lead("0xA0 below the trails", 0xA0, "IL--A0"),
        with_lead("0xFF", 0xFF, "IL--FF"),
        {"end of input", "a\xA4", stopped("a", 1, EINVAL), stopped("a", 1, EINVAL),
         stopped("a", 1, EINVAL), stopped("a", 1, EINVAL), 1},
        // Two broken lead bytes in a row, each alone.
        {"two lead bytes before ASCII", "a\xA4\x85\xA4\n",
         stopped("a", 1, EILSEQ), converted("a\n", 5), converted("a" + kRepl + kRepl + "\n", 5),
         converted("aIL--A4IL--85IL--A4\n", 5), 2},
    };
    return all;
}

struct Behaviour {
    const char *name;
    int flags;
    Expect Case::*expect;
};

inline const Behaviour kBehaviours[] = {
    {"stop", 0, &Case::stop},
    {"drop", BEHAV_ILLEGAL_DROP, &Case::drop},
    {"substitute", BEHAV_ILLEGAL_SUBSTITUTE, &Case::substitute},
    {"escape", BEHAV_ILLEGAL_HEX, &Case::escape},
};

}  // namespace hktest::lead_byte

#endif
