// hkiconv_stop: what stopped the last hkiconv() call, through the library
// and the module file it loads.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "hkiconv/hkiconv.h"

namespace {

hkiconv_t open_flags(int flags) {
    hkiconv_attr attr = HKICONV_ATTR_INIT;
    attr.flags = flags;
    return hkiconv_open_attr("UTF-8", "BIG5-HKSCS2008", &attr);
}

struct Stopped {
    int error = 0;           // errno of a failed call, 0 on success
    std::size_t consumed = 0;
    int kind = -1;
    std::size_t length = 99;
};

Stopped convert(hkiconv_t cd, std::string_view input, std::size_t room = 65536) {
    std::string out(room, '\0');
    const char *in = input.data();
    std::size_t inleft = input.size();
    char *op = out.data();
    std::size_t outleft = room;
    Stopped s;
    errno = 0;
    if (hkiconv(cd, &in, &inleft, &op, &outleft) == static_cast<std::size_t>(-1)) s.error = errno;
    s.consumed = input.size() - inleft;
    s.kind = hkiconv_stop(cd, &s.length);
    return s;
}

struct Case {
    const char *name;
    std::string input;
    int flags;
    int error;
    std::size_t consumed;
    int kind;
    std::size_t length;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class HostStop : public testing::TestWithParam<Case> {};

TEST_P(HostStop, KindAndLength) {
    const Case &c = GetParam();
    hkiconv_t cd = open_flags(c.flags);
    ASSERT_NE(cd, HKICONV_INVALID) << hkiconv_last_error();
    const Stopped s = convert(cd, c.input);
    EXPECT_EQ(s.error, c.error);
    EXPECT_EQ(s.consumed, c.consumed);
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.length, c.length);
    hkiconv_close(cd);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostStop,
    testing::Values(
        Case{"illegal_byte", "ab\x80" "c", 0, EILSEQ, 2, HKICONV_STOP_ILLEGAL, 1},
        Case{"broken_lead", "ab\xa4\xff", 0, EILSEQ, 2, HKICONV_STOP_ILLEGAL, 2},
        Case{"unmapped_pair", "ab\x81\x40" "c", 0, EILSEQ, 2, HKICONV_STOP_UNMAPPED, 2},
        Case{"lead_at_end", "ab\xa4", 0, EINVAL, 2, HKICONV_STOP_INCOMPLETE, 1},
        Case{"clean", "ab\xa4\x40", 0, 0, 4, HKICONV_STOP_NONE, 0},
        Case{"dropped", "ab\x80\x81\x40", HKICONV_ILLEGAL_DROP, 0, 5, HKICONV_STOP_NONE, 0},
        Case{"long_run_then_unmapped", std::string(5000, 'x') + "\x81\x40", 0, EILSEQ, 5000,
             HKICONV_STOP_UNMAPPED, 2}),
    [](const testing::TestParamInfo<Case> &p) { return std::string(p.param.name); });

TEST(HostStopCalls, ALaterCallReplacesTheRecordAndTheLengthMayBeNull) {
    hkiconv_t cd = open_flags(0);
    ASSERT_NE(cd, HKICONV_INVALID) << hkiconv_last_error();
    EXPECT_EQ(hkiconv_stop(cd, nullptr), HKICONV_STOP_NONE);
    EXPECT_EQ(convert(cd, "\x81\x40").kind, HKICONV_STOP_UNMAPPED);
    EXPECT_EQ(hkiconv_stop(cd, nullptr), HKICONV_STOP_UNMAPPED);
    // Output full: no stop on the input.
    const Stopped full = convert(cd, "\xa4\x40", 2);
    EXPECT_EQ(full.error, E2BIG);
    EXPECT_EQ(full.kind, HKICONV_STOP_NONE);
    EXPECT_EQ(full.length, 0u);
    EXPECT_EQ(convert(cd, "\x80").kind, HKICONV_STOP_ILLEGAL);
    EXPECT_EQ(hkiconv(cd, nullptr, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(hkiconv_stop(cd, nullptr), HKICONV_STOP_NONE);
    hkiconv_close(cd);
}

TEST(HostStopCalls, RefusesBadHandlesAndModulesWithoutTheRequest) {
    std::size_t length = 7;
    for (hkiconv_t bad : {static_cast<hkiconv_t>(nullptr), HKICONV_INVALID}) {
        errno = 0;
        EXPECT_EQ(hkiconv_stop(bad, &length), -1);
        EXPECT_EQ(errno, EBADF);
    }
    EXPECT_EQ(length, 7u);

    hkiconv_attr attr = HKICONV_ATTR_INIT;
    attr.module_dir = HKICONV_OPTIONAL_MODULE_DIR;
    hkiconv_t cd = hkiconv_open_attr("UTF-8", "BASIC", &attr);
    ASSERT_NE(cd, HKICONV_INVALID) << hkiconv_last_error();
    errno = 0;
    EXPECT_EQ(hkiconv_stop(cd, &length), -1);
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_EQ(length, 7u);
    hkiconv_close(cd);
}

}  // namespace
