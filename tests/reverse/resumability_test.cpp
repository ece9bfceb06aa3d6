// Resumability: text in random pieces, converted into random small output
// room, every E2BIG repeated with more room and every cut character carried
// into the next call, gives byte for byte what one call with ample room
// gives, and stops at the same place with the same error.
#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "lifecycle/chunked_driver.h"
#include "reverse/reverse_support.h"

namespace {

using hktest::ChunkedRun;
using hktest::ChunkPlan;

// Random text of every kind this module meets: ASCII, characters of the
// table (BMP and plane 2), the composed sequences and their parts alone,
// characters without a code, illegal bytes and a form cut at the end.
class TextMaker {
public:
    TextMaker(std::uint32_t seed, bool with_base_letters)
        : rng_(seed), with_base_letters_(with_base_letters) {
        for (const auto &[cp, code] : revtest::expected_reverse()) {
            (void)code;
            if (with_base_letters_ || (cp != 0xCA && cp != 0xEA)) mapped_.push_back(cp);
        }
    }

    std::string make(bool legal_only) {
        std::string s;
        const unsigned tokens = pick(30);
        for (unsigned t = 0; t < tokens; ++t) s += token(legal_only);
        if (!legal_only && pick(4) == 0) s += "\xF0\x9F";  // cut at the end
        return s;
    }

private:
    unsigned pick(unsigned n) { return static_cast<unsigned>(rng_() % n); }

    std::string token(bool legal_only) {
        switch (pick(legal_only ? 8 : 11)) {
            case 0: return std::string(1, static_cast<char>(0x20 + pick(0x5F)));
            case 1: return std::string(1 + pick(6), 'a' + static_cast<char>(pick(26)));
            case 2:
            case 3: return hktest::utf8(mapped_[pick(static_cast<unsigned>(mapped_.size()))]);
            case 4:
                if (!with_base_letters_) return std::string("IL--4") + std::string(1, "1AG"[pick(3)]);
                return revtest::u({pick(2) ? 0xCAu : 0xEAu, pick(2) ? 0x304u : 0x30Cu});
            case 5:
                if (!with_base_letters_) return std::string("NI--C") + std::string(1, "3Az"[pick(3)]);
                return revtest::u({pick(2) ? 0xCAu : 0xEAu});
            case 6: return revtest::u({pick(2) ? 0x304u : 0x30Cu});
            case 7: return revtest::u({0x1F600 + pick(40)});  // no code
            case 8: return "\xC3";                            // lead without continuation
            case 9: return std::string(1, static_cast<char>(0x80 + pick(0x40)));
            default: return "\xE0\x80\xAF";                  // overlong
        }
    }

    std::mt19937 rng_;
    bool with_base_letters_;
    std::vector<std::uint32_t> mapped_;
};

struct Config {
    const char *name;
    int flags;
    bool base_letters;  // whether the text may hold composition candidates
};

class ReverseResumability : public testing::TestWithParam<Config> {};

ChunkedRun run(const Config &c, const std::string &text, const ChunkPlan &plan) {
    revtest::Handle h(c.flags);
    if (!h.ok()) {
        ChunkedRun r;
        r.faults.push_back("open failed");
        return r;
    }
    return hktest::convert_chunked(h.fn(), h.get(), text, plan);
}

TEST_P(ReverseResumability, PiecesAndSmallRoomGiveWhatOneAmpleCallGives) {
    const Config &c = GetParam();
    const std::uint32_t seed = 0x7E7E0000u ^ static_cast<std::uint32_t>(c.flags);
    TextMaker maker(seed, c.base_letters);
    unsigned stopped = 0, e2big = 0, carried = 0;
    constexpr int kSamples = 400;
    for (int i = 0; i < kSamples; ++i) {
        const std::string text = maker.make(i % 3 == 0);
        ChunkPlan plan;
        plan.seed = seed + static_cast<std::uint32_t>(i) * 2654435761u;
        plan.max_input_piece = 1 + static_cast<unsigned>(i % 9);
        plan.max_output_room = 1 + static_cast<unsigned>(i % 7);
        plan.canary = 0xFF;  // never written: not ASCII, no BIG5-HKSCS lead or trail byte
        const ChunkedRun whole = run(c, text, hktest::whole_plan(plan));
        ChunkedRun pieces = run(c, text, plan);
        // The count of characters without a code belongs to each call.
        if (pieces.outcome.result != ICV_ERROR && whole.outcome.result != ICV_ERROR)
            pieces.outcome.result = whole.outcome.result;
        std::string faults;
        for (const auto &f : whole.faults) faults += std::string("\n  whole: ") + f;
        for (const auto &f : pieces.faults) faults += std::string("\n  pieces: ") + f;
        if (!faults.empty() || pieces.outcome != whole.outcome) {
            ADD_FAILURE() << c.name << " sample " << i << " [" << hktest::hex(text)
                          << "]\nin pieces: " << pieces.outcome << "\none call:  " << whole.outcome
                          << faults;
            return;
        }
        stopped += whole.outcome.error != 0 ? 1u : 0u;
        e2big += pieces.e2big_calls;
        carried += pieces.carried;
    }
    EXPECT_GT(e2big, static_cast<unsigned>(kSamples) / 2) << "too few calls ran out of room";
    EXPECT_GT(carried, static_cast<unsigned>(kSamples) / 10) << "too few cut characters carried";
    if (c.flags == 0) {
        EXPECT_GT(stopped, static_cast<unsigned>(kSamples) / 4);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Utf8ToBig5, ReverseResumability,
    testing::Values(
        Config{"stop", 0, true},
        Config{"drop_both", BEHAV_ILLEGAL_DROP | BEHAV_NONID_DROP, true},
        Config{"hex_both", BEHAV_ILLEGAL_HEX | BEHAV_NONID_HEX, true},
        Config{"substitute_and_translit", BEHAV_ILLEGAL_SUBSTITUTE | BEHAV_NONID_TRANSLIT, true},
        Config{"hex_illegal_drop_nonid", BEHAV_ILLEGAL_HEX | BEHAV_NONID_DROP, true},
        // Text that looks like escapes, without restoration: it is text.
        Config{"escape_lookalikes", BEHAV_ILLEGAL_HEX | BEHAV_NONID_HEX, false}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// Raw bytes, most of them of the shapes UTF-8 is made of, so that cut,
// broken, overlong and surrogate forms meet every behaviour and every cut.
TEST(ReverseResumabilityBytes, RandomBytesInPiecesGiveWhatOneCallGives) {
    std::mt19937 rng(0xB17E5u);
    const unsigned char shapes[] = {0x41, 0x0A, 0x00, 0x80, 0xBF, 0xA0, 0x9F, 0x8F, 0x90,
                                    0xC2, 0xC3, 0xCA, 0xCC, 0xE0, 0xE4, 0xED, 0xEF, 0xF0,
                                    0xF4, 0xF5, 0xC0, 0xFF, 0x88, 0x84, 0xAA};
    const int behaviours[] = {0, BEHAV_ILLEGAL_DROP | BEHAV_NONID_DROP,
                              BEHAV_ILLEGAL_HEX | BEHAV_NONID_HEX,
                              BEHAV_ILLEGAL_SUBSTITUTE | BEHAV_NONID_DROP};
    for (int i = 0; i < 600; ++i) {
        std::string text;
        const unsigned n = rng() % 24;
        for (unsigned k = 0; k < n; ++k)
            text += static_cast<char>(rng() % 4 == 0 ? rng() % 256 : shapes[rng() % sizeof shapes]);
        const Config c{"bytes", behaviours[i % 4], true};
        ChunkPlan plan;
        plan.seed = 0x5EED0000u + static_cast<std::uint32_t>(i);
        plan.max_input_piece = 1 + static_cast<unsigned>(i % 5);
        plan.max_output_room = 1 + static_cast<unsigned>(i % 6);
        const ChunkedRun whole = run(c, text, hktest::whole_plan(plan));
        ChunkedRun pieces = run(c, text, plan);
        if (pieces.outcome.result != ICV_ERROR && whole.outcome.result != ICV_ERROR)
            pieces.outcome.result = whole.outcome.result;
        std::string faults;
        for (const auto &f : whole.faults) faults += "\n  whole: " + f;
        for (const auto &f : pieces.faults) faults += "\n  pieces: " + f;
        ASSERT_TRUE(faults.empty() && pieces.outcome == whole.outcome)
            << "sample " << i << " flags 0x" << std::hex << c.flags << " [" << hktest::hex(text)
            << "]\nin pieces: " << pieces.outcome << "\none call:  " << whole.outcome << faults;
    }
}

// Restoration is left out above: a candidate cut by the end of a call is
// written as text together with the character after it when that character
// could start an escape, so "IL--4" | "IL--41" differs from one call (the
// engine chooses output that does not depend on the room of each call).

// A letter waits for its mark, then an escape is restored with one free
// output byte: the waiting letter (two bytes) and the restored byte do not
// fit, nothing is written, and the repeat with room writes both.
TEST(ReverseRestoration, RestoredEscapeAfterAWaitingLetter) {
    revtest::Handle h(BEHAV_NONID_UNHEX);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h.call(revtest::u({0xEA})).consumed, 2u);
    const hktest::Outcome tight = h.call("NI--F0", 1);
    EXPECT_EQ(tight, (hktest::Outcome{"", 0, ICV_ERROR, E2BIG}));
    const hktest::Outcome roomy = h.call("NI--F0", 3);
    EXPECT_EQ(hktest::hex(roomy.output), "88 A7 F0");
    EXPECT_EQ(roomy.consumed, 6u);
    EXPECT_EQ(roomy.error, 0);
}

// Escapes that a conversion from this module wrote (NI-- escapes of UTF-8
// bytes) are text again here unless restoration is asked for, and then give
// back their bytes.
TEST(ReverseRestoration, EscapesGiveBackTheirBytes) {
    EXPECT_EQ(revtest::encode("aNI--E4NI--B8NI--80b"), (hktest::Outcome{"aNI--E4NI--B8NI--80b", 20, 0, 0}));
    EXPECT_EQ(hktest::hex(revtest::encode("aIL--A4IL--40b", BEHAV_ILLEGAL_UNHEX).output),
              "61 A4 40 62");
}

}  // namespace
