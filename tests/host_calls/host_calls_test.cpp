// How programs call the host library: iconv-style code in C and C++ with a
// plain char * input, the const spelling for C++, and the module directory
// taken from the environment only where that is safe.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hkiconv/hkiconv.h"
#include "iconv_style.h"
#include "support/test_support.h"

namespace {

const std::string kInput = "a\xA4\x40" "b";
const std::string kUtf8 = "a\xE4\xB8\x80" "b";

TEST(IconvStyle, CCodeWithAPlainCharPointer) {
    std::string in = kInput;
    char out[32];
    std::size_t outlen = sizeof out;
    ASSERT_EQ(convert_iconv_style(HKICONV_MODULE_DIR, in.data(), in.size(), out, &outlen), 0);
    EXPECT_EQ(std::string(out, outlen), kUtf8);
}

// Both spellings of the input pointer in C++, and every way of writing the
// flush's null input; none of them may be ambiguous.
TEST(IconvStyle, CxxCodeWithEitherPointer) {
    hkiconv_attr attr = HKICONV_ATTR_INIT;
    attr.module_dir = HKICONV_MODULE_DIR;
    hkiconv_t cd = hkiconv_open_attr("UTF-8", "BIG5-HKSCS2008", &attr);
    ASSERT_NE(cd, HKICONV_INVALID) << hkiconv_last_error();

    std::string in = kInput;
    char out[64];
    char *op = out;
    std::size_t ol = sizeof out;
    char *plain = in.data();
    std::size_t il = in.size();
    EXPECT_EQ(hkiconv(cd, &plain, &il, &op, &ol), 0u);
    EXPECT_EQ(plain, in.data() + in.size());

    const char *constant = kInput.data();
    il = kInput.size();
    EXPECT_EQ(hkiconv(cd, &constant, &il, &op, &ol), 0u);
    EXPECT_EQ(constant, kInput.data() + kInput.size());

    EXPECT_EQ(hkiconv(cd, nullptr, nullptr, &op, &ol), 0u);
    EXPECT_EQ(hkiconv(cd, NULL, NULL, &op, &ol), 0u);
    EXPECT_EQ(hkiconv(cd, 0, 0, &op, &ol), 0u);
    EXPECT_EQ(std::string(out, sizeof out - ol), kUtf8 + kUtf8);
    hkiconv_close(cd);

    // The iconv-style declaration is the exported one.
    size_t (*fn)(hkiconv_t, char **, size_t *, char **, size_t *) = hkiconv;
    EXPECT_NE(fn, nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// The module directory from the environment

// secure_getenv as the library sees it in this process: the C library's,
// unless a test makes it answer as in a privileged process, where it gives
// nothing. Defined here, it takes the place of the C library's for the
// host library too.
namespace {
bool g_privileged = false;
int g_secure_lookups = 0;
}  // namespace

extern "C" __attribute__((visibility("default"))) char *secure_getenv(const char *name) noexcept {
    using fn = char *(*)(const char *);
    static const fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "secure_getenv"));
    if (std::strcmp(name, HKICONV_MODULE_DIR_ENV) == 0) {
        ++g_secure_lookups;
        if (g_privileged) return nullptr;
    }
    return real != nullptr ? real(name) : nullptr;
}

namespace {

class ModuleDirEnvironment : public ::testing::Test {
protected:
    void SetUp() override {
        const char *old = std::getenv(HKICONV_MODULE_DIR_ENV);
        had_ = old != nullptr;
        if (had_) old_ = old;
        unsetenv(HKICONV_MODULE_DIR_ENV);
        default_dir_ = hkiconv_module_dir();
    }
    void TearDown() override {
        g_privileged = false;
        if (had_)
            setenv(HKICONV_MODULE_DIR_ENV, old_.c_str(), 1);
        else
            unsetenv(HKICONV_MODULE_DIR_ENV);
    }
    bool had_ = false;
    std::string old_;
    std::string default_dir_;
};

TEST_F(ModuleDirEnvironment, ReadThroughSecureGetenv) {
    setenv(HKICONV_MODULE_DIR_ENV, "/tmp/chosen-by-the-caller", 1);
    g_secure_lookups = 0;
    EXPECT_STREQ(hkiconv_module_dir(), "/tmp/chosen-by-the-caller");
    EXPECT_GE(g_secure_lookups, 1) << "the library read the variable some other way";

    // In a privileged process the variable is not there for the library,
    // whatever getenv says.
    g_privileged = true;
    EXPECT_EQ(hkiconv_module_dir(), default_dir_);
    errno = 0;
    hkiconv_t cd = hkiconv_open("UTF-8", "BIG5-HKSCS2008");
    EXPECT_NE(cd, HKICONV_INVALID) << "the default directory's module: " << hkiconv_last_error();
    if (cd != HKICONV_INVALID) hkiconv_close(cd);
}

// A real setuid program: a copy of a small probe linked with the library,
// owned by root with the setuid bit, run by an unprivileged user who names
// a module directory of their own. It needs root to make, and a file system
// that honours the bit.
struct Ran {
    int status = -1;
    std::string out;
};

Ran run_as(const std::vector<std::string> &argv_strings, const std::vector<std::string> &env_strings,
           const std::string &out_path) {
    std::vector<char *> argv, envp;
    std::vector<std::string> a = argv_strings, e = env_strings;
    for (std::string &s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (std::string &s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    Ran r;
    if (rc != 0) return r;
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = hktest::read_file(out_path);
    return r;
}

TEST_F(ModuleDirEnvironment, SetuidProgramIgnoresTheCallersDirectory) {
    const char *setpriv = "/usr/bin/setpriv";
    if (geteuid() != 0) GTEST_SKIP() << "making a setuid-root program needs root";
    if (access(setpriv, X_OK) != 0) GTEST_SKIP() << "no " << setpriv << " to run it unprivileged";

    const std::string dir = HKICONV_BINARY_DIR "/tests/host_calls/setuid-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << std::strerror(errno);
    const std::string plain = dir + "/probe", setuid = dir + "/probe-setuid", out = dir + "/out";
    // No setuid copy is left behind, however the test ends.
    struct Cleanup {
        std::vector<std::string> files;
        std::string dir;
        ~Cleanup() {
            for (const std::string &f : files) std::remove(f.c_str());
            rmdir(dir.c_str());
        }
    } cleanup{{plain, setuid, out}, dir};
    const std::string image = hktest::read_file(HKICONV_DIR_PROBE);
    ASSERT_FALSE(image.empty());
    ASSERT_TRUE(hktest::write_file(plain, image));
    ASSERT_TRUE(hktest::write_file(setuid, image));
    ASSERT_EQ(chmod(plain.c_str(), 0755), 0);
    ASSERT_EQ(chown(setuid.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(setuid.c_str(), 04755), 0);

    const std::vector<std::string> env = {std::string(HKICONV_MODULE_DIR_ENV) + "=/tmp/chosen-by-the-caller"};
    auto as_nobody = [&](const std::string &program) {
        return run_as({setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", program}, env, out);
    };
    // An ordinary program run by that user takes the user's directory ...
    const Ran ordinary = as_nobody(plain);
    // ... the setuid one does not.
    const Ran privileged = as_nobody(setuid);

    ASSERT_EQ(ordinary.status, 0) << ordinary.out;
    EXPECT_EQ(ordinary.out, "secure=0\ndir=/tmp/chosen-by-the-caller\n");
    ASSERT_EQ(privileged.status, 0) << privileged.out;
    if (privileged.out.rfind("secure=1\n", 0) != 0)
        GTEST_SKIP() << "the file system does not honour the setuid bit here: " << privileged.out;
    EXPECT_EQ(privileged.out, "secure=1\ndir=" + default_dir_ + "\n");
}

}  // namespace
