// Seeded BIG5-HKSCS input with everything a converter trips over: ASCII,
// mapped and unmapped pairs, the four composed characters, bad trail bytes,
// bytes that are never legal, lone lead bytes, NUL, and text that looks
// like hex escapes (whole, cut short, or with a bad digit).
#ifndef HKICONV_TESTS_RANDOM_TEXT_H
#define HKICONV_TESTS_RANDOM_TEXT_H

#include <cstdint>
#include <random>
#include <string>

#include "hkiconv/icv_module.h"

namespace hktest {

inline void append_random_piece(std::string &s, std::mt19937 &rng) {
    static const char *const kText[] = {"IL--41", "IL--a1", "NI--7F", "IL--4", "IL-", "IL--4G",
                                        "IL",     "N",      "I",      "-",     "4",   "\n"};
    const auto pick = [&rng](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    const auto pair = [&s](unsigned int code) {
        s += static_cast<char>(code >> 8);
        s += static_cast<char>(code & 0xFF);
    };
    switch (pick(12)) {
        case 0:
        case 1: s += static_cast<char>(0x20 + pick(0x5F)); break;
        case 2: s += kText[pick(sizeof kText / sizeof kText[0])]; break;
        case 3:
        case 4:
        case 5: pair(big5hk2008_unicode_tab[pick(18470)].key); break;
        case 6: {
            static const unsigned int kComposed[] = {0x8862, 0x8864, 0x88A3, 0x88A5};
            pair(kComposed[pick(4)]);
            break;
        }
        case 7: pair(0x8100u + (pick(0x7E) << 8) + pick(256)); break;  // any lead, any second byte
        case 8: s += static_cast<char>(pick(2) ? 0x80 : 0xFF); break;
        case 9: s += static_cast<char>(0x81 + pick(0x7E)); break;  // lone lead byte
        case 10: s += '\0'; break;
        default: pair(pick(2) ? 0x8140u : 0xA3E1u); break;  // well-formed, unmapped
    }
}

inline std::string random_text(std::mt19937 &rng, unsigned pieces) {
    std::string s;
    for (unsigned i = 0; i < pieces; ++i) append_random_piece(s, rng);
    return s;
}

}  // namespace hktest

#endif
