// Control requests on an open conversion: reading and changing the
// behaviour flags, and the effect of a change on the next conversion call.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "hkiconv/icv_module.h"
#include "support/test_support.h"

namespace {

// Drives the control requests against a live handle: each test gets its own from SetUp, and
// TearDown closes it. Requests go in through _icv_iconvctl, while the flags word is seeded and
// inspected directly in the conv_state behind the handle, so a setter and a getter that were wrong
// in the same way could not hide each other. A table of single requests covers the flag
// arithmetic, and the later tests chain requests and conversions on one handle, where each step
// starts from the flags the previous one left.
class Control : public ::testing::Test {
protected:
    void SetUp() override {
        h_ = _icv_open();
        ASSERT_NE(h_, ICV_NO_HANDLE);
    }
    void TearDown() override { _icv_close(h_); }
    int &behavior() { return static_cast<conv_state *>(h_)->behavior; }
    // Runs a request and returns the argument afterwards.
    int request(int req, int arg, int expected_result = 0) {
        // A sentinel rather than 0, so that a successful request which merely cleared errno would
        // be noticed too.
        errno = 12345;
        EXPECT_EQ(_icv_iconvctl(h_, req, &arg), expected_result) << "request " << req;
        if (expected_result == 0) {
            EXPECT_EQ(errno, 12345) << "success leaves errno alone";
        }
        // The request was given the address of this by-value copy, so the result is whatever the
        // call left there: the answer of a getter, or the unchanged input of a setter.
        return arg;
    }
    void *h_ = nullptr;
};

TEST_F(Control, UnknownRequestsFailWithEnotsupAndTouchNothing) {
    behavior() = 0x1234;
    for (int req : {0, 11, -1, 100, 0x7FFFFFFF, static_cast<int>(0x80000000u)}) {
        int arg = 77;
        errno = 0;
        // Called directly because request() looks at errno only when success is expected.
        EXPECT_EQ(_icv_iconvctl(h_, req, &arg), -1) << req;
        EXPECT_EQ(errno, ENOTSUP) << req;
        EXPECT_EQ(arg, 77) << req;
        EXPECT_EQ(behavior(), 0x1234) << req;
    }
}

// One request with the argument and flags word on both sides of it. Getter rows expect the flags
// unchanged, setter rows expect the argument unchanged. The name also becomes the test's suffix,
// so it must be unique and hold only letters, digits and underscores.
struct Request {
    const char *name;
    int behavior_before;
    int req;
    int arg;
    int arg_after;
    int behavior_after;
};

class Requests : public Control, public ::testing::WithParamInterface<Request> {};

TEST_P(Requests, ActOnTheFlagsWord) {
    const Request &r = GetParam();
    behavior() = r.behavior_before;
    EXPECT_EQ(request(r.req, r.arg), r.arg_after) << r.name;
    EXPECT_EQ(behavior(), r.behavior_after) << r.name;
}

constexpr int kDrop = BEHAV_ILLEGAL_DROP | BEHAV_NONID_DROP;
// As an int this is -1. Starting from it, a clearing request shows exactly which bits it removes.
constexpr int kAll = static_cast<int>(0xFFFFFFFFu);

// Getters start from -9 or another value that differs from the answer, so one that wrote nothing
// would fail. Either drop bit alone reads as 1, yet setting or clearing drop changes both: 0x2
// plus the illegal bit becomes 0x2.
INSTANTIATE_TEST_SUITE_P(
    Each, Requests,
    ::testing::Values(
        Request{"get_behavior", 0x4002, CTL_GET_BEHAVIOR, -9, 0x4002, 0x4002},
        Request{"get_behavior_all_bits", kAll, CTL_GET_BEHAVIOR, 0, kAll, kAll},
        Request{"get_drop_illegal_bit", BEHAV_ILLEGAL_DROP, CTL_GET_DROP, -9, 1, BEHAV_ILLEGAL_DROP},
        Request{"get_drop_nonid_bit", BEHAV_NONID_DROP, CTL_GET_DROP, -9, 1, BEHAV_NONID_DROP},
        Request{"get_drop_none", ~kDrop, CTL_GET_DROP, -9, 0, ~kDrop},
        Request{"get_translit_set", BEHAV_NONID_TRANSLIT | 1, CTL_GET_TRANSLIT, -9, 1,
                BEHAV_NONID_TRANSLIT | 1},
        Request{"get_translit_clear", ~BEHAV_NONID_TRANSLIT, CTL_GET_TRANSLIT, -9, 0,
                ~BEHAV_NONID_TRANSLIT},
        Request{"set_behavior_unvalidated", 0x0200, CTL_SET_BEHAVIOR, kAll, kAll, kAll},
        Request{"set_behavior_zero", kAll, CTL_SET_BEHAVIOR, 0, 0, 0},
        Request{"set_drop_any_nonzero", 0x4003, CTL_SET_DROP, 7, 7, 0x4003 | kDrop},
        Request{"set_drop_negative", 0, CTL_SET_DROP, -1, -1, kDrop},
        Request{"clear_drop_clears_both", BEHAV_ILLEGAL_DROP | 0x2, CTL_SET_DROP, 0, 0, 0x2},
        Request{"clear_drop_keeps_the_rest", kAll, CTL_SET_DROP, 0, 0, ~kDrop},
        Request{"set_translit", 0x0100, CTL_SET_TRANSLIT, 5, 5, 0x0100 | BEHAV_NONID_TRANSLIT},
        Request{"clear_translit", kAll, CTL_SET_TRANSLIT, 0, 0, ~BEHAV_NONID_TRANSLIT},
        Request{"is_trivial", kAll, CTL_IS_TRIVIAL, -9, 0, kAll}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST_F(Control, DropRequestsRoundTrip) {
    behavior() = BEHAV_ILLEGAL_DROP;
    EXPECT_EQ(request(CTL_GET_DROP, 0), 1);
    request(CTL_SET_DROP, 0);
    // Starts from 5 so that the 0 must have been written by the call.
    EXPECT_EQ(request(CTL_GET_DROP, 5), 0);
    EXPECT_EQ(behavior(), 0);
}

TEST_F(Control, TranslitCanBeSetWithoutAPlugin) {
    // No plug-in is loaded from the fixed path on a test machine, or one
    // is: the request does not care either way.
    static_cast<conv_state *>(h_)->translit_fn = nullptr;
    request(CTL_SET_TRANSLIT, 1);
    EXPECT_EQ(request(CTL_GET_TRANSLIT, 0), 1);
    // Exact equality also relies on _icv_open() starting with no flags set.
    EXPECT_EQ(behavior(), BEHAV_NONID_TRANSLIT);
}

TEST_F(Control, ChangeTakesEffectWithTheNextCall) {
    // The literal is split because "\x80b" would be read as one hex escape.
    const std::string input = "a\x80" "b";
    EXPECT_EQ(hktest::convert_once(_icv_iconv, h_, input).error, EILSEQ);
    request(CTL_SET_DROP, 1);
    EXPECT_EQ(hktest::convert_once(_icv_iconv, h_, input).output, "ab");
    // Replaces the whole word, so the drop bits set above are gone and the byte 80 is escaped
    // instead of vanishing.
    request(CTL_SET_BEHAVIOR, BEHAV_ILLEGAL_HEX);
    EXPECT_EQ(hktest::convert_once(_icv_iconv, h_, input).output, "aIL--80b");
    request(CTL_SET_BEHAVIOR, BEHAV_ILLEGAL_HEX | BEHAV_ILLEGAL_UNHEX);
    // The escape IL--41 is restored to the byte 41, "A", while the raw 80 is still written as an
    // escape.
    EXPECT_EQ(hktest::convert_once(_icv_iconv, h_, "IL--41\x80").output, "AIL--80");
}

TEST_F(Control, OpenWithFlagsIsSeenByTheGetter) {
    void *h = _icv_open_attr(0x4002, nullptr);
    ASSERT_NE(h, ICV_NO_HANDLE);
    int arg = 0;
    EXPECT_EQ(_icv_iconvctl(h, CTL_GET_BEHAVIOR, &arg), 0);
    EXPECT_EQ(arg, 0x4002);
    EXPECT_EQ(_icv_iconvctl(h, CTL_GET_TRANSLIT, &arg), 0);
    EXPECT_EQ(arg, 1);
    // TearDown closes only h_, so this second handle is closed here.
    _icv_close(h);
}

using ControlDeathTest = Control;

TEST_F(ControlDeathTest, NullHandleOrArgumentIsAProgrammingError) {
    // The child process re-runs the test binary up to the dying statement instead of continuing
    // from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char *text =
        "assertion \"cd != NULL && arg != NULL\" failed: file \"generic_iconv/iconv_common_impl\", "
        "function \"_icv_iconvctl\"";
    int arg = 0;
    EXPECT_DEATH((void)_icv_iconvctl(h_, CTL_GET_BEHAVIOR, nullptr), text);
    EXPECT_DEATH((void)_icv_iconvctl(nullptr, CTL_GET_BEHAVIOR, &arg), text);
    // Tested before the request number.
    EXPECT_DEATH((void)_icv_iconvctl(nullptr, 99, &arg), text);
}

}  // namespace
