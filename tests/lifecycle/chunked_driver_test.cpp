// The chunked driver must notice a converter that breaks the calling
// convention. Each case wraps the real conversion in one deliberate fault
// and checks that the driver reports it, either as a fault line or as an
// outcome that differs from the single ample call.
#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "hkiconv/icv_module.h"
#include "lifecycle/chunked_driver.h"

namespace {

using hktest::ChunkedRun;
using hktest::ChunkPlan;
using hktest::ConvertFn;

unsigned real(void *h, const char **in, unsigned *inleft, char **out, unsigned *outleft) {
    return _icv_iconv(h, in, inleft, out, outleft);
}

// Touches the first byte after the room it was given.
unsigned writes_past_room(void *h, const char **in, unsigned *inleft, char **out, unsigned *outleft) {
    const unsigned r = real(h, in, inleft, out, outleft);
    if (out != nullptr && *out != nullptr) (*out)[*outleft] = 'X';
    return r;
}

// After a successful call, leaves a byte just past what it reports.
unsigned writes_past_count(void *h, const char **in, unsigned *inleft, char **out, unsigned *outleft) {
    const unsigned r = real(h, in, inleft, out, outleft);
    if (r != ICV_ERROR && out != nullptr && *out != nullptr && *outleft > 0) **out = 'X';
    return r;
}

// On E2BIG with room left, leaves a byte that is not the start of the
// character it could not write.
unsigned wrong_residue(void *h, const char **in, unsigned *inleft, char **out, unsigned *outleft) {
    const unsigned r = real(h, in, inleft, out, outleft);
    if (r == ICV_ERROR && errno == E2BIG && *outleft > 0) **out = 'X';
    return r;
}

// On E2BIG, silently takes one more input byte: the byte is lost.
unsigned loses_input_on_e2big(void *h, const char **in, unsigned *inleft, char **out,
                              unsigned *outleft) {
    const unsigned r = real(h, in, inleft, out, outleft);
    if (r == ICV_ERROR && errno == E2BIG && in != nullptr && *in != nullptr && *inleft > 0) {
        ++*in;
        --*inleft;
        errno = E2BIG;
    }
    return r;
}

// Moves the input position without counting it.
unsigned miscounts_input(void *h, const char **in, unsigned *inleft, char **out, unsigned *outleft) {
    const unsigned r = real(h, in, inleft, out, outleft);
    if (r != ICV_ERROR && in != nullptr && *in != nullptr) ++*inleft;
    return r;
}

// Claims E2BIG whenever it has less than 16 bytes of room.
unsigned early_e2big(void *h, const char **in, unsigned *inleft, char **out, unsigned *outleft) {
    if (in != nullptr && *in != nullptr && *inleft > 0 && *outleft < 16) {
        errno = E2BIG;
        return ICV_ERROR;
    }
    return real(h, in, inleft, out, outleft);
}

// Keeps the last two bytes of every call back as if they were cut.
unsigned early_einval(void *h, const char **in, unsigned *inleft, char **out, unsigned *outleft) {
    if (in == nullptr || *in == nullptr || *inleft < 2) return real(h, in, inleft, out, outleft);
    unsigned held = 2;
    *inleft -= held;
    const unsigned r = real(h, in, inleft, out, outleft);
    *inleft += held;
    if (r == ICV_ERROR) return r;
    errno = EINVAL;
    return ICV_ERROR;
}

// Never gets anywhere.
unsigned stuck(void *, const char **, unsigned *, char **, unsigned *) {
    errno = E2BIG;
    return ICV_ERROR;
}

// Writes a byte of every character it cannot finish and counts it as
// written, so it seems to move while it never takes input.
unsigned babbles(void *, const char **in, unsigned *inleft, char **out, unsigned *outleft) {
    if (in != nullptr && *in != nullptr && *inleft > 0 && *outleft > 0) {
        *(*out)++ = 'X';
        --*outleft;
    }
    errno = E2BIG;
    return ICV_ERROR;
}

struct BrokenCase {
    const char *name;
    ConvertFn fn;
    const char *fault;  // expected part of a fault line, or null: the outcome differs
};

const BrokenCase kBroken[] = {
    {"WritesPastRoom", writes_past_room, "wrote past the room"},
    {"WritesPastCount", writes_past_count, "beyond the count it reported"},
    {"WrongResidue", wrong_residue, "a failed call left byte 58"},
    {"LosesInputOnE2big", loses_input_on_e2big, nullptr},
    {"MiscountsInput", miscounts_input, "input position and unread count disagree"},
    {"EarlyE2big", early_e2big, "E2BIG with room for any character left"},
    {"EarlyEinval", early_einval, "EINVAL with enough unread input"},
    {"Stuck", stuck, "without progress"},
    {"Babbles", babbles, "without taking input"},
};

class BrokenConverter : public testing::TestWithParam<BrokenCase> {};

// Ideographs only: every character is two bytes in and three bytes out, so
// small room forces E2BIG often and no legitimate residue can occur.
const std::string kText = [] {
    std::string t;
    for (int i = 0; i < 40; ++i) t += "\xA4\x40\xA4\xA4\xB0\xA1";
    return t;
}();

ChunkedRun drive(ConvertFn fn, const ChunkPlan &plan) {
    void *h = _icv_open();
    EXPECT_NE(h, ICV_NO_HANDLE);
    ChunkedRun r = hktest::convert_chunked(fn, h, kText, plan);
    _icv_close(h);
    return r;
}

ChunkPlan small_plan() {
    ChunkPlan p;
    p.seed = 7;
    p.max_input_piece = 5;
    p.max_output_room = 7;
    p.max_char_input = 2;
    p.max_char_output = 4;
    p.allow_rollback_residue = true;
    return p;
}

TEST(ChunkedDriver, TheRealConversionPassesAndMatchesOneCall) {
    const ChunkedRun chunked = drive(real, small_plan());
    const ChunkedRun whole = drive(real, hktest::whole_plan(small_plan()));
    EXPECT_TRUE(chunked.faults.empty()) << chunked.faults.front();
    EXPECT_TRUE(whole.faults.empty());
    EXPECT_EQ(chunked.outcome, whole.outcome);
    EXPECT_EQ(whole.outcome.output.size(), kText.size() / 2 * 3);
    EXPECT_GT(chunked.calls, 60u) << "the plan should have chopped the work up";
}

TEST_P(BrokenConverter, IsCaught) {
    const BrokenCase &c = GetParam();
    const ChunkedRun chunked = drive(c.fn, small_plan());
    if (c.fault == nullptr) {
        const ChunkedRun whole = drive(real, hktest::whole_plan(small_plan()));
        EXPECT_NE(chunked.outcome, whole.outcome);
        return;
    }
    bool found = false;
    for (const auto &f : chunked.faults) found = found || f.find(c.fault) != std::string::npos;
    std::string all;
    for (const auto &f : chunked.faults) all += "\n  " + f;
    EXPECT_TRUE(found) << "expected a fault containing \"" << c.fault << "\", got:" << all;
}

INSTANTIATE_TEST_SUITE_P(Fault, BrokenConverter, testing::ValuesIn(kBroken),
                         [](const testing::TestParamInfo<BrokenCase> &i) { return std::string(i.param.name); });

}  // namespace
