// Illegal bytes written as IL--XX escapes by the module come back as the
// same bytes through a UTF-8 to UTF-8 conversion that restores escapes.
// Text that already has the form of an escape is restored too, so the round
// trip is exact only for input without such text.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "escapes/escape_model.h"
#include "escapes/escape_support.h"
#include "hkiconv/icv_module.h"
#include "support/test_support.h"

namespace {

using hktest::Outcome;

// One character of the random BIG5-HKSCS input and what the round trip
// must make of it.
struct Piece {
    std::string bytes;     // BIG5-HKSCS source
    std::string escaped;   // after the first conversion
    std::string restored;  // after restoration, when no text looks like an escape
    bool ascii_text;       // ASCII text: may form an escape with its neighbours
};

std::string escape_of(const std::string &bytes) {
    std::string s;
    char buf[8];
    for (unsigned char b : bytes) {
        std::snprintf(buf, sizeof buf, "IL--%02X", b);
        s += buf;
    }
    return s;
}

class RoundTrip : public ::testing::Test {
protected:
    void SetUp() override {
        const auto &mapping = hktest::data_file_mapping();
        for (const auto &[code, ucs4] : mapping) {
            if (code < 0x100 || code == 0x8862 || code == 0x8864 || code == 0x88A3 || code == 0x88A5)
                continue;
            legal_.push_back({code, ucs4});
        }
        // Well-formed pairs without a mapping.
        for (unsigned int code = 0x8140; code < 0xFEFF && unmapped_.size() < 64; code += 0x1F) {
            const unsigned int trail = code & 0xFF;
            if (((trail >= 0x40 && trail <= 0x7E) || (trail >= 0xA1 && trail <= 0xFE)) &&
                (code >> 8) >= 0x81 && !mapping.count(code))
                unmapped_.push_back(code);
        }
        ASSERT_FALSE(unmapped_.empty());
    }

    Piece random_piece(std::mt19937 &rng) {
        auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
        switch (pick(10)) {
            case 0: case 1: {
                const std::string text = "IL-N0123456789abcdefABCDEFxyz ";
                const std::string c(1, text[pick(text.size())]);
                return {c, c, c, true};
            }
            case 2: {
                // Text of the escape's own form, whole or in part.
                const std::string forms[] = {"IL--", "IL--4", "IL-", "NI--41", "IL--4", "IL--41", "IL--fe"};
                const std::string f = forms[pick(std::size(forms))];
                return {f, f, f, true};
            }
            case 3: case 4: {
                const auto &[code, ucs4] = legal_[pick(legal_.size())];
                const std::string b{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
                const std::string u = hktest::utf8(ucs4);
                return {b, u, u, false};
            }
            case 5: {
                const std::string b(1, static_cast<char>(pick(2) ? 0x80 : 0xFF));
                return {b, escape_of(b), b, false};
            }
            case 6: {
                const unsigned int code = unmapped_[pick(unmapped_.size())];
                const std::string b{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
                return {b, escape_of(b), b, false};
            }
            case 7: {
                // A lead byte followed by an ASCII byte that cannot trail
                // it: the lead byte alone is illegal and the byte, a digit
                // among them, stays text right after its escape.
                const char second[] = {'0', '9', '\n', ' ', '\x7F'};
                const std::string lead(1, static_cast<char>(0x81 + pick(0x7E)));
                const std::string b = lead + second[pick(std::size(second))];
                return {b, escape_of(lead) + b.substr(1), b, false};
            }
            case 8: {
                // A lead byte followed by a byte from 0x80 up that cannot
                // trail it: both are one illegal sequence.
                const char second[] = {'\x80', '\x81', '\xA0', '\xFF'};
                const std::string b{static_cast<char>(0x81 + pick(0x7E)), second[pick(std::size(second))]};
                return {b, escape_of(b), b, false};
            }
            default: {
                const std::string b = "\x88\xA3";  // written as two code points
                return {b, "\xC3\xAA\xCC\x84", "\xC3\xAA\xCC\x84", false};
            }
        }
    }

    std::vector<std::pair<unsigned int, unsigned int>> legal_;
    std::vector<unsigned int> unmapped_;
};

// Restoration as one call sees it: the model over the characters of the
// UTF-8 text (an escape is made of ASCII, so any other character is one
// token that can only end a candidate).
std::string restore_text(const std::string &utf8) {
    std::vector<hktest::Token> toks;
    for (std::size_t i = 0; i < utf8.size();) {
        const unsigned char b = static_cast<unsigned char>(utf8[i]);
        std::size_t n = 1;
        if (b >= 0xC0) n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        const std::string c = utf8.substr(i, n);
        toks.push_back({c, c, b < 0x80 ? static_cast<char>(b) : '\0'});
        i += n;
    }
    return hktest::restore_model(toks, {}, BEHAV_ILLEGAL_UNHEX).output;
}

TEST_F(RoundTrip, IllegalBytesComeBackExactly) {
    std::mt19937 rng(4242);
    int exact = 0, inexact = 0;
    const std::regex escape_form("IL--[0-9A-Fa-f]{2}");
    for (int round = 0; round < 600; ++round) {
        std::string source, escaped, restored, ascii_run;
        bool text_looks_like_escape = false;
        const int n = std::uniform_int_distribution<int>(1, 24)(rng);
        for (int i = 0; i < n; ++i) {
            const Piece p = random_piece(rng);
            source += p.bytes;
            escaped += p.escaped;
            restored += p.restored;
            if (p.ascii_text) {
                ascii_run += p.bytes;
            } else {
                text_looks_like_escape |= std::regex_search(ascii_run, escape_form);
                ascii_run.clear();
            }
        }
        text_looks_like_escape |= std::regex_search(ascii_run, escape_form);
        source += ".";  // never end on a lone lead byte
        escaped += ".";
        restored += ".";

        const Outcome first = hktest::convert_with_module(source, BEHAV_ILLEGAL_HEX);
        ASSERT_EQ(first, (Outcome{escaped, source.size(), 0u, 0})) << hktest::hex(source);

        hktest::Pairing back(&utf8_desc, &utf8_desc, BEHAV_ILLEGAL_UNHEX);
        ASSERT_TRUE(back.opened());
        const Outcome second = hktest::run_whole(back.state(), first.output);
        ASSERT_EQ(second.error, 0) << hktest::hex(first.output);
        ASSERT_EQ(second.output, restore_text(first.output)) << hktest::hex(source);
        if (text_looks_like_escape) {
            ++inexact;
        } else {
            ++exact;
            ASSERT_EQ(second.output, restored) << "source " << hktest::hex(source);
        }
    }
    EXPECT_GT(exact, 100);
    EXPECT_GT(inexact, 50);
}

TEST_F(RoundTrip, TextOfTheEscapeFormIsNotKept) {
    // The source text "IL--41" is ordinary ASCII, written unchanged by the
    // first conversion; restoration cannot tell it from an escape and makes
    // it the byte 41. The escaped 0x80 beside it comes back exactly.
    const std::string source = "IL--41\x80";
    const Outcome first = hktest::convert_with_module(source, BEHAV_ILLEGAL_HEX);
    ASSERT_EQ(first.output, "IL--41IL--80");
    hktest::Pairing back(&utf8_desc, &utf8_desc, BEHAV_ILLEGAL_UNHEX);
    EXPECT_EQ(hktest::run_whole(back.state(), first.output).output, "A\x80");
}

}  // namespace
