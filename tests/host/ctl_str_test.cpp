// The host library's control and one-shot calls: each against the module's
// own entry point called directly, their effect on a conversion, their
// argument checks, modules that lack them, and the 32-bit limits of a
// one-shot conversion.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hkiconv/hkiconv.h"
#include "support/test_support.h"

namespace {

// Tests run the same bytes or requests by two routes, once through the module's 32-bit entry
// points and once through the host library, and compare what a caller can observe: result, errno,
// counts, output and the argument left behind. Two parameterized suites do this from tables,
// building a fresh handle or buffer for each route. The remaining tests state expected values
// outright, because they cover what the host library adds: handle and pointer checks, name
// handling, fixture modules and counts wider than 32 bits. Many clear errno just before a call, so
// that a value left by an earlier one cannot satisfy the check.
std::string sample() { return hktest::sample_text(); }

// The handle may come back as HKICONV_INVALID, so callers check it before use, and they also own
// it and must close it.
hkiconv_t open_flags(int flags) {
    hkiconv_attr attr = HKICONV_ATTR_INIT;
    attr.flags = flags;
    return hkiconv_open_attr("UTF-8", "BIG5-HKSCS2008", &attr);
}

// Converts input in one call and flushes, with ample room.
std::string convert_all(hkiconv_t cd, const std::string &input, int *error) {
    std::string out(input.size() * 8 + 16, '\0');
    const char *in = input.data();
    std::size_t inleft = input.size();
    char *op = out.data();
    std::size_t outleft = out.size();
    *error = 0;
    // errno is copied at once, before another call can change it. A failure here also skips the
    // flush below, so the error reported is the one that stopped the conversion.
    if (hkiconv(cd, &in, &inleft, &op, &outleft) == static_cast<std::size_t>(-1)) *error = errno;
    if (*error == 0 && hkiconv(cd, nullptr, nullptr, &op, &outleft) == static_cast<std::size_t>(-1))
        *error = errno;
    // The output is cut to the bytes written even after a failure, so a caller can see how far the
    // conversion got: "A", 0x80, "B" with flags 0 yields "A" together with EILSEQ.
    out.resize(static_cast<std::size_t>(op - out.data()));
    return out;
}

// ---------------------------------------------------------------- hkiconv_ctl

struct CtlCase {
    int initial; // behaviour the handle is opened with
    int request;
    // Passed by address to both routes from separate copies, since a request may read it, write it
    // or leave it alone.
    int arg;
};

void PrintTo(const CtlCase &c, std::ostream *os) {
    *os << "flags " << c.initial << " request " << c.request << " arg " << c.arg;
}

class CtlLikeModule : public testing::TestWithParam<CtlCase> {};

// Return value, errno, the argument afterwards and the whole behaviour word
// afterwards are those of the module's own _icv_iconvctl on a handle opened
// with the same flags.
TEST_P(CtlLikeModule, ResultArgumentAndBehaviour) {
    const CtlCase &c = GetParam();
    // The reference run finishes and closes its handle before the host handle is opened, so the
    // two share no conversion state.
    void *direct = _icv_open_attr(c.initial, nullptr);
    ASSERT_NE(direct, ICV_NO_HANDLE);
    int direct_arg = c.arg;
    errno = 0;
    int direct_r = _icv_iconvctl(direct, c.request, &direct_arg);
    // Saved before the behaviour query below, which is another call that could alter errno.
    int direct_errno = errno;
    int direct_behaviour = 0;
    // Reading the whole word back shows side effects of a request on other bits, which the return
    // value and argument alone would not reveal.
    ASSERT_EQ(_icv_iconvctl(direct, CTL_GET_BEHAVIOR, &direct_behaviour), 0);
    _icv_close(direct);

    hkiconv_t cd = open_flags(c.initial);
    ASSERT_NE(cd, HKICONV_INVALID) << hkiconv_last_error();
    int arg = c.arg;
    errno = 0;
    EXPECT_EQ(hkiconv_ctl(cd, c.request, &arg), direct_r);
    EXPECT_EQ(errno, direct_errno);
    EXPECT_EQ(arg, direct_arg);
    int behaviour = 0;
    EXPECT_EQ(hkiconv_ctl(cd, HKICONV_CTL_GET_BEHAVIOR, &behaviour), 0);
    EXPECT_EQ(behaviour, direct_behaviour);
    hkiconv_close(cd);
}

// Getters start from 9 so that a lost write shows: if the module stores 1 and the host does not
// pass it on, 1 is compared with 9. Requests 0, 8 and -1 check that numbers outside the named
// requests get the module's own answer too.
INSTANTIATE_TEST_SUITE_P(
    Requests, CtlLikeModule,
    testing::Values(CtlCase{0x0201, HKICONV_CTL_GET_BEHAVIOR, 0},
                    CtlCase{HKICONV_ILLEGAL_DROP, HKICONV_CTL_GET_DROP, 9},
                    CtlCase{0, HKICONV_CTL_GET_DROP, 9},
                    CtlCase{HKICONV_NONID_TRANSLIT, HKICONV_CTL_GET_TRANSLIT, 9},
                    CtlCase{0x0202, HKICONV_CTL_SET_BEHAVIOR, -1},
                    CtlCase{0x0202, HKICONV_CTL_SET_DROP, 7},
                    CtlCase{0x0902, HKICONV_CTL_SET_DROP, 0},
                    CtlCase{0x0002, HKICONV_CTL_SET_TRANSLIT, 1},
                    CtlCase{0x4002, HKICONV_CTL_SET_TRANSLIT, 0},
                    CtlCase{0x0200, HKICONV_CTL_IS_TRIVIAL, 5},
                    CtlCase{0x0200, 0, 5}, CtlCase{0x0200, 8, 5}, CtlCase{0x0200, -1, 5}));

TEST(Ctl, ChangesTheNextCharactersOfAnOpenConversion) {
    hkiconv_t cd = open_flags(0);
    ASSERT_NE(cd, HKICONV_INVALID) << hkiconv_last_error();
    int error = 0;
    // The literal is split because a hex escape takes in every hex digit that follows, and B is
    // one: "\x80B" would be read as a single, oversized escape.
    EXPECT_EQ(convert_all(cd, "A\x80" "B", &error), "A");
    EXPECT_EQ(error, EILSEQ);
    // With all pointers null this is iconv's reset call, which returns the handle to its initial
    // shift state after the failed conversion so that it can be used again.
    hkiconv(cd, nullptr, nullptr, nullptr, nullptr);

    int arg = HKICONV_ILLEGAL_HEX | HKICONV_ILLEGAL_UNHEX;
    ASSERT_EQ(hkiconv_ctl(cd, HKICONV_CTL_SET_BEHAVIOR, &arg), 0);
    // Both directions of the hex notation are covered: the illegal byte 0x80 comes out as the text
    // IL--80, while the text IL--41 in the input is read as byte 0x41 and comes out as A.
    EXPECT_EQ(hktest::hex(convert_all(cd, "A\x80" "B IL--41", &error)),
              hktest::hex("AIL--80B A"));
    EXPECT_EQ(error, 0);

    arg = 1;
    ASSERT_EQ(hkiconv_ctl(cd, HKICONV_CTL_SET_DROP, &arg), 0);
    // 0x81 and 0x40 must vanish as a pair. Were 0x81 dropped alone, 0x40 would survive as "@" and
    // the result would be "A@B". No IL--80 appears either, so dropping wins over the hex output
    // chosen above.
    EXPECT_EQ(convert_all(cd, "A\x80\x81\x40" "B", &error), "AB");
    EXPECT_EQ(error, 0);
    hkiconv_close(cd);
}

TEST(Ctl, RefusesBadHandlesAndANullArgument) {
    int arg = 77;
    // The cast gives both list elements the same type, without which the braced list could not be
    // deduced.
    for (hkiconv_t bad : {static_cast<hkiconv_t>(nullptr), HKICONV_INVALID}) {
        errno = 0;
        EXPECT_EQ(hkiconv_ctl(bad, HKICONV_CTL_GET_BEHAVIOR, &arg), -1);
        EXPECT_EQ(errno, EBADF);
    }
    // Still 77, so a refused getter did not write through the pointer.
    EXPECT_EQ(arg, 77);
    hkiconv_t cd = open_flags(0);
    ASSERT_NE(cd, HKICONV_INVALID);
    // The module itself would end the process on a null argument.
    for (int request : {HKICONV_CTL_GET_BEHAVIOR, HKICONV_CTL_SET_BEHAVIOR, 99}) {
        errno = 0;
        EXPECT_EQ(hkiconv_ctl(cd, request, nullptr), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    hkiconv_close(cd);
}

// ---------------------------------------------------------------- modules without them

TEST(OptionalEntryPoints, AModuleWithoutThemConvertsButRefusesBothCalls) {
    hkiconv_attr attr = HKICONV_ATTR_INIT;
    // The same attr serves the open call and the one-shot call below, so both look for BASIC in
    // the fixture directory.
    attr.module_dir = HKICONV_OPTIONAL_MODULE_DIR;
    hkiconv_t cd = hkiconv_open_attr("UTF-8", "BASIC", &attr);
    ASSERT_NE(cd, HKICONV_INVALID) << hkiconv_last_error();
    int error = 0;
    EXPECT_EQ(convert_all(cd, "plain", &error), "plain");
    EXPECT_EQ(error, 0);
    int arg = 5;
    for (int request : {HKICONV_CTL_GET_BEHAVIOR, HKICONV_CTL_SET_DROP}) {
        errno = 0;
        EXPECT_EQ(hkiconv_ctl(cd, request, &arg), -1);
        EXPECT_EQ(errno, ENOTSUP);
        EXPECT_EQ(arg, 5);
    }
    hkiconv_close(cd);

    // Known text and counts go in, so that a refusal that had already written or counted something
    // would show in the checks at the end.
    char out[16] = "untouched";
    std::size_t inleft = 5;
    std::size_t outleft = sizeof out;
    errno = 0;
    EXPECT_EQ(hkiconv_str_attr("UTF-8", "BASIC", "plain", &inleft, out, &outleft, &attr),
              static_cast<std::size_t>(-1));
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_NE(std::string(hkiconv_last_error()).find("no one-shot conversion (no _icv_iconvstr)"),
              std::string::npos)
        << hkiconv_last_error();
    // The message names the module's file, source name first and target second, the reverse of the
    // argument order.
    EXPECT_NE(std::string(hkiconv_last_error()).find("BASIC%UTF-8.so"), std::string::npos);
    EXPECT_EQ(inleft, 5u);
    EXPECT_EQ(outleft, sizeof out);
    EXPECT_STREQ(out, "untouched");
}

// ---------------------------------------------------------------- hkiconv_str

struct StrCase {
    const char *what;
    // A std::string rather than a C string, because some inputs contain a NUL that must count
    // towards the length.
    std::string input;
    int flags;
    // Unsigned int because the module takes its counts in that width; host_shot widens it to
    // size_t.
    unsigned int room;
};

// GoogleTest would otherwise print the raw bytes of the struct as the parameter's value.
void PrintTo(const StrCase &c, std::ostream *os) { *os << c.what; }

struct Shot {
    std::string output;
    std::size_t inleft = 0;
    std::size_t outleft = 0;
    std::size_t result = 0;
    // Stays 0 on success, since errno means nothing then and comparing it could fail two equal
    // runs.
    int error = 0;
    bool operator==(const Shot &) const = default;
};

// The result is printed as signed, so a failure reads as -1 and not as a 20-digit number.
std::ostream &operator<<(std::ostream &os, const Shot &s) {
    return os << "{[" << hktest::hex(s.output) << "] inleft=" << s.inleft
              << " outleft=" << s.outleft << " result=" << static_cast<long long>(s.result)
              << " errno=" << s.error << "}";
}

Shot direct_shot(const StrCase &c) {
    // The extra byte keeps the buffer from being empty, so data() points at real storage even for
    // a room of 0.
    std::vector<char> buf(c.room + 1, 'Z');
    auto inleft = static_cast<unsigned int>(c.input.size());
    unsigned int outleft = c.room;
    errno = 0;
    unsigned int r = _icv_iconvstr(c.input.data(), &inleft, buf.data(), &outleft, c.flags);
    Shot s;
    s.error = r == ICV_ERROR ? errno : 0;
    // The module's error value is 32 bits wide and would stay so when widened, never equal to a
    // 64-bit -1. It is translated here so that both routes report failure alike.
    s.result = r == ICV_ERROR ? static_cast<std::size_t>(-1) : r;
    s.inleft = inleft;
    s.outleft = outleft;
    s.output.assign(buf.data(), c.room - outleft);
    return s;
}

Shot host_shot(const char *to, const char *from, const std::string &input, int flags,
               std::size_t room) {
    std::vector<char> buf(room + 1, 'Z');
    Shot s;
    s.inleft = input.size();
    s.outleft = room;
    errno = 0;
    s.result = hkiconv_str(to, from, input.data(), &s.inleft, buf.data(), &s.outleft, flags);
    s.error = s.result == static_cast<std::size_t>(-1) ? errno : 0;
    s.output.assign(buf.data(), room - s.outleft);
    // The byte just past the room was set to Z, so an overrun by even one byte is caught unless
    // that byte happens to be Z.
    EXPECT_EQ(buf[room], 'Z') << "written beyond the room given";
    return s;
}

class StrLikeModule : public testing::TestWithParam<StrCase> {};

TEST_P(StrLikeModule, OutputCountsResultAndErrno) {
    const StrCase &c = GetParam();
    Shot expected = direct_shot(c);
    EXPECT_EQ(host_shot("UTF-8", "BIG5-HKSCS2008", c.input, c.flags, c.room), expected);
}

// Inputs with an embedded NUL pass their length, 3, because the constructor would otherwise stop
// at the NUL. The last two rows sit on either side of a boundary: A takes one byte and the
// composed character four, so a room of 4 is too small and 5 is just enough.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrLikeModule,
    testing::Values(
        StrCase{"sample", sample(), 0, 1 << 17},
        StrCase{"NUL ends the string", std::string("A\0B", 3), 0, 16},
        StrCase{"NUL skipped", std::string("A\0B", 3), HKICONV_NUL_CONTINUE, 16},
        StrCase{"incomplete last character", "A\x81", 0, 16},
        StrCase{"incomplete last character substituted", "A\x81", HKICONV_ILLEGAL_SUBSTITUTE, 16},
        StrCase{"illegal byte", "A\x80" "B", 0, 16},
        StrCase{"illegal byte substituted", "A\x80" "B", HKICONV_ILLEGAL_SUBSTITUTE, 16},
        StrCase{"other bits are ignored", "A\x80" "B", HKICONV_ILLEGAL_HEX | HKICONV_ILLEGAL_DROP, 16},
        StrCase{"empty", "", 0, 16},
        StrCase{"room one byte short", "A\x88\x62", 0, 4},
        StrCase{"composed character fits exactly", "A\x88\x62", 0, 5}));

TEST(Str, NamesAliasesAndModuleDirectory) {
    // 0xA1 0x40 is the ideographic space U+3000, which UTF-8 writes as E3 80 80. Both names are
    // alternative spellings that the library has to resolve.
    Shot s = host_shot("utf8", "big5-hkscs", "\xA1\x40", 0, 16);
    EXPECT_EQ(hktest::hex(s.output), "E3 80 80");
    EXPECT_EQ(s.result, 0u);

    hkiconv_attr attr = HKICONV_ATTR_INIT;
    attr.module_dir = HKICONV_FIXTURE_MODULE_DIR; // holds a link to the real module
    attr.flags = HKICONV_ILLEGAL_SUBSTITUTE;
    char out[16];
    std::size_t inleft = 2;
    std::size_t outleft = sizeof out;
    // The result is 0 although a byte was replaced, so substitutions are not reported in the
    // return value. 0x80 becomes U+FFFD, three bytes, and A adds a fourth.
    EXPECT_EQ(hkiconv_str_attr("UTF-8", "BIG5HKSCS", "\x80" "A", &inleft, out, &outleft, &attr), 0u);
    EXPECT_EQ(hktest::hex(std::string(out, sizeof out - outleft)), "EF BF BD 41");
    EXPECT_EQ(inleft, 0u);

    struct Refused {
        const char *to;
        const char *from;
        int error;
        const char *message_part;
    };
    for (const Refused &r : {Refused{"UTF-16", "BIG5-HKSCS2008", EINVAL, "no conversion from"},
                             Refused{"UTF-8", "../x", EINVAL, "invalid code-set name"},
                             Refused{"UTF-8//IGNORE", "BIG5-HKSCS2008", EINVAL,
                                     "//IGNORE is not available in one-shot conversion"}}) {
        // Both counts are set afresh because calls update them in place; the successful call above
        // left 12 in outleft.
        inleft = 1;
        outleft = sizeof out;
        errno = 0;
        EXPECT_EQ(hkiconv_str(r.to, r.from, "A", &inleft, out, &outleft, 0),
                  static_cast<std::size_t>(-1))
            << r.to;
        EXPECT_EQ(errno, r.error) << r.to;
        EXPECT_NE(std::string(hkiconv_last_error()).find(r.message_part), std::string::npos)
            << hkiconv_last_error();
        EXPECT_EQ(inleft, 1u);
        EXPECT_EQ(outleft, sizeof out);
    }
}

TEST(Str, ArgumentChecks) {
    char out[8];
    std::size_t inleft = 1;
    std::size_t outleft = sizeof out;
    errno = 0;
    // Three calls follow, each with one pointer missing: the input count, the output count, then
    // the output array while outleft still promises 8 bytes.
    EXPECT_EQ(hkiconv_str("UTF-8", "BIG5-HKSCS2008", "A", nullptr, out, &outleft, 0),
              static_cast<std::size_t>(-1));
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(hkiconv_str("UTF-8", "BIG5-HKSCS2008", "A", &inleft, out, nullptr, 0),
              static_cast<std::size_t>(-1));
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(hkiconv_str("UTF-8", "BIG5-HKSCS2008", "A", &inleft, nullptr, &outleft, 0),
              static_cast<std::size_t>(-1));
    EXPECT_EQ(errno, EINVAL);
    // One check after all three calls is enough, because any of them that changed a count would
    // leave it changed.
    EXPECT_EQ(inleft, 1u);
    EXPECT_EQ(outleft, sizeof out);

    // No output array and no room: legal, and the character does not fit.
    outleft = 0;
    errno = 0;
    EXPECT_EQ(hkiconv_str("UTF-8", "BIG5-HKSCS2008", "A", &inleft, nullptr, &outleft, 0),
              static_cast<std::size_t>(-1));
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(inleft, 1u);

    // A null input array is a string with nothing in it.
    outleft = sizeof out;
    EXPECT_EQ(hkiconv_str("UTF-8", "BIG5-HKSCS2008", nullptr, &inleft, out, &outleft, 0), 0u);
    // The count stays at 1 because no input was read, even though the call succeeded.
    EXPECT_EQ(inleft, 1u);
    EXPECT_EQ(outleft, sizeof out);
}

// Counts are the caller's promises: none of these tests has the memory
// they name, and the call must neither touch it nor cut the counts to
// 32 bits.
TEST(Str, InputBeyondThirtyTwoBitsIsRefusedBeforeConverting) {
    const std::size_t four_gib = std::size_t{1} << 32;
    // Cut to 32 bits these would become 0, 1 and 7. The first would then pass for an empty string
    // and the second would convert A, both reporting success instead of EOVERFLOW.
    for (std::size_t given : {four_gib, four_gib + 1, four_gib * 2 + 7}) {
        char out[8] = "xxxxxxx";
        std::size_t inleft = given;
        std::size_t outleft = sizeof out;
        errno = 0;
        EXPECT_EQ(hkiconv_str("UTF-8", "BIG5-HKSCS2008", "AB", &inleft, out, &outleft, 0),
                  static_cast<std::size_t>(-1));
        EXPECT_EQ(errno, EOVERFLOW);
        EXPECT_EQ(inleft, given);
        EXPECT_EQ(outleft, sizeof out);
        EXPECT_STREQ(out, "xxxxxxx");
    }
    // The largest count the module can take is not refused by the limit: a
    // NUL right away ends the string without reading further.
    std::size_t inleft = UINT_MAX;
    char out[8];
    std::size_t outleft = sizeof out;
    // The temporary string lives until the end of the full expression, so its data stays valid for
    // the whole call.
    EXPECT_EQ(hkiconv_str("UTF-8", "BIG5-HKSCS2008", std::string(1, '\0').data(), &inleft, out,
                          &outleft, 0),
              0u);
    // The terminating NUL is not counted as consumed, so the count comes back whole.
    EXPECT_EQ(inleft, std::size_t{UINT_MAX});
}

TEST(Str, RoomBeyondThirtyTwoBitsComesBackReducedByWhatWasWritten) {
    const std::size_t four_gib = std::size_t{1} << 32;
    // The low 32 bits are 0, 3 and 4294967295. A truncated room of 0 or 3 could not hold the four
    // bytes this input produces, so the first two would fail with E2BIG.
    for (std::size_t room : {four_gib, four_gib + 3, four_gib * 3 - 1}) {
        char out[16];
        std::size_t inleft = 3;
        std::size_t outleft = room;
        EXPECT_EQ(hkiconv_str("UTF-8", "BIG5-HKSCS2008", "A\xA1\x40", &inleft, out, &outleft, 0),
                  0u);
        EXPECT_EQ(inleft, 0u);
        // The subtraction must be made on the caller's full count: 4294967296 comes back as
        // 4294967292.
        EXPECT_EQ(outleft, room - 4) << room;
        EXPECT_EQ(std::string(out, 4), "A\xE3\x80\x80");
    }
}

TEST(Str, OutputThatOutgrowsThirtyTwoBitsOfRoomIsOverflowNotFull) {
    hkiconv_attr attr = HKICONV_ATTR_INIT;
    attr.module_dir = HKICONV_OPTIONAL_MODULE_DIR;
    // The fixture's one-shot call always runs out of room.
    const std::size_t four_gib = std::size_t{1} << 32;
    struct Case {
        std::size_t room;
        int error;
    };
    // UINT_MAX and four_gib differ by one and mark the switch. Up to UINT_MAX the module can be
    // told the real room, so running out means E2BIG; beyond that, it filled less than the caller
    // offered, and the error is EOVERFLOW.
    for (const Case &c : {Case{100, E2BIG}, Case{UINT_MAX, E2BIG}, Case{four_gib, EOVERFLOW},
                          Case{four_gib + 100, EOVERFLOW}}) {
        char out[4];
        std::size_t inleft = 3;
        std::size_t outleft = c.room;
        errno = 0;
        EXPECT_EQ(hkiconv_str_attr("UTF-8", "FULL-OUTPUT", "abc", &inleft, out, &outleft, &attr),
                  static_cast<std::size_t>(-1));
        EXPECT_EQ(errno, c.error) << c.room;
        // Both counts must come back as given after either error, so the caller sees no partial
        // progress.
        EXPECT_EQ(outleft, c.room);
        EXPECT_EQ(inleft, 3u);
    }
}

TEST(Str, CallsOnSeveralThreadsAtOnce) {
    const std::string input = sample();
    const Shot expected = direct_shot(StrCase{"sample", input, 0, 1 << 17});
    // Checked before any thread starts, since returning from the test with a joinable thread in
    // the pool would end the process.
    ASSERT_EQ(expected.error, 0);
    // One slot per thread. Each thread writes to its own element, so no lock is needed, and the
    // vector is not resized while they run.
    std::vector<int> mismatches(6, 0);
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < mismatches.size(); ++t) {
        // t is captured by value because the loop changes it while threads run. The rest is
        // captured by reference and outlives the threads, which are joined below.
        pool.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                std::string out(1 << 17, '\0');
                std::size_t inleft = input.size();
                std::size_t outleft = out.size();
                // Odd threads use the alias and even ones the plain name, so name lookups with
                // different spellings overlap as well as conversions.
                std::size_t r = hkiconv_str(t % 2 ? "utf8" : "UTF-8", "BIG5-HKSCS", input.data(),
                                            &inleft, out.data(), &outleft, 0);
                out.resize(out.size() - outleft);
                if (r != 0 || inleft != 0 || out != expected.output) ++mismatches[t];
            }
        });
    }
    for (auto &th : pool) th.join();
    // Results are read after the joins, which make the threads' writes visible here.
    for (std::size_t t = 0; t < mismatches.size(); ++t) EXPECT_EQ(mismatches[t], 0) << t;
}

}  // namespace
