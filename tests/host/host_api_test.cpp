// The host library through its C API: names and aliases, where modules are
// looked for, refusal of unusable modules, conversion results against the
// module called directly, and handles used on several threads at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hkiconv/hkiconv.h"
#include "support/test_support.h"

namespace {

using hktest::read_file;
std::string sample() { return hktest::sample_text(); }

// When realpath() fails, for instance because the path does not exist, the path comes back as
// given, so a failed comparison still prints something readable.
std::string real(const std::string &path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

// Keeps the module-directory variable out of the way of a test and puts back
// what the environment had.
struct EnvGuard {
    std::string saved;
    // Tells a variable that was set but empty from one that was not set; both leave saved empty,
    // yet the destructor must treat them differently.
    bool had = false;
    EnvGuard() {
        if (const char *v = std::getenv(HKICONV_MODULE_DIR_ENV)) {
            had = true;
            // Copied at once, because the pointer from getenv() need not stay valid after the
            // unsetenv() below.
            saved = v;
        }
        unsetenv(HKICONV_MODULE_DIR_ENV);
    }
    // Runs on any way out of the test, including the early return of a failed ASSERT, so values
    // the test body put in with setenv() do not leak into later tests.
    ~EnvGuard() {
        if (had) setenv(HKICONV_MODULE_DIR_ENV, saved.c_str(), 1);
        else unsetenv(HKICONV_MODULE_DIR_ENV);
    }
};

// One hkiconv() call with the given room, as an Outcome.
hktest::Outcome host_convert(hkiconv_t cd, std::string_view input, std::size_t room) {
    // The extra byte keeps the vector non-empty, so a room of 0 still comes with a real buffer
    // pointer. The call is told about room bytes, not about the spare one.
    std::vector<char> out(room + 1);
    const char *in = input.data();
    std::size_t inleft = input.size();
    char *op = out.data();
    std::size_t outleft = room;
    errno = 0;
    std::size_t r = hkiconv(cd, &in, &inleft, &op, &outleft);
    hktest::Outcome o;
    // The two interfaces mark failure with different types: hkiconv() returns a size_t of -1, the
    // module an unsigned ICV_ERROR. Mapping one to the other lets Outcomes from both sides be
    // compared directly.
    o.result = r == static_cast<std::size_t>(-1) ? ICV_ERROR : static_cast<unsigned int>(r);
    // errno means something only after a failure. Storing 0 on success keeps a leftover value from
    // making two equal outcomes differ.
    o.error = r == static_cast<std::size_t>(-1) ? errno : 0;
    o.output.assign(out.data(), static_cast<std::size_t>(op - out.data()));
    o.consumed = input.size() - inleft;
    // Room given must equal room left plus bytes written. EXPECT is required here, since ASSERT
    // returns without a value and cannot be used in a function that returns an Outcome.
    EXPECT_EQ(outleft, room - o.output.size());
    return o;
}

// The same call made on the module's own entry points.
hktest::Outcome module_convert(int flags, std::string_view input, unsigned int room) {
    // A fresh handle for each call, closed before returning, so no conversion state carries over
    // from one expected result to the next.
    void *h = _icv_open_attr(flags, nullptr);
    EXPECT_NE(h, ICV_NO_HANDLE);
    std::vector<char> out(room + 1);
    const char *in = input.data();
    auto inleft = static_cast<unsigned int>(input.size());
    char *op = out.data();
    // The module counts in unsigned int where the host uses size_t, which is why room has the
    // narrower type in this function.
    unsigned int outleft = room;
    errno = 0;
    hktest::Outcome o;
    o.result = _icv_iconv(h, &in, &inleft, &op, &outleft);
    o.error = o.result == ICV_ERROR ? errno : 0;
    o.output.assign(out.data(), static_cast<std::size_t>(op - out.data()));
    o.consumed = input.size() - inleft;
    _icv_close(h);
    return o;
}

// ---------------------------------------------------------------- names

struct NameCase {
    const char *name;
    const char *canonical; // nullptr: refused with EINVAL
};

class CanonicalName : public testing::TestWithParam<NameCase> {};

TEST_P(CanonicalName, MapsAliasesAndRefusesUnsafeNames) {
    const NameCase &c = GetParam();
    // Starts out as a printable string, so the "accepted as" message below has something valid to
    // show even if the call reports success without writing.
    char buf[80] = "untouched";
    errno = 0;
    int r = hkiconv_canonical_name(c.name, buf, sizeof buf);
    if (c.canonical == nullptr) {
        EXPECT_EQ(r, -1) << "accepted as " << buf;
        EXPECT_EQ(errno, EINVAL);
    } else {
        ASSERT_EQ(r, 0);
        EXPECT_STREQ(buf, c.canonical);
    }
}

// Names are upper-cased even when no alias applies: "other_Set.1" becomes "OTHER_SET.1". The
// //IGNORE suffix is dropped in either case, but alone it leaves an empty name and is refused, as
// is //TRANSLIT. A '%' is refused too; it is the character that separates the two names in a
// module's file name. The run of As consists of accepted letters, so its length is what gets it
// refused, with EINVAL and not ERANGE.
INSTANTIATE_TEST_SUITE_P(
    Names, CanonicalName,
    testing::Values(NameCase{"BIG5-HKSCS2008", "BIG5-HKSCS2008"},
                    NameCase{"big5-hkscs:2008", "BIG5-HKSCS2008"},
                    NameCase{"Big5HKSCS2008", "BIG5-HKSCS2008"},
                    NameCase{"big5-hkscs", "BIG5-HKSCS2008"}, NameCase{"BIG5HKSCS", "BIG5-HKSCS2008"},
                    NameCase{"utf8", "UTF-8"}, NameCase{"Utf-8", "UTF-8"},
                    NameCase{"utf-8//ignore", "UTF-8"}, NameCase{"other_Set.1", "OTHER_SET.1"},
                    NameCase{"../x", nullptr}, NameCase{"A/B", nullptr}, NameCase{"/etc/x", nullptr},
                    NameCase{"", nullptr}, NameCase{"//IGNORE", nullptr},
                    NameCase{"UTF-8//TRANSLIT", nullptr}, NameCase{"UTF 8", nullptr},
                    NameCase{"A%B", nullptr}, NameCase{"UTF-8\n", nullptr},
                    NameCase{"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                             nullptr}));

// The parameterized tests are registered under "Names/CanonicalName", so this plain TEST can share
// the suite name without mixing fixture classes. The alias is valid, but its canonical form
// "BIG5-HKSCS2008" needs 15 bytes with the terminator, hence ERANGE instead of EINVAL.
TEST(CanonicalName, ReportsTooSmallBuffer) {
    char buf[4];
    errno = 0;
    EXPECT_EQ(hkiconv_canonical_name("BIG5HKSCS", buf, sizeof buf), -1);
    EXPECT_EQ(errno, ERANGE);
}

TEST(Open, EveryAliasPairOpensTheSameConversion) {
    const char *froms[] = {"BIG5-HKSCS2008", "BIG5-HKSCS:2008", "BIG5HKSCS2008", "BIG5-HKSCS",
                           "BIG5HKSCS", "big5-hkscs2008", "Big5Hkscs"};
    const char *tos[] = {"UTF-8", "UTF8", "utf-8", "utf8"};
    for (const char *from : froms) {
        for (const char *to : tos) {
            // The target name comes first and the source second, as in iconv_open(). The seven
            // source and four target spellings give 28 opens.
            hkiconv_t cd = hkiconv_open(to, from);
            ASSERT_NE(cd, HKICONV_INVALID) << from << " -> " << to << ": " << hkiconv_last_error();
            // One two-byte character that becomes two code points, U+00CA and U+0304, so four
            // bytes come out. Getting both shows that the HKSCS mapping was reached, not merely
            // that some module opened.
            EXPECT_EQ(hktest::hex(host_convert(cd, "\x88\x62", 16).output), "C3 8A CC 84");
            EXPECT_EQ(hkiconv_close(cd), 0);
        }
    }
}

struct RefusedOpen {
    const char *to;
    const char *from;
    // A substring that must occur in hkiconv_last_error(). Both kinds of refusal set EINVAL, so
    // the text is what tells a malformed name from a missing conversion.
    const char *message_part;
};

class OpenRefused : public testing::TestWithParam<RefusedOpen> {};

TEST_P(OpenRefused, WithEinvalAndAMessage) {
    const RefusedOpen &c = GetParam();
    errno = 0;
    EXPECT_EQ(hkiconv_open(c.to, c.from), HKICONV_INVALID);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_NE(std::string(hkiconv_last_error()).find(c.message_part), std::string::npos)
        << hkiconv_last_error();
}

// The first three pairs are well-formed names without a module; the others fail on the name
// itself. A suffix on the source name is refused even when it is //IGNORE, which SameAsModule
// shows being accepted on the target.
INSTANTIATE_TEST_SUITE_P(
    Names, OpenRefused,
    testing::Values(RefusedOpen{"UTF-16", "BIG5-HKSCS2008", "no conversion from BIG5-HKSCS2008 to UTF-16"},
                    RefusedOpen{"UTF-8", "SHIFT_JIS", "no conversion from SHIFT_JIS to UTF-8"},
                    RefusedOpen{"BIG5-HKSCS2008", "UTF-16", "no conversion from UTF-16 to BIG5-HKSCS2008"},
                    RefusedOpen{"UTF-8", "../x", "invalid code-set name \"../x\""},
                    RefusedOpen{"A/B", "BIG5-HKSCS2008", "invalid code-set name \"A/B\""},
                    RefusedOpen{"UTF-8", "BIG5-HKSCS2008//IGNORE", "invalid code-set name"},
                    RefusedOpen{"UTF-8//BOGUS", "BIG5-HKSCS2008", "invalid code-set name"},
                    RefusedOpen{"UTF-8", "", "invalid code-set name"}));

TEST(Open, NullNamesAreRefused) {
    errno = 0;
    EXPECT_EQ(hkiconv_open(nullptr, "BIG5HKSCS"), HKICONV_INVALID);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(hkiconv_open("UTF-8", nullptr), HKICONV_INVALID);
    EXPECT_EQ(errno, EINVAL);
}

// A module file reachable through ".." from the module directory must stay
// out of reach, even though the file is really there.
TEST(Open, PathLikeNameCannotReachAModuleOutsideTheDirectory) {
    // Must be a writable array: mkdtemp() replaces the Xs in place with the name it created.
    char tmpl[] = "/tmp/hkiconv-host-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    std::string inner = root + "/modules";
    ASSERT_EQ(mkdir(inner.c_str(), 0755), 0);
    // Module files are named source%target.so. Pasting "../X" into that pattern under inner would
    // lead to exactly this link, so a refusal cannot be put down to a missing file.
    std::string outside = root + "/X%UTF-8.so";
    ASSERT_EQ(symlink(HKICONV_MODULE_PATH, outside.c_str()), 0);
    hkiconv_attr attr = HKICONV_ATTR_INIT;
    attr.module_dir = inner.c_str();
    errno = 0;
    EXPECT_EQ(hkiconv_open_attr("UTF-8", "../X", &attr), HKICONV_INVALID);
    EXPECT_EQ(errno, EINVAL);
    // The same file named properly from its own directory does open.
    attr.module_dir = root.c_str();
    hkiconv_t cd = hkiconv_open_attr("UTF-8", "X", &attr);
    // EXPECT instead of ASSERT, so that a failure still reaches the cleanup below. The successful
    // open also proves the link good, which leaves the name as the reason for the refusal above.
    EXPECT_NE(cd, HKICONV_INVALID) << hkiconv_last_error();
    if (cd != HKICONV_INVALID) hkiconv_close(cd);
    // rmdir() removes only empty directories, so the link and the inner directory have to go
    // before root.
    unlink(outside.c_str());
    rmdir(inner.c_str());
    rmdir(root.c_str());
}

// A module directory named relative to the current one is resolved afresh
// at each open: after the process changes its directory, the same name
// leads to the module that is there now.
TEST(Open, RelativeModuleDirFollowsTheCurrentDirectory) {
    char tmpl[] = "/tmp/hkiconv-host-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    const std::string a = root + "/a", b = root + "/b";
    ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(b.c_str(), 0755), 0);
    ASSERT_EQ(symlink(HKICONV_MODULE_PATH, (a + "/X%UTF-8.so").c_str()), 0);
    // Both links carry the same file name but lead to different modules, so the converted bytes
    // reveal which directory was used.
    ASSERT_EQ(symlink(HKICONV_OPTIONAL_MODULE_DIR "/BASIC%UTF-8.so", (b + "/X%UTF-8.so").c_str()), 0);
    // The current directory belongs to the whole process, so it is saved here and put back before
    // the directories are removed.
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);

    hkiconv_attr attr = HKICONV_ATTR_INIT;
    attr.module_dir = ".";
    // Changes directory, then opens with the same attr, whose module_dir stays "." throughout. A
    // failed open yields an empty string instead of ending the test, so the caller still gets to
    // restore the directory.
    const auto convert = [&attr](const std::string &dir) {
        EXPECT_EQ(chdir(dir.c_str()), 0);
        hkiconv_t cd = hkiconv_open_attr("UTF-8", "X", &attr);
        EXPECT_NE(cd, HKICONV_INVALID) << dir << ": " << hkiconv_last_error();
        if (cd == HKICONV_INVALID) return std::string();
        char in[] = "\xad\xbb";
        char out[16];
        // The input pointer is a plain char * here and a const char * in host_convert(), so
        // hkiconv() has to accept the address of either.
        char *ip = in, *op = out;
        std::size_t il = 2, ol = sizeof out;
        EXPECT_NE(hkiconv(cd, &ip, &il, &op, &ol), static_cast<std::size_t>(-1)) << dir;
        hkiconv_close(cd);
        return std::string(out, op);
    };
    const std::string in_a = convert(a);
    const std::string in_b = convert(b);
    // Going back to the first directory checks that the open in b has not replaced what "." means
    // there.
    const std::string in_a_again = convert(a);
    EXPECT_EQ(chdir(cwd), 0);
    EXPECT_EQ(hktest::hex(in_a), hktest::hex("\xe9\xa6\x99"));  // the BIG5-HKSCS module
    EXPECT_EQ(hktest::hex(in_b), hktest::hex("\xad\xbb"));      // the copying fixture
    EXPECT_EQ(hktest::hex(in_a_again), hktest::hex(in_a));
    unlink((a + "/X%UTF-8.so").c_str());
    unlink((b + "/X%UTF-8.so").c_str());
    rmdir(a.c_str());
    rmdir(b.c_str());
    rmdir(root.c_str());
}

// ---------------------------------------------------------------- module directory

TEST(ModuleDir, DefaultIsTheBuildTreeWhenRunUninstalled) {
    EnvGuard env;
    // Both sides are resolved first, since the same directory may be spelled through links or ".."
    // in one and not in the other.
    EXPECT_EQ(real(hkiconv_module_dir()), real(HKICONV_MODULE_DIR));
    hkiconv_t cd = hkiconv_open("UTF-8", "BIG5-HKSCS2008");
    ASSERT_NE(cd, HKICONV_INVALID) << hkiconv_last_error();
    hkiconv_close(cd);
}

TEST(ModuleDir, EnvironmentVariableOverridesTheDefault) {
    EnvGuard env;
    setenv(HKICONV_MODULE_DIR_ENV, HKICONV_FIXTURE_MODULE_DIR, 1);
    EXPECT_STREQ(hkiconv_module_dir(), HKICONV_FIXTURE_MODULE_DIR);
    errno = 0;
    // ELIBBAD shows that the file was found and rejected, so the fixture directory really was
    // searched; a conversion with no module would give EINVAL.
    EXPECT_EQ(hkiconv_open("UTF-8", "WRONG-VERSION"), HKICONV_INVALID);
    EXPECT_EQ(errno, ELIBBAD);

    // Changing the variable again within one process checks that its value is not fixed by the
    // first use. The real module exists in the default directory, so EINVAL also shows there is no
    // falling back to it.
    setenv(HKICONV_MODULE_DIR_ENV, "/nonexistent-hkiconv-dir", 1);
    errno = 0;
    EXPECT_EQ(hkiconv_open("UTF-8", "BIG5-HKSCS2008"), HKICONV_INVALID);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_NE(std::string(hkiconv_last_error()).find("/nonexistent-hkiconv-dir/"),
              std::string::npos)
        << hkiconv_last_error();
}

TEST(ModuleDir, ArgumentOverridesTheEnvironment) {
    EnvGuard env;
    setenv(HKICONV_MODULE_DIR_ENV, "/nonexistent-hkiconv-dir", 1);
    hkiconv_attr attr = HKICONV_ATTR_INIT;
    attr.module_dir = HKICONV_FIXTURE_MODULE_DIR;
    // The fixture directory holds a link to the real module.
    hkiconv_t cd = hkiconv_open_attr("UTF-8", "BIG5HKSCS", &attr);
    ASSERT_NE(cd, HKICONV_INVALID) << hkiconv_last_error();
    EXPECT_EQ(hktest::hex(host_convert(cd, "\xA1\x40", 16).output), "E3 80 80");
    hkiconv_close(cd);
}

// ---------------------------------------------------------------- unusable modules

struct Unusable {
    const char *from;
    const char *message_part;
};

class UnusableModule : public testing::TestWithParam<Unusable> {};

TEST_P(UnusableModule, IsRefusedWithElibbadNamingTheFault) {
    const Unusable &c = GetParam();
    hkiconv_attr attr = HKICONV_ATTR_INIT;
    attr.module_dir = HKICONV_FIXTURE_MODULE_DIR;
    for (int attempt = 0; attempt < 2; ++attempt) { // a refusal is not cached as a success
        errno = 0;
        EXPECT_EQ(hkiconv_open_attr("UTF-8", c.from, &attr), HKICONV_INVALID);
        EXPECT_EQ(errno, ELIBBAD);
        std::string message = hkiconv_last_error();
        EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
        // The message must also name the file at fault, for example "WRONG-VERSION%UTF-8.so".
        EXPECT_NE(message.find(std::string(c.from) + "%UTF-8.so"), std::string::npos) << message;
    }
    // Other conversions are not disturbed by the refusal.
    hkiconv_t cd = hkiconv_open_attr("UTF-8", "BIG5-HKSCS2008", &attr);
    ASSERT_NE(cd, HKICONV_INVALID) << hkiconv_last_error();
    hkiconv_close(cd);
}

// Three different stages of failure: a module whose version value is not accepted, one that lacks
// a required function, and a file the loader cannot load at all.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, UnusableModule,
    testing::Values(Unusable{"WRONG-VERSION", "_lib_version is 2"},
                    Unusable{"NO-ICONV", "entry point _icv_iconv is missing"},
                    Unusable{"NOT-ELF", "cannot be loaded"}));

TEST(LastError, IsKeptPerThread) {
    hkiconv_attr attr = HKICONV_ATTR_INIT;
    attr.module_dir = HKICONV_FIXTURE_MODULE_DIR;
    EXPECT_EQ(hkiconv_open_attr("UTF-8", "NO-ICONV", &attr), HKICONV_INVALID);
    std::string other;
    // This thread fails after the main thread did, and with a different message. If the two shared
    // one buffer, the main thread's text would be overwritten by the time it is read after join().
    std::thread t([&] {
        EXPECT_EQ(hkiconv_open("UTF-8", "../x"), HKICONV_INVALID);
        other = hkiconv_last_error();
    });
    t.join();
    EXPECT_NE(other.find("invalid code-set name"), std::string::npos) << other;
    EXPECT_NE(std::string(hkiconv_last_error()).find("_icv_iconv"), std::string::npos)
        << hkiconv_last_error();
}

TEST(List, ShowsTheModulesOfADirectoryInNameOrder) {
    std::vector<std::string> seen;
    int n = hkiconv_list(
        HKICONV_FIXTURE_MODULE_DIR,
        [](const char *from, const char *to, void *arg) {
            static_cast<std::vector<std::string> *>(arg)->push_back(std::string(from) + ">" + to);
        },
        &seen);
    // Modules that cannot be opened are listed too, so listing does not depend on a module being
    // usable.
    std::vector<std::string> expected = {"BIG5-HKSCS2008>UTF-8", "NO-ICONV>UTF-8",
                                         "NOT-ELF>UTF-8", "WRONG-VERSION>UTF-8"};
    EXPECT_EQ(n, 4);
    EXPECT_EQ(seen, expected);
    errno = 0;
    // A missing directory is reported as ENOENT here, whereas hkiconv_open() reports EINVAL for
    // it.
    EXPECT_EQ(hkiconv_list("/nonexistent-hkiconv-dir", nullptr, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
}

// ---------------------------------------------------------------- conversion

TEST(Handle, NullAndInvalidHandlesAreEbadf) {
    const char *in = "A";
    std::size_t inleft = 1;
    char out[4];
    char *op = out;
    std::size_t outleft = sizeof out;
    // The cast gives both list elements the type hkiconv_t, without which the list's type could
    // not be deduced. The pointers and counts are not reset between rounds, since a refused call
    // must leave them alone.
    for (hkiconv_t cd : {static_cast<hkiconv_t>(nullptr), HKICONV_INVALID}) {
        errno = 0;
        EXPECT_EQ(hkiconv(cd, &in, &inleft, &op, &outleft), static_cast<std::size_t>(-1));
        EXPECT_EQ(errno, EBADF);
        errno = 0;
        EXPECT_EQ(hkiconv_close(cd), -1);
        EXPECT_EQ(errno, EBADF);
    }
    EXPECT_EQ(inleft, 1u);
    EXPECT_EQ(outleft, sizeof out);
}

struct ConvCase {
    const char *what;
    std::string input;
    const char *tocode;
    // Flags handed to the host. A //IGNORE in tocode adds to them, so this can be 0 while
    // module_flags is not.
    int attr_flags;
    int module_flags; // what the module must have been opened with
    unsigned int room;
};

// GoogleTest finds this by its name and argument type and prints the label; otherwise it would
// dump the bytes of the struct.
void PrintTo(const ConvCase &c, std::ostream *os) { *os << c.what; }

class SameAsModule : public testing::TestWithParam<ConvCase> {};

TEST_P(SameAsModule, PositionsErrnoAndResult) {
    const ConvCase &c = GetParam();
    hkiconv_attr attr = HKICONV_ATTR_INIT;
    attr.flags = c.attr_flags;
    hkiconv_t cd = hkiconv_open_attr(c.tocode, "BIG5-HKSCS2008", &attr);
    ASSERT_NE(cd, HKICONV_INVALID) << hkiconv_last_error();
    // The expected outcome comes from the module itself, not from fixed bytes, so the comparison
    // covers the host's handling of counts, errno and flags and stays valid if the mapping
    // changes.
    hktest::Outcome expected = module_convert(c.module_flags, c.input, c.room);
    EXPECT_EQ(host_convert(cd, c.input, c.room), expected) << c.what;
    hkiconv_close(cd);
}

// Literals such as "\x80" "A" are split because a hex escape swallows every hex digit that
// follows, so "\x80A" would be read as one number. In the last case the module gets both behaviour
// bits, which means the host passes them on together and leaves the precedence to the module.
INSTANTIATE_TEST_SUITE_P(
    Cases, SameAsModule,
    testing::Values(
        ConvCase{"sample", sample(), "UTF-8", 0, 0, 1 << 16},
        ConvCase{"illegal byte stops", "\xA1\x40\x80" "A", "UTF-8", 0, 0, 64},
        ConvCase{"unmapped pair stops", "A\x81\x40", "UTF-8", 0, 0, 64},
        ConvCase{"incomplete at end", "A\xA1", "UTF-8", 0, 0, 64},
        ConvCase{"output too small", "\x88\xA3\x88\xA3", "UTF-8", 0, 0, 6},
        ConvCase{"no room", "A", "UTF-8", 0, 0, 0},
        ConvCase{"no input", "", "UTF-8", 0, 0, 8},
        ConvCase{"//IGNORE drops", "A\x80\x81\x40" "B", "UTF-8//IGNORE", 0, BEHAV_ILLEGAL_DROP, 64},
        ConvCase{"substitute flag", "A\x80\x81\x40" "B", "UTF-8", HKICONV_ILLEGAL_SUBSTITUTE,
                 BEHAV_ILLEGAL_SUBSTITUTE, 64},
        ConvCase{"hex flag", "A\x80" "B", "UTF8", HKICONV_ILLEGAL_HEX, BEHAV_ILLEGAL_HEX, 64},
        ConvCase{"drop wins over substitute", "\x80", "UTF-8//IGNORE", HKICONV_ILLEGAL_SUBSTITUTE,
                 BEHAV_ILLEGAL_DROP | BEHAV_ILLEGAL_SUBSTITUTE, 64}));

// Room counts past 32 bits are the caller's promise, not memory the call
// touches: a small input writes a few bytes, and the count must come back
// reduced by exactly those, neither cut to 32 bits nor refused.
TEST(Counts, RoomBeyondThirtyTwoBits) {
    hkiconv_t cd = hkiconv_open("UTF-8", "BIG5-HKSCS2008");
    ASSERT_NE(cd, HKICONV_INVALID);
    // The shift needs a size_t wider than 32 bits.
    const std::size_t four_gib = std::size_t{1} << 32;
    // Cut to 32 bits these would be 0, 3 and 4294967295. The input produces 4 bytes, one for "A"
    // and three for \xA1\x40, so the first two would fail for lack of room if the count were
    // truncated.
    for (std::size_t room : {four_gib, four_gib + 3, four_gib * 3 - 1}) {
        char out[64];
        const char *in = "A\xA1\x40";
        std::size_t inleft = 3;
        char *op = out;
        std::size_t outleft = room;
        EXPECT_EQ(hkiconv(cd, &in, &inleft, &op, &outleft), 0u) << room;
        EXPECT_EQ(inleft, 0u);
        EXPECT_EQ(std::string(out, static_cast<std::size_t>(op - out)), "A\xE3\x80\x80");
        EXPECT_EQ(outleft, room - 4) << room;
        // A flush with the same promise leaves the count as it was.
        op = out;
        outleft = room;
        EXPECT_EQ(hkiconv(cd, nullptr, nullptr, &op, &outleft), 0u);
        EXPECT_EQ(outleft, room);
    }
    hkiconv_close(cd);
}

TEST(Flush, WithAndWithoutOutputBuffer) {
    hkiconv_t cd = hkiconv_open("UTF-8", "BIG5-HKSCS2008");
    ASSERT_NE(cd, HKICONV_INVALID);
    char out[8];
    char *op = out;
    std::size_t outleft = sizeof out;
    // A leftover errno must not turn a successful flush into a reported failure.
    errno = EINTR;
    EXPECT_EQ(hkiconv(cd, nullptr, nullptr, &op, &outleft), 0u);
    EXPECT_EQ(outleft, sizeof out);
    // A pointer to a null pointer asks for a flush just as a null argument does.
    const char *none = nullptr;
    std::size_t zero = 0;
    EXPECT_EQ(hkiconv(cd, &none, &zero, nullptr, nullptr), 0u);
    // After a refused character and a reset the handle converts afresh.
    EXPECT_EQ(host_convert(cd, "\x80", 8).error, EILSEQ);
    EXPECT_EQ(hkiconv(cd, nullptr, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(host_convert(cd, "AB", 8).output, "AB");
    hkiconv_close(cd);
}

// A stream fed in small pieces, as a program reading a pipe would: carries
// the start of a cut character over, drains a full output buffer.
std::string stream_convert(hkiconv_t cd, const std::string &input, std::size_t in_piece,
                           std::size_t out_room) {
    std::string result;
    // Bytes fed but not yet consumed. With in_piece 3 and input A1 40 A1 40, the first pass
    // converts one pair and keeps A1; the second appends 40 and completes it.
    std::string pending;
    std::vector<char> out(out_room);
    for (std::size_t pos = 0; pos < input.size() || !pending.empty();) {
        std::size_t take = std::min(in_piece, input.size() - pos);
        pending.append(input, pos, take);
        pos += take;
        // Points into pending, so pending must not be changed until the inner loop is done;
        // append() and erase() may move its bytes.
        const char *in = pending.data();
        std::size_t inleft = pending.size();
        for (;;) {
            char *op = out.data();
            std::size_t outleft = out.size();
            std::size_t r = hkiconv(cd, &in, &inleft, &op, &outleft);
            // Saved right after the call, because the append below may allocate memory and disturb
            // errno.
            int error = errno;
            result.append(out.data(), static_cast<std::size_t>(op - out.data()));
            if (r != static_cast<std::size_t>(-1)) break;
            // The next round offers the emptied buffer again while in and inleft carry on from
            // where the call stopped. out_room must hold the longest result of a single character,
            // such as the 4 bytes for \x88\x62, or this would repeat without progress.
            if (error == E2BIG) continue;
            // A cut character is expected while more input is to come. Once the input has run out
            // it is a real error and falls through to the failure below.
            if (error == EINVAL && pos < input.size()) break;
            ADD_FAILURE() << "errno " << error << " at " << pos;
            return result;
        }
        // pending.size() - inleft is the number of bytes consumed, so what remains is the cut
        // character.
        pending.erase(0, pending.size() - inleft);
        // With nothing more to feed, another round could not complete a leftover, so the loop ends
        // here.
        if (take == 0) break;
    }
    char *op = out.data();
    std::size_t outleft = out.size();
    EXPECT_EQ(hkiconv(cd, nullptr, nullptr, &op, &outleft), 0u);
    result.append(out.data(), static_cast<std::size_t>(op - out.data()));
    return result;
}

TEST(Threads, IndependentHandlesConvertAtOnceWithIdenticalResults) {
    std::string input;
    for (int i = 0; i < 40; ++i) input += sample();
    // Converted in one call by the module alone, as the reference for the threads. The room of 4
    // MiB has to take the entire output, or the reference itself would be cut short.
    const std::string expected = module_convert(0, input, 1u << 22).output;
    ASSERT_FALSE(expected.empty());

    constexpr int threads = 8;
    // The count must match the number of threads that arrive, or none of them would be released.
    std::latch start(threads);
    // Sized before the threads start and not resized afterwards, so each thread can write its own
    // element without a lock.
    std::vector<std::string> results(threads);
    std::atomic<int> failed_opens{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop goes on changing it; the other captures are
        // references that stay valid until the join below. Thread 0 uses pieces of 3 bytes with 5
        // bytes of room, thread 7 pieces of 17 with 12.
        pool.emplace_back([&, t] {
            start.arrive_and_wait(); // the first opens race for the module registry
            hkiconv_t cd = hkiconv_open(t % 2 ? "utf8" : "UTF-8", "BIG5-HKSCS");
            if (cd == HKICONV_INVALID) {
                // The early return leaves this thread's result empty, which also fails the final
                // comparison, as expected is known not to be empty.
                ++failed_opens;
                return;
            }
            // Different piece sizes on each thread, every one odd so that
            // characters are cut.
            results[static_cast<std::size_t>(t)] =
                stream_convert(cd, input, 3 + 2 * static_cast<std::size_t>(t), 5 + static_cast<std::size_t>(t));
            hkiconv_close(cd);
            for (int i = 0; i < 50; ++i) { // open and close while others convert
                hkiconv_t extra = hkiconv_open("UTF-8", "BIG5HKSCS2008");
                if (extra == HKICONV_INVALID) ++failed_opens;
                else hkiconv_close(extra);
            }
        });
    }
    // The results may be read only after the joins, which make the threads' writes visible here.
    for (auto &th : pool) th.join();
    EXPECT_EQ(failed_opens.load(), 0);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both long strings; the thread
    // number is reported instead.
    for (int t = 0; t < threads; ++t)
        EXPECT_TRUE(results[static_cast<std::size_t>(t)] == expected) << "thread " << t;
}

}  // namespace
