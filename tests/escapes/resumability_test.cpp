// The output of a conversion does not depend on how the caller cuts its
// input or output into calls, also with hex escapes written and restored.
// The one exception is intended: a candidate carried from one call into the
// next that fails there is written as text together with the character that
// ended it. The model in escape_model.h knows exactly that case; every
// other split must give the single-call output.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "escapes/escape_model.h"
#include "escapes/escape_support.h"
#include "hkiconv/icv_module.h"

namespace {

using hktest::Outcome;
using hktest::Token;

struct Config {
    const char *name;
    bool big5_source;  // else UTF-8 to UTF-8
    int behavior;
};

// The characters the random inputs are made of, for either source.
struct Alphabet {
    std::vector<Token> ascii;
    std::vector<Token> other;
};

Alphabet alphabet(bool big5_source) {
    Alphabet a;
    for (char c : std::string("IL-N41aFGx0")) a.ascii.push_back({std::string(1, c), std::string(1, c), c});
    if (big5_source) {
        a.other = {{"\xA1\x40", "\xE3\x80\x80", 0},           // ideographic space
                   {"\x88\x62", "\xC3\x8A\xCC\x84", 0},       // written as two code points
                   {"\x80", "IL--80", 0}};                    // illegal, escaped
    } else {
        a.other = {{"\xE3\x80\x80", "\xE3\x80\x80", 0},
                   {"\xC3\x8A", "\xC3\x8A", 0},
                   {"\x80", "IL--80", 0}};
    }
    return a;
}

class Resumability : public ::testing::TestWithParam<Config> {
protected:
    void SetUp() override { alpha_ = alphabet(GetParam().big5_source); }

    Outcome run(std::string_view input, const std::vector<std::size_t> &cuts,
                unsigned int out_room) const {
        const Config &c = GetParam();
        if (c.big5_source) {
            void *h = _icv_open_attr(c.behavior, nullptr);
            const Outcome o = hktest::run_pieces(static_cast<conv_state *>(h), input, cuts, out_room);
            _icv_close(h);
            return o;
        }
        hktest::Pairing p(&utf8_desc, &utf8_desc, c.behavior);
        return hktest::run_pieces(p.state(), input, cuts, out_room);
    }

    // Whole escapes, pieces of escapes and loose characters, so that
    // candidates of every length meet the ends of the pieces.
    std::vector<Token> random_tokens(std::mt19937 &rng) const {
        std::vector<Token> toks;
        const int parts = std::uniform_int_distribution<int>(1, 8)(rng);
        for (int p = 0; p < parts; ++p) {
            const int kind = std::uniform_int_distribution<int>(0, 5)(rng);
            if (kind <= 2) {
                const std::string prefix = kind == 2 ? "NI--" : "IL--";
                const std::string digits = "0123456789abcdefABCDEF";
                std::string esc = prefix;
                esc += digits[std::uniform_int_distribution<std::size_t>(0, digits.size() - 1)(rng)];
                esc += digits[std::uniform_int_distribution<std::size_t>(0, digits.size() - 1)(rng)];
                const std::size_t keep = kind == 1 ? std::uniform_int_distribution<std::size_t>(1, 5)(rng) : 6;
                for (std::size_t k = 0; k < keep; ++k) toks.push_back({std::string(1, esc[k]), std::string(1, esc[k]), esc[k]});
            } else if (kind <= 4) {
                toks.push_back(alpha_.ascii[std::uniform_int_distribution<std::size_t>(0, alpha_.ascii.size() - 1)(rng)]);
            } else {
                toks.push_back(alpha_.other[std::uniform_int_distribution<std::size_t>(0, alpha_.other.size() - 1)(rng)]);
            }
        }
        return toks;
    }

    Alphabet alpha_;
};

// Byte offsets of the cuts, and the token with which each later call begins
// (a cut inside a character lets the character wait for the next call).
struct Split {
    std::vector<std::size_t> cuts;
    std::set<std::size_t> calls_start;
};

Split random_split(const std::vector<Token> &toks, std::mt19937 &rng) {
    std::size_t total = 0;
    for (const Token &t : toks) total += t.bytes.size();
    Split s;
    const int n = std::uniform_int_distribution<int>(1, 5)(rng);
    for (int i = 0; i < n; ++i) s.cuts.push_back(std::uniform_int_distribution<std::size_t>(0, total)(rng));
    std::sort(s.cuts.begin(), s.cuts.end());
    for (std::size_t cut : s.cuts) {
        std::size_t offset = 0;
        for (std::size_t k = 0; k < toks.size(); ++k) {
            if (cut < offset + toks[k].bytes.size()) {
                if (k > 0) s.calls_start.insert(k);
                break;
            }
            offset += toks[k].bytes.size();
        }
    }
    return s;
}

TEST_P(Resumability, AnySplitGivesTheSingleCallOutputSaveTheCarriedCandidateCase) {
    std::mt19937 rng(20261220u + static_cast<unsigned>(GetParam().behavior));
    int exceptions = 0;
    int ordinary = 0;
    for (int round = 0; round < 400; ++round) {
        const std::vector<Token> toks = random_tokens(rng);
        const std::string input = hktest::source_of(toks);
        const Outcome single = run(input, {}, 0);
        ASSERT_EQ(single.error, 0) << hktest::hex(input);
        ASSERT_EQ(single.output, hktest::restore_model(toks, {}, GetParam().behavior).output)
            << "the model disagrees with one call for " << hktest::hex(input);

        for (int s = 0; s < 6; ++s) {
            const Split split = random_split(toks, rng);
            const hktest::ModelResult want = hktest::restore_model(toks, split.calls_start, GetParam().behavior);
            const unsigned int room = s % 2 == 0 ? 0u : std::uniform_int_distribution<unsigned>(1, 7)(rng);
            const Outcome pieces = run(input, split.cuts, room);
            ASSERT_EQ(pieces.error, 0) << hktest::hex(input);
            ASSERT_EQ(pieces.consumed, input.size());
            ASSERT_EQ(pieces.output, want.output) << "input " << hktest::hex(input) << " room " << room;
            if (want.carried_candidate_failed) {
                ++exceptions;
            } else {
                ++ordinary;
                ASSERT_EQ(pieces.output, single.output)
                    << "no carried candidate failed, yet the split changed the output of "
                    << hktest::hex(input);
            }
        }
        // Output in small pieces alone never changes anything.
        const unsigned int room = std::uniform_int_distribution<unsigned>(1, 7)(rng);
        ASSERT_EQ(run(input, {}, room), single) << "room " << room << " input " << hktest::hex(input);
    }
    EXPECT_GT(exceptions, 50) << "the random inputs must reach the carried-candidate case";
    EXPECT_GT(ordinary, 500);
}

TEST_P(Resumability, TheCarriedCandidateCaseDiffersFromOneCall) {
    // "IL-" then "IL--41": nine characters of text, against "IL-" and a
    // restored byte in one call. Likewise "NI" then "L--41" when both
    // restoration bits are set.
    auto ascii_tokens = [](const std::string &s) {
        std::vector<Token> t;
        for (char c : s) t.push_back({std::string(1, c), std::string(1, c), c});
        return t;
    };
    struct Case {
        std::string text;
        std::size_t cut;
        bool needs_ni;
        std::string single, split;
    };
    for (const Case &c : {Case{"IL-IL--41", 3, false, "IL-A", "IL-IL--41"},
                          Case{"NIL--41", 2, true, "NA", "NIL--41"}}) {
        if (c.needs_ni && !(GetParam().behavior & BEHAV_NONID_UNHEX)) continue;
        const auto toks = ascii_tokens(c.text);
        const auto model = hktest::restore_model(toks, {c.cut}, GetParam().behavior);
        EXPECT_TRUE(model.carried_candidate_failed);
        EXPECT_EQ(model.output, c.split);
        EXPECT_EQ(run(c.text, {}, 0).output, c.single);
        EXPECT_EQ(run(c.text, {c.cut}, 0).output, c.split);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Escapes, Resumability,
    ::testing::Values(
        Config{"big5_illegal_unhex", true, BEHAV_ILLEGAL_HEX | BEHAV_ILLEGAL_UNHEX},
        Config{"big5_both_unhex", true, BEHAV_ILLEGAL_HEX | BEHAV_ILLEGAL_UNHEX | BEHAV_NONID_UNHEX},
        Config{"utf8_illegal_unhex", false, BEHAV_ILLEGAL_HEX | BEHAV_ILLEGAL_UNHEX},
        Config{"utf8_both_unhex", false, BEHAV_ILLEGAL_HEX | BEHAV_ILLEGAL_UNHEX | BEHAV_NONID_UNHEX}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

}  // namespace
