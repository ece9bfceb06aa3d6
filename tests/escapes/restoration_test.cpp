// Escapes in the input turned back into bytes, with the module's pairing:
// whole escapes, candidates that fail, candidates cut off by the end of the
// input and carried to the next call or the flush, and E2BIG on the way.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "escapes/escape_support.h"
#include "hkiconv/icv_module.h"

namespace {

using hktest::Outcome;

constexpr int kIl = BEHAV_ILLEGAL_UNHEX;
constexpr int kNi = BEHAV_NONID_UNHEX;

struct OneCall {
    const char *name;
    int flags;
    std::string input;
    std::string output;
    std::size_t consumed;
    int error;
};

class RestoreInOneCall : public ::testing::TestWithParam<OneCall> {};

TEST_P(RestoreInOneCall, Converts) {
    const OneCall &c = GetParam();
    void *h = _icv_open_attr(c.flags, nullptr);
    ASSERT_NE(h, ICV_NO_HANDLE);
    auto *st = static_cast<conv_state *>(h);
    const Outcome o = hktest::call(st, c.input, 256);
    EXPECT_EQ(o, (Outcome{c.output, c.consumed, c.error ? ICV_ERROR : 0u, c.error})) << c.name;
    EXPECT_EQ(st->hex_buf_len, 0) << "nothing may wait after a call that did not end in a candidate";
    _icv_close(h);
}

INSTANTIATE_TEST_SUITE_P(
    Module, RestoreInOneCall,
    ::testing::Values(
        OneCall{"escape_to_byte", kIl, "IL--41", "A", 6, 0},
        OneCall{"lower_case_digits_raw_byte", kIl, "IL--a1", "\xA1", 6, 0},
        OneCall{"mixed_case_digits", kIl, "IL--aB", "\xAB", 6, 0},
        OneCall{"inside_text", kIl, "xIL--41y", "xAy", 8, 0},
        OneCall{"two_in_a_row", kIl, "IL--41IL--42", "AB", 12, 0},
        OneCall{"prefix_start_inside_failed_candidate", kIl, "IL-IL--41", "IL-A", 9, 0},
        OneCall{"four_prefix_chars_then_escape", kIl, "IL--IL--41", "IL--A", 10, 0},
        OneCall{"ni_is_text_for_illegal_bit", kIl, "NI--41", "NI--41", 6, 0},
        OneCall{"ni_with_its_bit", kIl | kNi, "NI--41", "A", 6, 0},
        OneCall{"il_is_text_for_ni_bit", kNi, "IL--41NI--42", "IL--41B", 12, 0},
        OneCall{"ni_then_il_inside", kIl | kNi, "NIL--41", "NA", 7, 0},
        OneCall{"bad_digit", kIl, "IL--4G", "IL--4G", 6, 0},
        OneCall{"bad_prefix", kIl, "IL-x", "IL-x", 4, 0},
        OneCall{"prefix_is_case_sensitive", kIl, "il--41Il--41", "il--41Il--41", 12, 0},
        OneCall{"no_bits_no_restoration", 0, "IL--41", "IL--41", 6, 0},
        OneCall{"big5_character_ends_candidate", kIl, "IL--\xA1\x40", "IL--\xE3\x80\x80", 6, 0},
        OneCall{"illegal_byte_ends_candidate", kIl, "IL\x80", "IL", 2, EILSEQ},
        OneCall{"illegal_byte_hexed_after_candidate", kIl | BEHAV_ILLEGAL_HEX, "IL\x80",
                "ILIL--80", 3, 0},
        // A2 AF is the fullwidth digit zero: a digit, but not an ASCII one.
        OneCall{"fullwidth_digit_is_no_digit", kIl, "IL--\xA2\xAF" "0",
                "IL--\xEF\xBC\x90" "0", 7, 0}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// Calls on one handle, each with its input and room, and what each gives.
struct Step {
    std::string input;  // "<flush>" for a flush
    unsigned int room;
    std::string output;
    int error;
    int pending_after;  // hex_buf_len after the step
    int consumed = -1;  // input bytes taken, when the step says
};

void run_steps(int flags, const std::vector<Step> &steps) {
    void *h = _icv_open_attr(flags, nullptr);
    ASSERT_NE(h, ICV_NO_HANDLE);
    auto *st = static_cast<conv_state *>(h);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step &s = steps[i];
        const Outcome o = s.input == "<flush>" ? hktest::flush(st, s.room)
                                               : hktest::call(st, s.input, s.room);
        EXPECT_EQ(o.output, s.output) << "step " << i;
        EXPECT_EQ(o.error, s.error) << "step " << i;
        EXPECT_EQ(st->hex_buf_len, s.pending_after) << "step " << i;
        if (s.input != "<flush>" && s.error == 0) {
            EXPECT_EQ(o.consumed, s.input.size()) << "step " << i;
        }
        if (s.consumed >= 0) {
            EXPECT_EQ(o.consumed, static_cast<std::size_t>(s.consumed)) << "step " << i;
        }
        if (s.error == E2BIG && s.input != "<flush>" && s.output.empty()) {
            EXPECT_EQ(o.consumed, 0u) << "step " << i << ": nothing of the input is taken";
        }
    }
    _icv_close(h);
}

TEST(RestoreAcrossCalls, CutOffEscapeCompletedByNextCall) {
    run_steps(kIl, {{"IL--4", 64, "", 0, 5}, {"1", 64, "A", 0, 0}});
}

TEST(RestoreAcrossCalls, EachCharacterInItsOwnCall) {
    run_steps(kIl, {{"I", 8, "", 0, 1},
                    {"L", 8, "", 0, 2},
                    {"-", 8, "", 0, 3},
                    {"-", 8, "", 0, 4},
                    {"f", 8, "", 0, 5},
                    {"f", 8, "\xFF", 0, 0}});
}

TEST(RestoreAcrossCalls, EmptyCallLeavesCandidateWaiting) {
    run_steps(kIl, {{"IL--", 64, "", 0, 4}, {"", 64, "", 0, 4}, {"41", 64, "A", 0, 0}});
}

TEST(RestoreAcrossCalls, FlushWritesCandidateAsText) {
    run_steps(kIl, {{"IL--4", 64, "", 0, 5}, {"<flush>", 64, "IL--4", 0, 0},
                    {"<flush>", 64, "", 0, 0}});
}

TEST(RestoreAcrossCalls, FlushWithoutRoomKeepsCandidate) {
    run_steps(kIl, {{"IL--4", 64, "", 0, 5},
                    {"<flush>", 4, "", E2BIG, 5},
                    {"<flush>", 5, "IL--4", 0, 0}});
}

TEST(RestoreAcrossCalls, ResetWithoutOutputKeepsCandidate) {
    void *h = _icv_open_attr(kIl, nullptr);
    auto *st = static_cast<conv_state *>(h);
    EXPECT_EQ(hktest::call(st, "IL--4", 64).output, "");
    unsigned int left = 0;
    EXPECT_EQ(_icv_iconv(h, nullptr, &left, nullptr, nullptr), 0u);
    EXPECT_EQ(st->hex_buf_len, 5);
    EXPECT_EQ(hktest::call(st, "1", 64).output, "A");
    _icv_close(h);
}

// A candidate carried from an earlier call that fails: its characters are
// text, and so is the character that ended it; neither starts an escape.
TEST(RestoreAcrossCalls, CarriedCandidateThatFailsIsText) {
    run_steps(kIl, {{"IL-", 64, "", 0, 3}, {"IL--41", 64, "IL-IL--41", 0, 0}});
}

TEST(RestoreAcrossCalls, CarriedNiCandidateDoesNotRestartAtItsSecondCharacter) {
    run_steps(kIl | kNi, {{"NI", 64, "", 0, 2}, {"L--41", 64, "NIL--41", 0, 0}});
}

TEST(RestoreAcrossCalls, LaterCharactersOfTheCallStillStartEscapes) {
    // Only the character that ended the carried candidate is taken as text;
    // the scan goes on from the one after it.
    run_steps(kIl, {{"IL", 64, "", 0, 2}, {"xIL--41", 64, "ILxA", 0, 0}});
    run_steps(kIl, {{"I", 64, "", 0, 1}, {"LIL--41", 64, "ILA", 0, 0}});
}

// The character taken as text after a failed carried candidate stays text
// however little room the calls have: it goes out together with the
// waiting characters or not at all.
TEST(RestoreAcrossCalls, TextAfterCarriedCandidateDoesNotDependOnRoom) {
    run_steps(kIl, {{"IL-", 64, "", 0, 3},
                    {"IL--41", 3, "", E2BIG, 3},
                    {"IL--41", 4, "IL-I", E2BIG, 0, 1},
                    {"L--41", 64, "L--41", 0, 0}});
    run_steps(kIl | kNi, {{"N", 64, "", 0, 1},
                          {"IL--41", 1, "", E2BIG, 1},
                          {"IL--41", 2, "NI", E2BIG, 0, 1},
                          {"L--41", 64, "L--41", 0, 0}});
}

TEST(RestoreAcrossCalls, CarriedCandidateEndedByIllegalByte) {
    run_steps(kIl, {{"IL", 64, "", 0, 2}, {"\x80", 64, "IL", EILSEQ, 0}});
}

TEST(RestoreAcrossCalls, NoRoomForCarriedCharactersLosesNothing) {
    run_steps(kIl, {{"IL--4", 64, "", 0, 5}, {"x", 3, "", E2BIG, 5}, {"x", 6, "IL--4x", 0, 0}});
}

TEST(RestoreAcrossCalls, CarriedCharactersFitButNotTheNextCharacter) {
    run_steps(kIl, {{"IL--4", 64, "", 0, 5}, {"x", 5, "IL--4", E2BIG, 0}, {"x", 1, "x", 0, 0}});
}

TEST(RestoreAcrossCalls, RestoredByteNeedsOneFreeByte) {
    run_steps(kIl, {{"IL--41", 1, "A", 0, 0}});
    void *h = _icv_open_attr(kIl, nullptr);
    const Outcome o = hktest::call(static_cast<conv_state *>(h), "IL--41IL--42", 1);
    EXPECT_EQ(o, (Outcome{"A", 6, ICV_ERROR, E2BIG}));
    _icv_close(h);
}

// Restoration switched off while a candidate waits: the waiting characters
// are text and come out before the next call's own input, in order.
TEST(RestorationSwitchedOff, WaitingCharactersComeOutFirst) {
    void *h = _icv_open_attr(kIl, nullptr);
    auto *st = static_cast<conv_state *>(h);
    EXPECT_EQ(hktest::call(st, "IL--4", 64).output, "");
    int off = 0;
    ASSERT_EQ(_icv_iconvctl(h, CTL_SET_BEHAVIOR, &off), 0);
    const Outcome o = hktest::call(st, "1", 64);
    EXPECT_EQ(o, (Outcome{"IL--41", 1, 0u, 0}));
    EXPECT_EQ(st->hex_buf_len, 0);
    EXPECT_EQ(hktest::flush(st, 64).output, "");
    _icv_close(h);
}

TEST(RestorationSwitchedOff, AllOrNothingWhenRoomIsShort) {
    void *h = _icv_open_attr(kIl, nullptr);
    auto *st = static_cast<conv_state *>(h);
    EXPECT_EQ(hktest::call(st, "IL--4", 64).output, "");
    st->behavior = 0;
    Outcome o = hktest::call(st, "1", 4);
    EXPECT_EQ(o, (Outcome{"", 0, ICV_ERROR, E2BIG}));
    EXPECT_EQ(st->hex_buf_len, 5);
    o = hktest::call(st, "1", 5);
    EXPECT_EQ(o, (Outcome{"IL--4", 0, ICV_ERROR, E2BIG}));
    EXPECT_EQ(st->hex_buf_len, 0);
    o = hktest::call(st, "1", 5);
    EXPECT_EQ(o, (Outcome{"1", 1, 0u, 0}));
    _icv_close(h);
}

TEST(RestorationSwitchedOff, EmptyCallAndFlush) {
    void *h = _icv_open_attr(kIl, nullptr);
    auto *st = static_cast<conv_state *>(h);
    EXPECT_EQ(hktest::call(st, "IL--4", 64).output, "");
    st->behavior = 0;
    EXPECT_EQ(hktest::call(st, "", 64), (Outcome{"", 0, 0u, 0}));
    EXPECT_EQ(st->hex_buf_len, 5);
    EXPECT_EQ(hktest::flush(st, 64).output, "IL--4");
    _icv_close(h);
}

TEST(RestorationSwitchedOff, SwitchedOnAgainBeforeTheNextCall) {
    void *h = _icv_open_attr(kIl, nullptr);
    auto *st = static_cast<conv_state *>(h);
    EXPECT_EQ(hktest::call(st, "IL--4", 64).output, "");
    st->behavior = 0;
    st->behavior = kIl;
    EXPECT_EQ(hktest::call(st, "1", 64).output, "A");
    _icv_close(h);
}

}  // namespace
