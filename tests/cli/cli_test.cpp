// The hkiconv command, run as a separate process: output against the module
// called directly, messages and exit statuses, -o and failing destinations,
// standard input fed a byte at a time, a reader that goes away, escapes
// written for illegal input and restored from the input; the same for
// UTF-8 to BIG5-HKSCS2008 against that module.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hkiconv/hkiconv.h"
#include "quote.h"
#include "support/test_support.h"

extern char **environ;

namespace {

struct Result {
    int status = -1; // exit status, or -1 when ended by a signal
    int signal = 0;
    std::string out;
    std::string err;
};

struct RunOptions {
    std::string input;                       // standard input
    bool byte_by_byte = false;               // one byte in the pipe at a time
    std::map<std::string, std::string> env;  // added to the environment
    const char *stdout_path = nullptr;       // standard output opened on this file
    int stdout_flags = O_WRONLY;             // ... this way
    const char *stdin_path = nullptr;        // standard input opened on this file
    std::vector<int> closed;                 // descriptors the command starts without
    bool close_stdout = false;               // the reader goes away at once
    bool sigpipe_ignored = false;            // the command inherits SIGPIPE ignored
    std::vector<std::string> wrapper;        // runs the command (setpriv ...)
};

#if defined(__SANITIZE_THREAD__)
#define HKICONV_CLI_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HKICONV_CLI_TEST_TSAN 1
#endif
#endif

#ifdef HKICONV_CLI_TEST_TSAN
// A command built with ThreadSanitizer waits a second before it exits, to
// catch races at exit; over the many runs here that is most of the time.
// The command's threads are still checked while it runs.
const bool tsan_quick_exit = [] {
    const char *old = std::getenv("TSAN_OPTIONS");
    std::string options = old != nullptr ? old : "";
    if (options.find("atexit_sleep_ms") == std::string::npos)
        setenv("TSAN_OPTIONS", (options + (options.empty() ? "" : ":") + "atexit_sleep_ms=0").c_str(), 1);
    return true;
}();
#endif

using hktest::read_file;
using hktest::write_file;
std::string sample() { return hktest::sample_text(); }

// The module's own answer for a whole input converted in one call.
std::string reference(const std::string &input) {
    void *h = _icv_open_attr(0, nullptr);
    std::string out(input.size() * 4 + 16, '\0');
    const char *in = input.data();
    auto inleft = static_cast<unsigned int>(input.size());
    char *op = out.data();
    auto outleft = static_cast<unsigned int>(out.size());
    EXPECT_NE(_icv_iconv(h, &in, &inleft, &op, &outleft), ICV_ERROR);
    EXPECT_EQ(inleft, 0u);
    _icv_close(h);
    out.resize(out.size() - outleft);
    return out;
}

// The module's answer with the given behaviour flags for the whole input in
// one call, then the flush that ends a stream.
std::string module_answer(const std::string &input, int flags) {
    void *h = _icv_open_attr(flags, nullptr);
    std::string out(input.size() * 8 + 64, '\0');
    const char *in = input.data();
    auto inleft = static_cast<unsigned int>(input.size());
    char *op = out.data();
    auto outleft = static_cast<unsigned int>(out.size());
    EXPECT_NE(_icv_iconv(h, &in, &inleft, &op, &outleft), ICV_ERROR) << hktest::hex(input);
    EXPECT_EQ(inleft, 0u);
    EXPECT_NE(_icv_iconv(h, nullptr, nullptr, &op, &outleft), ICV_ERROR);
    _icv_close(h);
    out.resize(out.size() - outleft);
    return out;
}

constexpr int restore_flags = BEHAV_ILLEGAL_UNHEX | BEHAV_NONID_UNHEX;

Result run(const std::vector<std::string> &args, const RunOptions &opt = {}) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (opt.stdin_path != nullptr)
        posix_spawn_file_actions_addopen(&actions, 0, opt.stdin_path, O_RDONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    if (opt.stdout_path != nullptr)
        posix_spawn_file_actions_addopen(&actions, 1, opt.stdout_path, opt.stdout_flags, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    for (int fd : opt.closed) posix_spawn_file_actions_addclose(&actions, fd);
    // The child starts with SIGPIPE at its default, whatever this process
    // did, unless the case is about an inherited ignored SIGPIPE.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    if (!opt.sigpipe_ignored) sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> env_strings;
    for (char **e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, HKICONV_MODULE_DIR_ENV "=", sizeof HKICONV_MODULE_DIR_ENV) != 0)
            env_strings.emplace_back(*e);
    for (const auto &[k, v] : opt.env) env_strings.push_back(k + "=" + v);
    std::vector<char *> envp;
    for (auto &s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_strings = opt.wrapper;
    argv_strings.push_back(HKICONV_CLI_PATH);
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        ADD_FAILURE() << "posix_spawn: " << std::strerror(rc);
        return {};
    }
    if (opt.close_stdout) {
        close(out[0]);
        out[0] = -1;
    }

    Result r;
    std::size_t written = 0;
    int in_fd = in[1];
    if (opt.input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    int waited_ms = 0;
    while (in_fd >= 0 || out[0] >= 0 || err[0] >= 0) {
        // A byte at a time: the next byte goes in only once the command has
        // read the last one, so every read of the command gets exactly one.
        bool waiting = false;
        if (in_fd >= 0 && opt.byte_by_byte) {
            int unread = 0;
            waiting = ioctl(in_fd, FIONREAD, &unread) == 0 && unread > 0;
            if (waiting && out[0] < 0 && err[0] < 0) { // the command has ended
                close(in_fd);
                in_fd = -1;
                continue;
            }
        }
        pollfd fds[3] = {{waiting ? -1 : in_fd, POLLOUT, 0}, {out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        int ready = poll(fds, 3, waiting ? 1 : 10000);
        waited_ms = ready == 0 && waiting ? waited_ms + 1 : 0;
        if (ready < 0 || (ready == 0 && !waiting) || waited_ms > 10000) {
            ADD_FAILURE() << "the command hangs";
            kill(pid, SIGKILL);
            break;
        }
        if (in_fd >= 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
            std::size_t chunk = opt.byte_by_byte ? 1 : opt.input.size() - written;
            ssize_t n = write(in_fd, opt.input.data() + written, chunk);
            if (n > 0) written += static_cast<std::size_t>(n);
            if (n < 0 || written == opt.input.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
        char buf[65536];
        for (int i = 1; i <= 2; ++i) {
            int &fd = i == 1 ? out[0] : err[0];
            if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) (i == 1 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
            else {
                close(fd);
                fd = -1;
            }
        }
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
    return r;
}

// A fresh directory per test, removed with what is in it.
class CliTest : public testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN); // a command that ends early must not end the test
        char tmpl[] = "/tmp/hkiconv-cli-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        for (const std::string &name : entries()) unlink((dir + "/" + name).c_str());
        rmdir(dir.c_str());
    }
    std::string file(const std::string &name, const std::string &bytes) {
        std::string path = dir + "/" + name;
        write_file(path, bytes);
        return path;
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    names.emplace_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

std::string replace_all(std::string s, const std::string &from, const std::string &to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// ---------------------------------------------------------------- conversion

TEST_F(CliTest, ConvertsTheSampleLikeTheModule) {
    std::string expected = reference(sample());
    ASSERT_FALSE(expected.empty());
    Result r = run({"-f", "BIG5-HKSCS2008", "-t", "UTF-8",
                 HKICONV_SOURCE_DIR "/samples/hkscs-sample.big5hkscs"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out == expected) << hktest::hex(r.out);
}

TEST_F(CliTest, StandardInputOneByteAtATimeSplitsEveryCharacter) {
    std::string input = sample();
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{}, std::vector<std::string>{"-"}}) {
        RunOptions opt;
        opt.input = input;
        opt.byte_by_byte = true;
        Result r = run(args, opt);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.out == reference(input)) << hktest::hex(r.out);
    }
}

TEST_F(CliTest, LargeInputAcrossManyReads) {
    // An odd prefix moves two-byte characters across every read boundary.
    std::string input = "A";
    while (input.size() < 600000) input += sample();
    std::string path = file("big", input);
    Result r = run({path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == reference(input)) << "sizes " << r.out.size();
}

TEST_F(CliTest, SeveralFilesAndStandardInputInOrder) {
    std::string a = file("a", "\xA1\x40" "A");
    std::string b = file("b", "\x88\x62");
    RunOptions opt;
    opt.input = "\xA4\xA4";
    Result r = run({a, "-", b}, opt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(hktest::hex(r.out), hktest::hex(reference("\xA1\x40" "A" "\xA4\xA4" "\x88\x62")));
}

// ---------------------------------------------------------------- bad input

struct BadInput {
    const char *what;
    std::string input;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err; // {F} stands for the file's path
};

void PrintTo(const BadInput &c, std::ostream *os) { *os << c.what; }

class BadInputTest : public CliTest, public testing::WithParamInterface<BadInput> {};

TEST_P(BadInputTest, MessageOutputAndStatus) {
    const BadInput &c = GetParam();
    std::string path = file("input", c.input);
    std::vector<std::string> args = c.args;
    args.push_back(path);
    Result r = run(args);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(hktest::hex(r.out), hktest::hex(c.out)) << c.what;
    EXPECT_EQ(r.err, replace_all(c.err, "{F}", path)) << c.what;
}

const std::string rest_of_input = "A\x80" "B\x81\x40" "C\xA1";
const std::string fffd = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Cases, BadInputTest,
    testing::Values(
        BadInput{"clean", "\xA1\x40" "AB", {}, 0, "\xE3\x80\x80" "AB", ""},
        BadInput{"illegal byte", "A\x80" "B", {}, 1, "A",
                 "hkiconv: {F}: illegal input at byte 1: 0x80\n"},
        BadInput{"unmapped pair", "AB\x81\x40" "C", {}, 1, "AB",
                 "hkiconv: {F}: no mapping for 0x81 0x40 at byte 2\n"},
        BadInput{"bad trail byte", "\xA1\x40\xA1\xA0" "Z", {}, 1, "\xE3\x80\x80",
                 "hkiconv: {F}: illegal input at byte 2: 0xA1 0xA0\n"},
        BadInput{"lead byte before an ASCII byte", "\xA1\x40\xA1\x30" "Z", {}, 1, "\xE3\x80\x80",
                 "hkiconv: {F}: illegal input at byte 2: 0xA1\n"},
        BadInput{"-c keeps the line feed after a lead byte", "ab\xA4\ncd\n", {"-c", "-s"}, 1,
                 "ab\ncd\n", ""},
        BadInput{"--substitute keeps the line feed after a lead byte", "ab\xA4\ncd\n",
                 {"--substitute"}, 1, "ab" + std::string("\xEF\xBF\xBD") + "\ncd\n",
                 "hkiconv: {F}: illegal input at byte 2: 0xA4 (replaced)\n"},
        BadInput{"incomplete at end", "A\xA1", {}, 1, "A",
                 "hkiconv: {F}: incomplete character at end of input at byte 1: 0xA1\n"},
        BadInput{"error far into the file", std::string(100000, 'x') + "\x80", {}, 1,
                 std::string(100000, 'x'), "hkiconv: {F}: illegal input at byte 100000: 0x80\n"},
        BadInput{"pair across a read boundary", std::string(65535, 'x') + "\xA1\x40\x80", {}, 1,
                 std::string(65535, 'x') + "\xE3\x80\x80",
                 "hkiconv: {F}: illegal input at byte 65537: 0x80\n"},
        BadInput{"-s keeps the error", "A\x80", {"-s"}, 1, "A",
                 "hkiconv: {F}: illegal input at byte 1: 0x80\n"},
        BadInput{"-c drops", rest_of_input, {"-c"}, 1, "ABC",
                 "hkiconv: {F}: illegal input at byte 1: 0x80 (dropped)\n"
                 "hkiconv: {F}: no mapping for 0x81 0x40 at byte 3 (dropped)\n"
                 "hkiconv: {F}: incomplete character at end of input at byte 6: 0xA1 (dropped)\n"},
        BadInput{"-c -s drops silently", rest_of_input, {"-c", "-s"}, 1, "ABC", ""},
        BadInput{"//IGNORE is -c", rest_of_input, {"-s", "-t", "utf-8//ignore"}, 1, "ABC", ""},
        BadInput{"-c with clean input", "AB", {"-c"}, 0, "AB", ""},
        BadInput{"--substitute", rest_of_input, {"--substitute"}, 1,
                 "A" + fffd + "B" + fffd + "C" + fffd,
                 "hkiconv: {F}: illegal input at byte 1: 0x80 (replaced)\n"
                 "hkiconv: {F}: no mapping for 0x81 0x40 at byte 3 (replaced)\n"
                 "hkiconv: {F}: incomplete character at end of input at byte 6: 0xA1 (replaced)\n"},
        BadInput{"--substitute -s", "\x80\x80", {"--substitute", "-s"}, 1, fffd + fffd, ""},
        BadInput{"--escape-illegal", rest_of_input, {"--escape-illegal"}, 1,
                 "AIL--80BIL--81IL--40CIL--A1",
                 "hkiconv: {F}: illegal input at byte 1: 0x80 (escaped)\n"
                 "hkiconv: {F}: no mapping for 0x81 0x40 at byte 3 (escaped)\n"
                 "hkiconv: {F}: incomplete character at end of input at byte 6: 0xA1 (escaped)\n"},
        BadInput{"--escape-illegal -s, lead byte before a line feed", "\xFF\x81\n\xA1\x40\xAB",
                 {"--escape-illegal", "-s"}, 1, "IL--FFIL--81\n\xE3\x80\x80IL--AB", ""},
        BadInput{"--escape-illegal with clean input", "\xA1\x40" "A", {"--escape-illegal"}, 0,
                 "\xE3\x80\x80" "A", ""},
        BadInput{"--escape-illegal at a read boundary", std::string(65535, 'x') + "\x81\x40",
                 {"--escape-illegal", "-s"}, 1, std::string(65535, 'x') + "IL--81IL--40", ""},
        BadInput{"--restore-escapes", "A IL--80 B", {"--restore-escapes"}, 0, "A \x80 B", ""},
        BadInput{"--restore-escapes: both prefixes, either case of digit, not-quite escapes",
                 "NI--41IL--a1IL--4GIL-x\xA1\x40", {"--restore-escapes"}, 0,
                 "A\xA1IL--4GIL-x\xE3\x80\x80", ""},
        BadInput{"--restore-escapes: a candidate at the end of the file is text", "xIL--4",
                 {"--restore-escapes"}, 0, "xIL--4", ""},
        BadInput{"--restore-escapes still stops at illegal input", "IL\x80" "IL--41",
                 {"--restore-escapes"}, 1, "IL",
                 "hkiconv: {F}: illegal input at byte 2: 0x80\n"},
        BadInput{"--restore-escapes with -c", "IL--41\x80" "B", {"--restore-escapes", "-c", "-s"}, 1,
                 "AB", ""},
        BadInput{"--restore-escapes with --escape-illegal", "IL--41\x80" "B",
                 {"--restore-escapes", "--escape-illegal", "-s"}, 1, "AIL--80B", ""},
        BadInput{"an escape across a read boundary", std::string(65533, 'x') + "IL--41",
                 {"--restore-escapes"}, 0, std::string(65533, 'x') + "A", ""},
        BadInput{"a failed candidate just before a read boundary",
                 std::string(65533, 'x') + "IL-IL--41", {"--restore-escapes"}, 0,
                 std::string(65533, 'x') + "IL-A", ""}));

// Escaped output is the module's own for every character the command reads
// whole, read by read or as one file; only a character cut by the end of
// the input (which the module leaves waiting) is escaped by the command.
TEST_F(CliTest, EscapedOutputIsTheModulesWhateverTheReads) {
    const std::string input = "A\x80\xA1\x40\x81\x40\xFF\x88\x62\x81\n" "B" + sample().substr(0, 300);
    const std::string expected = module_answer(input, BEHAV_ILLEGAL_HEX);
    std::string path = file("in", input);
    Result whole = run({"--escape-illegal", "-s", path});
    EXPECT_EQ(whole.status, 1);
    EXPECT_EQ(hktest::hex(whole.out), hktest::hex(expected));
    RunOptions opt;
    opt.input = input + "\xA4";
    opt.byte_by_byte = true;
    Result bytes = run({"--escape-illegal", "-s"}, opt);
    EXPECT_EQ(bytes.status, 1);
    EXPECT_EQ(hktest::hex(bytes.out), hktest::hex(expected + "IL--A4"));
}

// Escaped text goes back to the bytes it was made from, as long as it is
// text that the source code set reads the same (ASCII here).
TEST_F(CliTest, EscapeThenRestoreGivesTheOriginalBytes) {
    const std::string original = "line 1\x80\n\x81\x40 end\xFE\xFF\x81";
    Result escaped = run({"--escape-illegal", "-s", file("damaged", original)});
    ASSERT_EQ(escaped.status, 1);
    EXPECT_EQ(escaped.out, "line 1IL--80\nIL--81IL--40 endIL--FEIL--FFIL--81");
    Result restored = run({"--restore-escapes", file("escaped", escaped.out)});
    EXPECT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(hktest::hex(restored.out), hktest::hex(original));
}

// Where the reads of standard input end must not change what restoration
// writes: a byte at a time gives the module's answer for one whole call,
// also where an escape waiting at the end of one call would give up at the
// start of the next.
TEST_F(CliTest, RestorationDoesNotDependOnWhereReadsEnd) {
    const std::vector<std::string> inputs = {
        "IL-IL--41\n",     "NIL--41.",          "IL--IL--41",   "IIIIL--4a:",
        "NI-NI--42IL--4",   "\xA4IL--41 x",     "IL--4\xA1\x40", "A-B-IL--2D-",
        "N\x88\x62IL--FF", "ILL--41NNI--41II", "IL--41IL--42" + sample().substr(0, sample().find('\n') + 1),
    };
    for (const std::string &input : inputs) {
        const std::string expected = module_answer(input, restore_flags);
        RunOptions opt;
        opt.input = input;
        opt.byte_by_byte = true;
        Result r = run({"--restore-escapes"}, opt);
        EXPECT_EQ(r.status, 0) << hktest::hex(input) << r.err;
        EXPECT_EQ(hktest::hex(r.out), hktest::hex(expected)) << "input " << input;
        Result whole = run({"--restore-escapes", file("in", input)});
        EXPECT_EQ(hktest::hex(whole.out), hktest::hex(expected)) << "input " << input;
    }
}

// Each file ends with a flush: an escape begun at the end of one file is
// written as text and not completed by the next.
TEST_F(CliTest, RestorationEndsWithEachFile) {
    std::string a = file("a", "IL--4");
    std::string b = file("b", "1IL--42");
    Result r = run({"--restore-escapes", a, b});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "IL--41B");
}

TEST_F(CliTest, OffsetsCountFromTheStartOfEachFileAndTheRunStops) {
    std::string a = file("a", "AB");
    std::string b = file("b", "C\x80" "D");
    std::string c = file("c", "E");
    Result r = run({a, b, c});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ABC");
    EXPECT_EQ(r.err, "hkiconv: " + b + ": illegal input at byte 1: 0x80\n");

    r = run({"-c", "-s", a, b, c});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ABCDE");

    // A character cut at the end of one file is not completed by the next.
    std::string cut = file("cut", "A\xA1");
    std::string trail = file("trail", "\x40");
    r = run({cut, trail});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "A");
    EXPECT_EQ(r.err, "hkiconv: " + cut + ": incomplete character at end of input at byte 1: 0xA1\n");
}

// The examples of the README's command section that show their output
// ("    COMMAND   # -> OUTPUT") run as they are written, with the built
// command in place of build/cli/hkiconv.
TEST_F(CliTest, ReadmeExamplesShowWhatTheyPrint) {
    std::istringstream readme(read_file(HKICONV_SOURCE_DIR "/README.md"));
    std::string line;
    bool in_section = false;
    int examples = 0;
    while (std::getline(readme, line)) {
        if (line.rfind("## ", 0) == 0) in_section = line == "## The hkiconv command and the C API";
        std::size_t arrow = line.find("# -> ");
        if (!in_section || line.rfind("    ", 0) != 0 || arrow == std::string::npos) continue;
        std::string command = replace_all(line.substr(4, arrow - 4), "build/cli/hkiconv",
                                          HKICONV_CLI_PATH);
        std::string expected = line.substr(arrow + 5);
        std::FILE *pipe = popen(("exec 2>/dev/null; " + command).c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string got;
        char buf[256];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) got.append(buf, n);
        pclose(pipe);
        // od pads its columns; compare words.
        auto words = [](const std::string &text) {
            std::istringstream in(text);
            std::vector<std::string> list;
            for (std::string w; in >> w;) list.push_back(w);
            return list;
        };
        EXPECT_EQ(words(got), words(expected)) << line;
        ++examples;
    }
    EXPECT_GE(examples, 3) << "the README lost its examples";
}

// ---------------------------------------------------------------- usage, names, modules

struct Trouble {
    std::vector<std::string> args;
    const char *err_part;
    bool fixture_dir; // run with the fixture module directory
};

void PrintTo(const Trouble &c, std::ostream *os) {
    for (const std::string &a : c.args) *os << a << ' ';
}

class TroubleTest : public CliTest, public testing::WithParamInterface<Trouble> {};

TEST_P(TroubleTest, ExitsWithTwoAndSaysWhy) {
    const Trouble &c = GetParam();
    std::string in = file("in", "AB");
    RunOptions opt;
    opt.input = "AB";
    if (c.fixture_dir) opt.env[HKICONV_MODULE_DIR_ENV] = HKICONV_FIXTURE_MODULE_DIR;
    std::vector<std::string> args;
    for (const std::string &a : c.args) args.push_back(replace_all(a, "{D}", dir));
    Result r = run(args, opt);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("hkiconv: ", 0), 0u) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TroubleTest,
    testing::Values(
        Trouble{{"--bogus"}, "unknown option '--bogus'", false},
        Trouble{{"-x"}, "unknown option '-x'", false},
        Trouble{{"-f"}, "needs an argument", false},
        Trouble{{"-c", "--substitute"}, "exclude each other", false},
        Trouble{{"--escape-illegal", "-c"}, "--escape-illegal and -c exclude each other", false},
        Trouble{{"-t", "utf-8//IGNORE", "--escape-illegal"},
                "utf-8//IGNORE and --escape-illegal exclude each other", false},
        Trouble{{"--subst", "-t", "UTF-8//IGNORE"}, "--subst and UTF-8//IGNORE exclude each other",
                false},
        Trouble{{"--substitute", "--escape-illegal", "--restore-escapes"},
                "--substitute and --escape-illegal exclude each other", false},
        Trouble{{"--escape-illegal", "-c", "--substitute", "-c"},
                "--escape-illegal, -c and --substitute exclude each other", false},
        Trouble{{"-l", "file"}, "-l takes no files", false},
        Trouble{{"-f", "FOO"}, "hkiconv: no conversion from FOO to UTF-8 (no module ", false},
        Trouble{{"-t", "UTF-16"}, "hkiconv: no conversion from BIG5-HKSCS2008 to UTF-16 (", false},
        Trouble{{"-f", "../x"}, "invalid code-set name \"../x\"", false},
        Trouble{{"-t", "A/B"}, "invalid code-set name \"A/B\"", false},
        Trouble{{"-t", "UTF-8//FOO"},
                "invalid code-set name UTF-8//FOO: //FOO is neither //TRANSLIT nor //IGNORE", false},
        Trouble{{"-f", "BIG5-HKSCS//IGNORE"},
                "invalid code-set name BIG5-HKSCS//IGNORE: //IGNORE belongs to the target", false},
        Trouble{{"-t", "UTF-8/TRANSLIT"}, "invalid code-set name \"UTF-8/TRANSLIT\"", false},
        Trouble{{"-t", "UTF\n8"}, "invalid code-set name 'UTF'$'\\n''8': only letters", false},
        Trouble{{"-o", "/dev/fd/9"}, "hkiconv: /dev/fd/9: Bad file descriptor", false},
        Trouble{{"-o", "/proc/self/fd/9"}, "hkiconv: /proc/self/fd/9: Bad file descriptor", false},
        Trouble{{"-f", "WRONG-VERSION"}, "_lib_version is 2", true},
        Trouble{{"-f", "NO-ICONV"}, "entry point _icv_iconv is missing", true},
        Trouble{{"-f", "NOT-ELF"}, "cannot be loaded", true},
        Trouble{{"{D}/missing"}, "/missing: No such file or directory", false},
        Trouble{{"{D}"}, ": Is a directory", false},
        Trouble{{"-o", "{D}/no/such/dir"}, "cannot create a temporary file", false},
        Trouble{{"-o", "{D}"}, ": Is a directory", false},
        Trouble{{"-o", "/dev/full", "{D}/in"}, "hkiconv: /dev/full: No space left on device", false}));

TEST_F(CliTest, HelpVersionAndList) {
    Result r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: hkiconv", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(HKICONV_MODULE_DIR_ENV), std::string::npos);

    RunOptions opt;
    opt.env[HKICONV_MODULE_DIR_ENV] = HKICONV_FIXTURE_MODULE_DIR;
    r = run({"--version"}, opt);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "hkiconv " HKICONV_VERSION "\nmodule directory: " HKICONV_FIXTURE_MODULE_DIR "\n");

    r = run({"-l"}, opt);
    EXPECT_EQ(r.status, 0);
    const std::string aliases =
        "  aliases of BIG5-HKSCS2008: BIG5-HKSCS-2008, BIG5-HKSCS:2008, BIG5HKSCS2008, "
        "BIG5-HKSCS, BIG5HKSCS\n";
    const std::string utf8_aliases = "  aliases of UTF-8: UTF8\n";
    EXPECT_EQ(r.out, "BIG5-HKSCS2008 -> UTF-8\n" + aliases + utf8_aliases +
                         "NO-ICONV -> UTF-8\n" + utf8_aliases + "NOT-ELF -> UTF-8\n" +
                         utf8_aliases + "WRONG-VERSION -> UTF-8\n" + utf8_aliases);

    r = run({"--list"}); // the build tree's own module directory
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "BIG5-HKSCS2008 -> UTF-8\n" + aliases + utf8_aliases +
                         "UTF-8 -> BIG5-HKSCS2008\n" + utf8_aliases + aliases);
    // Every name shown opens the conversion.
    for (const char *from : {"BIG5-HKSCS-2008", "BIG5-HKSCS:2008", "BIG5HKSCS2008", "BIG5-HKSCS",
                             "BIG5HKSCS"}) {
        RunOptions in;
        in.input = "\xA4\x40";
        Result one = run({"-f", from, "-t", "UTF8"}, in);
        EXPECT_EQ(one.status, 0) << from << ": " << one.err;
        EXPECT_EQ(one.out, "\xE4\xB8\x80") << from;
    }

    opt.env[HKICONV_MODULE_DIR_ENV] = dir + "/none";
    r = run({"-l"}, opt);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
}

// ---------------------------------------------------------------- output

TEST_F(CliTest, OutputOntoItsOwnInputKeepsModeAndLeavesNothingBehind) {
    std::string input = sample();
    std::string path = file("text", input);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    Result r = run({"-o", path, path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(read_file(path) == reference(input));
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(entries(), std::vector<std::string>{"text"});
}

TEST_F(CliTest, FailedConversionLeavesTheOutputFileAsItWas) {
    std::string bad = file("bad", "AB\x80" "C");
    std::string old = file("old", "previous content");
    Result r = run({"-o", old, bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(old), "previous content");
    // Onto the input itself: the input survives whole.
    r = run({"-o", bad, bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(bad), "AB\x80" "C");
    // A new file is not created by a failed run.
    r = run({"-o", dir + "/new", bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(entries(), (std::vector<std::string>{"bad", "old"}));
    // With -c the conversion completes, and the file is written.
    r = run({"-c", "-s", "-o", old, bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(old), "ABC");
}

// The replacing file's writeback is started every few MiB on the way; the
// output must still be all there and in place, one stream or in pieces.
TEST_F(CliTest, ALargeOutputFileIsWrittenWhole) {
    std::string input = "A";
    while (input.size() < (std::size_t{12} << 20)) input += sample();
    std::string path = file("big", input);
    const std::string expected = reference(input);
    ASSERT_GT(expected.size(), std::size_t{16} << 20);
    std::string old = file("old", "previous content");
    for (const char *jobs : {"1", "4"}) {
        Result r = run({"-j", jobs, "-o", old, path});
        EXPECT_EQ(r.status, 0) << jobs << ": " << r.err;
        EXPECT_TRUE(read_file(old) == expected) << jobs << ": sizes " << read_file(old).size();
    }
    EXPECT_EQ(entries(), (std::vector<std::string>{"big", "old"}));
}

TEST_F(CliTest, OutputThroughASymbolicLinkReplacesTheFileNotTheLink) {
    std::string target = file("target", "old");
    std::string link = dir + "/link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    Result r = run({"-o", link, file("in", "\xA1\x40")});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st{};
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_file(target), "\xE3\x80\x80");
}

TEST_F(CliTest, FifoOutputIsWrittenDirectly) {
    std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string got;
    std::thread reader([&] { got = read_file(fifo); });
    Result r = run({"-o", fifo, HKICONV_SOURCE_DIR "/samples/hkscs-sample.big5hkscs"});
    reader.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(got == reference(sample()));
    struct stat st{};
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(entries(), std::vector<std::string>{"fifo"});
}

TEST_F(CliTest, FullDiskOnStandardOutput) {
    RunOptions opt;
    opt.stdout_path = "/dev/full";
    Result r = run({HKICONV_SOURCE_DIR "/samples/hkscs-sample.big5hkscs"}, opt);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "hkiconv: standard output: No space left on device\n");
}

// A reader that goes away ends the command as it ends the standard tools:
// quietly, by SIGPIPE, so that "set -o pipefail" sees the output cut short.
// Also when the command inherits SIGPIPE ignored.
TEST_F(CliTest, ClosedPipeEndsQuietlyBySigpipe) {
    std::string input;
    while (input.size() < (1u << 20)) input += sample();
    std::string big = file("big", input);
    for (bool ignored : {false, true}) {
        RunOptions opt;
        opt.close_stdout = true;
        opt.sigpipe_ignored = ignored;
        Result r = run({big}, opt);
        EXPECT_EQ(r.signal, SIGPIPE) << "inherited ignored: " << ignored;
        EXPECT_EQ(r.err, "") << "inherited ignored: " << ignored;
    }
}

// ---------------------------------------------------------------- several files

// Like cat: an input that cannot be read is reported, the others are still
// converted, and the run ends with status 2. An -o file is then not
// replaced, since not everything went well.
TEST_F(CliTest, UnreadableInputsAreReportedAndTheOthersConverted) {
    std::string a = file("a", "A");
    std::string b = file("b", "\xA4\x40");
    std::string missing = dir + "/missing";
    Result r = run({a, missing, dir, b});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "A\xE4\xB8\x80");
    EXPECT_EQ(r.err, "hkiconv: " + missing + ": No such file or directory\n"
                     "hkiconv: " + dir + ": Is a directory\n");

    std::string old = file("old", "previous");
    r = run({"-o", old, a, missing, b});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "hkiconv: " + missing + ": No such file or directory\n");
    EXPECT_EQ(read_file(old), "previous");
    EXPECT_EQ(entries(), (std::vector<std::string>{"a", "b", "old"}));

    // Illegal input still ends the run where it is.
    std::string bad = file("bad", "\x80");
    r = run({missing, bad, a});
    EXPECT_EQ(r.status, 2); // the unreadable input outranks the illegal one
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "hkiconv: " + missing + ": No such file or directory\n"
                     "hkiconv: " + bad + ": illegal input at byte 0: 0x80\n");
}

// An input that is the file written directly (standard output or a named
// descriptor) would be read back as it grows: refused as cat refuses it.
struct SameFile {
    const char *what;
    std::vector<std::string> args; // {F}: the file, {O}: another input
    bool on_stdin;                 // standard input is the file too
    const char *content;           // of the file before
    int status;
    std::string after; // the file's content after
    std::string err;
};

void PrintTo(const SameFile &c, std::ostream *os) { *os << c.what; }

class SameFileTest : public CliTest, public testing::WithParamInterface<SameFile> {};

TEST_P(SameFileTest, IsRefused) {
    const SameFile &c = GetParam();
    std::string path = file("f", c.content);
    std::string other = file("other", "B");
    std::vector<std::string> args;
    for (const std::string &a : c.args) args.push_back(replace_all(replace_all(a, "{F}", path), "{O}", other));
    RunOptions opt;
    opt.stdout_path = path.c_str();
    opt.stdout_flags = O_WRONLY | O_APPEND;
    if (c.on_stdin) opt.stdin_path = path.c_str();
    Result r = run(args, opt);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(read_file(path), c.after);
    EXPECT_EQ(r.err, replace_all(c.err, "{F}", path));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SameFileTest,
    testing::Values(
        SameFile{"hkiconv f >> f", {"{F}"}, false, "A", 2, "A",
                 "hkiconv: {F}: input file is output file\n"},
        SameFile{"hkiconv other f other >> f", {"{O}", "{F}", "{O}"}, false, "A", 2, "ABB",
                 "hkiconv: {F}: input file is output file\n"},
        SameFile{"hkiconv < f >> f", {}, true, "A", 2, "A",
                 "hkiconv: standard input: input file is output file\n"},
        SameFile{"hkiconv -o /dev/stdout f >> f", {"-o", "/dev/stdout", "{F}"}, false, "A", 2, "A",
                 "hkiconv: {F}: input file is output file\n"},
        SameFile{"an empty file onto itself is harmless", {"{F}"}, false, "", 0, "", ""},
        SameFile{"-o f f goes through a temporary file", {"-o", "{F}", "{F}"}, false, "\xA4\x40",
                 0, "\xE4\xB8\x80", ""}));

// ---------------------------------------------------------------- -o

// A descriptor named as a file is written as it is, at its offset, not
// replaced through a temporary file: the shell's output around the command
// stays. "-" is standard output.
TEST_F(CliTest, OutputToANamedDescriptorWritesThroughIt) {
    std::string in = file("in", "\xA4\x40");
    std::string log = dir + "/log";
    for (const char *name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1", "-"}) {
        std::string command = "{ echo before; '" HKICONV_CLI_PATH "' -o " + std::string(name) +
                              " '" + in + "'; echo \" $?\"; echo after; } > '" + log + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        EXPECT_EQ(read_file(log), "before\n\xE4\xB8\x80 0\nafter\n") << name;
        EXPECT_EQ(entries(), (std::vector<std::string>{"in", "log"})) << name;
    }
    RunOptions opt;
    opt.closed = {2};
    Result r = run({"-o", "/dev/stderr", in}, opt); // nothing to write to
    EXPECT_EQ(r.status, 2);
}

bool running_as_root() { return geteuid() == 0; }

// Replacing a file keeps its owner, group and mode: converting a file owned
// by someone else neither gives root a setuid file of that user's choosing
// nor locks the group out.
TEST_F(CliTest, ReplacingAFileKeepsItsOwnerGroupAndMode) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to give files other owners";
    const uid_t nobody = 65534;
    const gid_t nogroup = 65534;
    std::string in = file("in", "\xA4\x40");
    for (mode_t mode : {04755, 02750, 0640, 0600}) {
        std::string target = file("target", "old");
        ASSERT_EQ(chown(target.c_str(), nobody, nogroup), 0);
        ASSERT_EQ(chmod(target.c_str(), mode), 0);
        Result r = run({"-o", target, in});
        EXPECT_EQ(r.status, 0) << r.err;
        struct stat st{};
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, nobody) << std::oct << mode;
        EXPECT_EQ(st.st_gid, nogroup) << std::oct << mode;
        EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
        EXPECT_EQ(read_file(target), "\xE4\xB8\x80");
        EXPECT_EQ(entries(), (std::vector<std::string>{"in", "target"}));
    }
}

// Run as nobody: a file it may write but whose owner it cannot keep loses
// its setuid and setgid bits; a file it may not write is not replaced,
// although the directory would let it.
TEST_F(CliTest, WhereTheOwnerCannotBeKeptSetuidAndSetgidGo) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to run the command as nobody";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    std::string in = file("in", "\xA4\x40");
    ASSERT_EQ(chmod(in.c_str(), 0644), 0);
    RunOptions opt;
    opt.wrapper = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};

    std::string writable = file("writable", "old");
    ASSERT_EQ(chmod(writable.c_str(), 06777), 0);
    Result r = run({"-o", writable, in}, opt);
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st{};
    ASSERT_EQ(stat(writable.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    EXPECT_EQ(read_file(writable), "\xE4\xB8\x80");

    std::string locked = file("locked", "old");
    ASSERT_EQ(chmod(locked.c_str(), 0644), 0);
    r = run({"-o", locked, in}, opt);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "hkiconv: " + locked + ": Permission denied\n");
    EXPECT_EQ(read_file(locked), "old");
    ASSERT_EQ(stat(locked.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(entries(), (std::vector<std::string>{"in", "locked", "writable"}));
}

// A link that does not resolve yet is written as a link that does: the
// file it names is created, the link stays, also through a chain of
// relative links.
TEST_F(CliTest, OutputThroughADanglingLinkCreatesTheFileItNames) {
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    std::string link = dir + "/link";
    ASSERT_EQ(symlink("sub/hop", link.c_str()), 0);
    ASSERT_EQ(symlink("../new", (dir + "/sub/hop").c_str()), 0);
    Result r = run({"-o", link, file("in", "\xA4\x40")});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st{};
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat((dir + "/new").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(dir + "/new"), "\xE4\xB8\x80");
    EXPECT_EQ(entries(), (std::vector<std::string>{"in", "link", "new", "sub"}));
    unlink((dir + "/sub/hop").c_str());
    rmdir((dir + "/sub").c_str());
}

// A file with several names is updated in place once the conversion has
// succeeded, so every name sees the new content; a failed one changes
// nothing.
TEST_F(CliTest, AFileWithSeveralNamesIsUpdatedInPlace) {
    std::string name = file("name", std::string(5000, 'x'));
    std::string other = dir + "/other";
    ASSERT_EQ(link(name.c_str(), other.c_str()), 0);
    struct stat before{};
    ASSERT_EQ(stat(name.c_str(), &before), 0);

    Result r = run({"-o", name, file("bad", "AB\x80")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(other), std::string(5000, 'x'));

    r = run({"-o", name, file("in", "\xA4\x40")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(other), "\xE4\xB8\x80");
    struct stat after{};
    ASSERT_EQ(stat(name.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    // Onto itself: the input is read whole before the file changes.
    ASSERT_TRUE(write_file(name, "\xA4\x40"));
    r = run({"-o", other, file("more", "\xA4\x40\xA4\x40"), name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(name), "\xE4\xB8\x80\xE4\xB8\x80\xE4\xB8\x80");
    EXPECT_EQ(entries(), (std::vector<std::string>{"bad", "in", "more", "name", "other"}));
}

// ---------------------------------------------------------------- signals

// The command runs with standard input from a pipe, so that it waits in a
// read with its output open until it is sent a signal.
struct Running {
    pid_t pid = -1;
    int input = -1; // write end of the command's standard input
};

Running start(const std::vector<std::string> &args, bool named_temp) {
    int in[2];
    Running r;
    if (pipe2(in, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> strings = {HKICONV_CLI_PATH};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (char **e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
    if (named_temp) {
        env_strings.push_back("LD_PRELOAD=" HKICONV_NO_TMPFILE_PATH);
        env_strings.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    }
    std::vector<char *> envp;
    for (auto &s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    if (posix_spawn(&r.pid, HKICONV_CLI_PATH, &actions, &attr, argv.data(), envp.data()) != 0)
        r.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(in[0]);
    r.input = in[1];
    return r;
}

// Feeds bytes and waits until the command has read them all.
bool feed(const Running &r, const std::string &bytes) {
    if (write(r.input, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return false;
    for (int i = 0; i < 10000; ++i) {
        int unread = 0;
        if (ioctl(r.input, FIONREAD, &unread) != 0) return false;
        if (unread == 0) return true;
        usleep(1000);
    }
    return false;
}

int end_signal(const Running &r) {
    close(r.input);
    int wstatus = 0;
    waitpid(r.pid, &wstatus, 0);
    return WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : -1;
}

// No core files from the signals that would write them.
class SignalTest : public CliTest {
    void SetUp() override {
        CliTest::SetUp();
        rlimit none{0, 0};
        getrlimit(RLIMIT_CORE, &saved_);
        none.rlim_max = saved_.rlim_max;
        setrlimit(RLIMIT_CORE, &none);
    }
    void TearDown() override {
        setrlimit(RLIMIT_CORE, &saved_);
        CliTest::TearDown();
    }
    rlimit saved_{};
};

// Whatever signal ends the run, no temporary file stays behind and the -o
// file keeps its content. The unnamed temporary file never has a name; the
// named one that replaces it where unnamed ones are missing is removed by
// the signal handler (SIGKILL cannot be caught, so it is left out there).
TEST_F(SignalTest, NoTemporaryFileIsLeftBehind) {
    const std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,
                                      SIGALRM, SIGXFSZ, SIGXCPU, SIGVTALRM, SIGPROF, SIGABRT,
                                      SIGRTMIN + 2, SIGKILL};
    std::string out = file("out", "old");
    for (bool named : {false, true}) {
        for (int sig : signals) {
            if (named && sig == SIGKILL) continue;
            Running r = start({"-o", out}, named);
            ASSERT_NE(r.pid, -1);
            ASSERT_TRUE(feed(r, "\xA4\x40 some text"));
            std::vector<std::string> during = entries();
            EXPECT_EQ(during.size(), named ? 2u : 1u) << "named " << named << ", signal " << sig;
            kill(r.pid, sig);
            EXPECT_EQ(end_signal(r), sig) << "named " << named;
            EXPECT_EQ(entries(), std::vector<std::string>{"out"})
                << "named " << named << ", signal " << sig;
            EXPECT_EQ(read_file(out), "old");
        }
    }
    // The named one is used, and put in place, where unnamed ones are missing.
    Running r = start({"-o", out}, true);
    ASSERT_TRUE(feed(r, "\xA4\x40"));
    close(r.input);
    int wstatus = 0;
    waitpid(r.pid, &wstatus, 0);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
    EXPECT_EQ(read_file(out), "\xE4\xB8\x80");
    EXPECT_EQ(entries(), std::vector<std::string>{"out"});
}

// "ulimit -f" ends the command with SIGXFSZ while it writes the temporary
// file: the target stays as it was and nothing is left beside it.
TEST_F(SignalTest, FileSizeLimitLeavesNoTemporaryFile) {
    std::string input;
    while (input.size() < (1u << 20)) input += sample();
    std::string big = file("big", input);
    std::string out = file("out", "old");
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    for (bool named : {false, true}) {
        RunOptions opt;
        if (named) {
            opt.env["LD_PRELOAD"] = HKICONV_NO_TMPFILE_PATH;
            opt.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
        }
        rlimit small{64 * 1024, saved.rlim_max};
        setrlimit(RLIMIT_FSIZE, &small);
        Result r = run({"-o", out, big}, opt);
        setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_EQ(r.signal, SIGXFSZ) << "named " << named << ": " << r.err;
        EXPECT_EQ(read_file(out), "old");
        EXPECT_EQ(entries(), (std::vector<std::string>{"big", "out"})) << "named " << named;
    }
}

// ---------------------------------------------------------------- closed descriptors

// A closed standard descriptor gets /dev/null before anything is opened, so
// that the temporary file cannot take its number: a warning never lands in
// the converted file, and output or input through a closed descriptor
// still fails.
TEST_F(CliTest, ClosedStandardDescriptors) {
    std::string bad = file("bad", "A\x80" "B");
    std::string out = dir + "/out";
    RunOptions opt;
    opt.closed = {2};
    Result r = run({"-c", "-o", out, bad}, opt);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(out), "AB");

    opt.closed = {1};
    r = run({bad}, opt);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "hkiconv: standard output: Bad file descriptor\n");

    opt.closed = {0};
    r = run({"-o", out}, opt);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "hkiconv: standard input: Bad file descriptor\n");
    EXPECT_EQ(read_file(out), "AB");
}

// ---------------------------------------------------------------- options and names

TEST_F(CliTest, OptionsThatIconvUsersType) {
    Result help = run({"--help"});
    Result r = run({"-?"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, help.out);

    r = run({"--usage"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: hkiconv [-cls?V] [-f NAME] [-t NAME] [-o FILE]", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("[--verbose]"), std::string::npos) << r.out;

    Result version = run({"--version"});
    r = run({"-V"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, version.out);

    std::string a = file("a", "A");
    std::string b = file("b with space", "B");
    RunOptions opt;
    opt.input = "C";
    r = run({"--verbose", a, b, "-"}, opt);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ABC");
    EXPECT_EQ(r.err, a + ":\n'" + b + "':\n-:\n");
}

// The suffixes on either name reach the module as behaviour flags: the
// fixture module writes the flags it was opened with at the end.
struct NameCase {
    std::vector<std::string> args;
    std::string out;
};

void PrintTo(const NameCase &c, std::ostream *os) {
    for (const std::string &a : c.args) *os << a << ' ';
}

class NameTest : public CliTest, public testing::WithParamInterface<NameCase> {};

TEST_P(NameTest, SuffixesBecomeFlags) {
    RunOptions opt;
    opt.env[HKICONV_MODULE_DIR_ENV] = HKICONV_FLAGS_MODULE_DIR;
    opt.input = "x";
    std::vector<std::string> args = {"-f", "FLAGS"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    Result r = run(args, opt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NameTest,
    testing::Values(NameCase{{}, "x[flags 0x0000]"},
                    NameCase{{"-t", "UTF-8//"}, "x[flags 0x0000]"},
                    NameCase{{"-t", "utf-8//translit"}, "x[flags 0x4000]"},
                    NameCase{{"-f", "FLAGS//TRANSLIT"}, "x[flags 0x4000]"},
                    NameCase{{"-f", "FLAGS//"}, "x[flags 0x0000]"},
                    NameCase{{"-t", "UTF-8//TRANSLIT//IGNORE"}, "x[flags 0x4000]"},
                    NameCase{{"-t", "UTF-8//TRANSLIT,IGNORE"}, "x[flags 0x4000]"},
                    NameCase{{"-t", "UTF-8//TRANSLIT", "--restore-escapes"}, "x[flags 0x6400]"}));

TEST_F(CliTest, TheSuffixesWorkWithTheRealModule) {
    RunOptions opt;
    opt.input = "\xA4\x40\x80";
    Result r = run({"-f", "big5-hkscs-2008//", "-t", "UTF-8//TRANSLIT//IGNORE", "-s"}, opt);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "\xE4\xB8\x80");
    EXPECT_EQ(r.err, "");
}

// ---------------------------------------------------------------- messages

// With -c, --substitute or --escape-illegal a file gives a few warnings and
// then one line that counts them all; -s leaves out both.
struct Many {
    std::vector<std::string> args;
    std::string summary; // "" for none
    std::size_t out_size;
};

void PrintTo(const Many &c, std::ostream *os) {
    for (const std::string &a : c.args) *os << a << ' ';
}

class ManyTest : public CliTest, public testing::WithParamInterface<Many> {};

TEST_P(ManyTest, AFewWarningsThenASummary) {
    const Many &c = GetParam();
    // 100,000 malformed bytes, then 2 unmapped pairs.
    std::string input;
    for (int i = 0; i < 100000; ++i) input += "a\x80";
    input += "\x81\x40\x81\x40";
    std::string path = file("bad", input);
    std::vector<std::string> args = c.args;
    args.push_back(path);
    Result r = run(args, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.size(), c.out_size);
    std::istringstream lines(r.err);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    if (c.summary.empty()) {
        EXPECT_EQ(r.err, "");
        return;
    }
    ASSERT_EQ(got.size(), 6u) << r.err;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(got[i].rfind("hkiconv: " + path + ": illegal input at byte " +
                                   std::to_string(2 * i + 1) + ": 0x80 (",
                               0),
                  0u)
            << got[i];
    EXPECT_EQ(got[5], "hkiconv: " + path + ": " + c.summary);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ManyTest,
    testing::Values(
        Many{{"-c"}, "100000 illegal sequences and 2 unmapped characters dropped", 100000},
        Many{{"--substitute"}, "100000 illegal sequences and 2 unmapped characters replaced",
             100000 * 4 + 2 * 3},
        Many{{"--escape-illegal"}, "100000 illegal sequences and 2 unmapped characters escaped",
             100000 * 7 + 4 * 6},
        Many{{"-c", "-s"}, "", 100000}));

// Unmapped characters alone are counted as such.
TEST_F(CliTest, SummaryOfUnmappedCharacters) {
    std::string input;
    for (int i = 0; i < 6; ++i) input += "\x81\x40";
    std::string path = file("bad", input);
    Result r = run({"-c", path});
    EXPECT_EQ(r.status, 1);
    std::size_t last = r.err.rfind("hkiconv: ");
    EXPECT_EQ(r.err.substr(last), "hkiconv: " + path + ": 6 unmapped characters dropped\n") << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 6) << r.err;
}

// A module that cannot say what stopped it is taken to refuse one
// malformed byte at a time.
TEST_F(CliTest, AModuleWithoutStopInformation) {
    RunOptions opt;
    opt.env[HKICONV_MODULE_DIR_ENV] = HKICONV_FLAGS_MODULE_DIR;
    opt.input = "a\xFF\xFF" "b";
    Result r = run({"-f", "FLAGS", "-c"}, opt);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ab[flags 0x0000]");
    EXPECT_EQ(r.err, "hkiconv: standard input: illegal input at byte 1: 0xFF (dropped)\n"
                     "hkiconv: standard input: illegal input at byte 2: 0xFF (dropped)\n");
}

// Names in messages are quoted where a shell would need it, so that no
// name can break a message into lines or reach a terminal raw.
struct QuotedName {
    const char *name;
    const char *shown;
};


// The directory is a plain name, so the quoting opens before it.
std::string in_dir(const std::string &dir, const char *quoted) {
    return std::string(quoted).insert(1, dir + "/");
}

TEST_F(CliTest, FileNamesInMessagesAreQuoted) {
    const QuotedName cases[] = {
        {"new\nline", "'new'$'\\n''line'"},
        {"esc\x1b[31m", "'esc'$'\\033''[31m'"},
        {"bad\xff", "'bad'$'\\377'"},
        {"tab\t", "'tab'$'\\t'"},
        {"\xe9t\xc3\xa9", "''$'\\351''t\xc3\xa9'"},
    };
    for (const QuotedName &c : cases) {
        std::string path = file(c.name, "\x80");
        Result r = run({path});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "hkiconv: " + in_dir(dir, c.shown) + ": illegal input at byte 0: 0x80\n")
            << c.shown;
        unlink(path.c_str());
    }
    // Printable UTF-8 is shown as it is.
    std::string path = file("\xe9\xa6\x99\xe6\xb8\xaf", "\x80");
    Result r = run({path});
    EXPECT_EQ(r.err, "hkiconv: " + path + ": illegal input at byte 0: 0x80\n");
}

// The quoting of file names, against what coreutils print for the same names.
TEST(QuoteName, AsCoreutilsQuoteThem) {
    const QuotedName cases[] = {
        {"plain-name_1.txt", "plain-name_1.txt"},
        {"", "''"},
        {"x\n", "'x'$'\\n'"},
        {"\n", "''$'\\n'"},
        {"x\ny", "'x'$'\\n''y'"},
        {"a b", "'a b'"},
        {"it's", "\"it's\""},
        {"a'b c", "\"a'b c\""},
        {"a'b\nc", "'a'\\''b'$'\\n''c'"},
        {"it's$x", "'it'\\''s$x'"},
        {"a\tb", "'a'$'\\t''b'"},
        {"a\x1b" "b", "'a'$'\\033''b'"},
        {"\xff", "''$'\\377'"},
        {"\xc2\x85", "''$'\\302\\205'"},
        {"\x7f", "''$'\\177'"},
        {"\r\a\b\f\v", "''$'\\r\\a\\b\\f\\v'"},
        {"\xc3\xa9", "\xc3\xa9"},
        {"a:b", "'a:b'"},
        {"#a", "'#a'"},
        {"a#", "a#"},
        {"~x", "'~x'"},
        {"a~", "a~"},
        {"{", "'{'"},
        {"a{b", "a{b"},
        {"a$b", "'a$b'"},
        {"a\"b", "'a\"b'"},
        {"a\\b", "'a\\b'"},
        {"a*", "'a*'"},
        {"a=b", "'a=b'"},
        {"%a,+b@c]", "%a,+b@c]"},
        {"'", "\"'\""},
        {"a'!", "'a'\\''!'"},
        {"'#", "''\\''#'"},
        {"a' :", "\"a' :\""},
    };
    for (const QuotedName &c : cases) EXPECT_EQ(hkcli::quote_name(c.name), c.shown) << c.shown;
}

TEST_F(CliTest, MessagesSayEachThingOnce) {
    Result r = run({"-f", "FOO"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("hkiconv: no conversion from FOO to UTF-8 (no module ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("conversion", r.err.find("conversion") + 1), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

}  // namespace

// ---------------------------------------------------------------- pieces

// A file converted in pieces by several threads against the same file in
// one stream (-j 1): output, messages, offsets and status are the same. The
// environment cuts small files into small pieces; the trace line it asks
// for says how many pieces there were, and is taken out of the messages.
struct Pieces {
    Result r;
    std::string trace; // "pieces: N[, one stream from byte B]"
};

Pieces run_in_pieces(const std::vector<std::string> &args, std::size_t piece_size,
                     RunOptions opt = {}) {
    opt.env = {{"HKICONV_PIECE_SIZE", std::to_string(piece_size)},
               {"HKICONV_PARALLEL_MIN", "0"},
               {"HKICONV_PIECE_TRACE", "1"}};
    std::vector<std::string> all = {"-j", "4"};
    all.insert(all.end(), args.begin(), args.end());
    Pieces p;
    p.r = run(all, opt);
    std::istringstream lines(p.r.err);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("hkiconv: pieces: ", 0) == 0)
            p.trace += (p.trace.empty() ? "" : "; ") + line.substr(9);
        else
            kept += line + "\n";
    }
    p.r.err = kept;
    return p;
}

// The number of pieces of the first file in a trace.
unsigned long pieces_in(const std::string &trace) {
    return std::strtoul(trace.c_str() + std::strlen("pieces: "), nullptr, 10);
}

// Compares; returns the trace for further checks.
std::string expect_as_one_stream(const std::vector<std::string> &args, std::size_t piece_size,
                                 const std::string &what) {
    std::vector<std::string> one = {"-j", "1"};
    one.insert(one.end(), args.begin(), args.end());
    Result ref = run(one);
    Pieces got = run_in_pieces(args, piece_size);
    EXPECT_EQ(got.r.status, ref.status) << what << "\n" << ref.err;
    EXPECT_EQ(got.r.err, ref.err) << what;
    EXPECT_TRUE(got.r.out == ref.out) << what << ": " << got.r.out.size() << " bytes against "
                                      << ref.out.size();
    return got.trace;
}

const std::vector<std::vector<std::string>> every_behaviour = {
    {}, {"-c"}, {"--substitute"}, {"--escape-illegal"}, {"-c", "-s"}, {"--substitute", "-s"}};

std::string joined(const std::vector<std::string> &args) {
    std::string s;
    for (const std::string &a : args) s += (s.empty() ? "" : " ") + a;
    return s.empty() ? "(stop)" : s;
}

// Text of many lines: two-byte characters, HKSCS, composed characters and
// ASCII, so that pieces end after line feeds, spaces and punctuation.
std::string lines_of_text(std::size_t size) {
    std::string text;
    while (text.size() < size) text += sample() + "plain ASCII, line " + std::to_string(text.size()) + "\n";
    return text;
}

TEST_F(CliTest, PiecesGiveWhatOneStreamGivesWhereverTheFaultIs) {
    constexpr std::size_t piece = 256;
    const std::string text = lines_of_text(6000);
    struct Fault {
        const char *what;
        std::string bytes;
    };
    const Fault faults[] = {
        {"illegal byte", "\x80"},
        {"unmapped pair", "\x81\x40"},
        {"lead byte before a line feed", "\xA4\n"},
        {"lead byte before a byte that is no trail byte", "\xA4\xA0"},
    };
    const std::size_t places[] = {10, text.size() / 2, text.size() - 20};
    const char *place_names[] = {"first piece", "middle piece", "last piece"};
    for (const Fault &f : faults)
        for (std::size_t i = 0; i < 3; ++i) {
            std::string input = text;
            input.insert(places[i], f.bytes);
            std::string path = file("input", input);
            for (const auto &behaviour : every_behaviour) {
                std::vector<std::string> args = behaviour;
                args.push_back(path);
                std::string what = std::string(f.what) + " in the " + place_names[i] + ", " +
                                   joined(behaviour);
                std::string trace = expect_as_one_stream(args, piece, what);
                // Stopping leaves pieces after the fault unconverted.
                EXPECT_GT(pieces_in(trace), behaviour.empty() ? 1 : input.size() / piece)
                    << what << ": " << trace;
            }
        }
}

TEST_F(CliTest, PiecesGiveWhatOneStreamGivesForFaultsEverywhere) {
    // More faults than warnings, in every piece, and a character cut by the
    // end of the file; also a second file whose offsets count from its start.
    std::string input = lines_of_text(20000);
    for (std::size_t at = 7; at < input.size(); at += 331) input[at] = '\x80';
    for (std::size_t at = 100; at + 2 < input.size(); at += 977) input.replace(at, 2, "\x81\x40");
    // More faults in one piece than warnings.
    for (int i = 0; i < 300; ++i) input.insert(input.size() / 2, i % 3 ? "\x80" : "\x81\x40");
    input += "\xA4";
    std::string first = file("first", input);
    std::string second = file("second", lines_of_text(3000) + "\xFF" + lines_of_text(3000));
    for (std::size_t piece : {64, 1000}) {
        for (const auto &behaviour : every_behaviour) {
            std::vector<std::string> args = behaviour;
            args.insert(args.end(), {first, second});
            std::string what = joined(behaviour) + ", pieces of " + std::to_string(piece);
            std::string trace = expect_as_one_stream(args, piece, what);
            EXPECT_GT(pieces_in(trace), behaviour.empty() ? 1u : 10u) << what << ": " << trace;
        }
    }
}

// Pieces end after the last byte below 0x40 within their size: faults put
// right at, before and after the size, with line feeds all around, end up
// on each side of a cut.
TEST_F(CliTest, PiecesGiveWhatOneStreamGivesAtTheirEnds) {
    constexpr std::size_t piece = 64;
    const std::string bad[] = {"\x80", "\x81\x40", "\xA4\n", "\xA4\xA1", "\xA4\x40", "\xA4\x7F", "\xFF\xFF"};
    for (const std::string &b : bad)
        for (std::size_t at = piece - 3; at <= piece + 1; ++at) {
            std::string input(3 * piece, '\n');
            input.replace(at, b.size(), b);
            input.replace(2 * piece + (at - piece), b.size(), b);
            // A file that ends with a cut character right at a piece's end.
            std::string cut = input.substr(0, 2 * piece - 1) + "\xA4";
            for (const std::string &bytes : {input, cut}) {
                std::string path = file("input", bytes);
                for (const auto &behaviour : every_behaviour) {
                    std::vector<std::string> args = behaviour;
                    args.push_back(path);
                    expect_as_one_stream(args, piece,
                                         hktest::hex(b) + " at " + std::to_string(at) + ", " +
                                             std::to_string(bytes.size()) + " bytes, " +
                                             joined(behaviour));
                }
            }
        }
}

// Pieces end after any byte that is no lead byte (0x81-0xFE): also after
// the trail byte of a pair, so text without a byte below 0x40 is cut too.
// A stretch of nothing but lead bytes cannot be cut: the file, or its rest
// from the last piece that could be cut, is converted in one stream.
TEST_F(CliTest, TextWithoutBytesBelow0x40OrWithOnlyLeadBytes) {
    std::string no_low;
    while (no_low.size() < 5000) no_low += "\xA4\xA4\xA4\x40\xB3\x6F\x88\x62\xA4\xA1" "ab";
    std::string no_low_faults = no_low;
    no_low_faults.insert(2501, "\x80");  // after an odd number of bytes
    no_low_faults.insert(1000, "\x81\x40");
    no_low_faults.insert(3001, "\xA4\x80");
    no_low_faults += "\xA4";
    std::string leads;  // two-byte characters whose trail bytes are lead bytes too
    while (leads.size() < 3000) leads += "\xA4\xA4\xA4\xA1\xB3\xA1\xFE\xFE";
    const std::string before = lines_of_text(1000);
    struct Case {
        const char *what;
        std::string input;
        bool cut;        // into more than one piece
        long one_stream; // from this byte, or -1
    };
    const Case cases[] = {
        {"no byte below 0x40", no_low, true, -1},
        {"faults, no byte below 0x40", no_low_faults, true, -1},
        {"lead bytes alone", leads + "\xA4", false, 0},
        {"lines, then lead bytes alone", before + leads + "\x80" + leads + "\xA4", true,
         static_cast<long>(before.size())},
    };
    for (const Case &c : cases) {
        std::string path = file("input", c.input);
        for (const auto &behaviour : every_behaviour) {
            std::vector<std::string> args = behaviour;
            args.push_back(path);
            std::string what = std::string(c.what) + ", " + joined(behaviour);
            std::string trace = expect_as_one_stream(args, 256, what);
            EXPECT_EQ(pieces_in(trace) > 1, c.cut) << what << ": " << trace;
            EXPECT_EQ(trace.find(", one stream from byte ") == std::string::npos, c.one_stream < 0)
                << what << ": " << trace;
            if (c.one_stream >= 0) {
                EXPECT_EQ(trace.substr(std::min(trace.find(", one"), trace.size())),
                          ", one stream from byte " + std::to_string(c.one_stream))
                    << what;
            }
        }
    }
}

// Messages and output in one file, in the order they were written.
TEST_F(CliTest, PiecesWriteMessagesBetweenTheirOutputsAsOneStreamDoes) {
    std::string input = lines_of_text(4000);
    for (std::size_t at = 500; at < input.size(); at += 700) input[at] = '\x80';
    std::string path = file("input", input);
    for (const auto &behaviour : every_behaviour) {
        std::string both[2];
        for (int pieces = 0; pieces < 2; ++pieces) {
            std::string out = dir + "/both";
            std::string command = std::string(pieces ? "HKICONV_PIECE_SIZE=128 HKICONV_PARALLEL_MIN=0 " : "") +
                                  "'" HKICONV_CLI_PATH "' -j " + (pieces ? "4 " : "1 ") +
                                  joined(behaviour) + " '" + path + "' > '" + out + "' 2>&1";
            if (behaviour.empty()) command.replace(command.find("(stop)"), 6, "");
            int status = std::system(command.c_str());
            ASSERT_TRUE(WIFEXITED(status)) << command;
            EXPECT_EQ(WEXITSTATUS(status), 1) << command;
            both[pieces] = read_file(out);
            unlink(out.c_str());
        }
        EXPECT_TRUE(both[0] == both[1]) << joined(behaviour);
    }
}

TEST_F(CliTest, PiecesWrittenToAFile) {
    std::string input = lines_of_text(10000);
    std::string path = file("input", input);
    std::string out = dir + "/out";
    Pieces p = run_in_pieces({"-o", out, path}, 100);
    EXPECT_EQ(p.r.status, 0) << p.r.err;
    EXPECT_GT(pieces_in(p.trace), 50u);
    EXPECT_TRUE(read_file(out) == reference(input));
    unlink(out.c_str());
}

TEST_F(CliTest, PiecesOntoAFullDiskOrAClosedPipe) {
    std::string path = file("input", lines_of_text(100000));
    RunOptions full;
    full.stdout_path = "/dev/full";
    Pieces p = run_in_pieces({path}, 1000, full);
    EXPECT_EQ(p.r.status, 2);
    EXPECT_EQ(p.r.err, "hkiconv: standard output: No space left on device\n");
    EXPECT_GT(pieces_in(p.trace), 1u) << p.trace;
    RunOptions closed;
    closed.close_stdout = true;
    p = run_in_pieces({path}, 1000, closed);
    EXPECT_EQ(p.r.signal, SIGPIPE);
    EXPECT_EQ(p.r.err, "");
}

// Standard input, a regular file here, is read from where it stands, in one
// stream; so is a conversion that restores escapes.
TEST_F(CliTest, StandardInputAndRestorationAreOneStream) {
    std::string input = lines_of_text(5000) + "IL--41\x80";
    std::string path = file("input", input);
    std::string err = dir + "/err";
    std::string command = "HKICONV_PIECE_SIZE=64 HKICONV_PARALLEL_MIN=0 HKICONV_PIECE_TRACE=1 '" HKICONV_CLI_PATH
                          "' -j 4 -c - < '" + path + "' > /dev/null 2> '" + err + "'";
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << command;
    EXPECT_EQ(WEXITSTATUS(status), 1) << command;
    std::string said = read_file(err);
    EXPECT_NE(said.find("illegal input at byte " + std::to_string(input.size() - 1)), std::string::npos)
        << said;
    EXPECT_EQ(said.find("pieces:"), std::string::npos) << said;
    Pieces p = run_in_pieces({"-c", "--restore-escapes", path}, 64);
    EXPECT_EQ(p.trace, "");
    unlink(err.c_str());
}

TEST_F(CliTest, NumberOfThreads) {
    std::string path = file("input", lines_of_text(100));
    for (const char *n : {"1", "3", "64"}) {
        Result r = run({"-j", n, path});
        EXPECT_EQ(r.status, 0) << n << r.err;
        EXPECT_TRUE(r.out == reference(lines_of_text(100))) << n;
    }
    Result r = run({"--jobs=2", path});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char *n : {"0", "65", "x", "-1", "2x", ""}) {
        Result bad = run({"-j", n, path});
        EXPECT_EQ(bad.status, 2) << n;
        EXPECT_EQ(bad.err.rfind(std::string("hkiconv: invalid number of threads '") + n +
                                    "': 1 to 64\n",
                                0),
                  0u)
            << bad.err;
    }
}

// ---------------------------------------------------------------- UTF-8 to BIG5-HKSCS2008

namespace {

// The UTF-8 to BIG5-HKSCS2008 module file, loaded as a host loads it, for
// its own answer through one stream.
struct ReverseModule {
    void *lib = nullptr;
    void *(*open)(int, void *) = nullptr;
    unsigned int (*iconv)(void *, const char **, unsigned int *, char **, unsigned int *) = nullptr;
    void (*close)(void *) = nullptr;
};

const ReverseModule &reverse_module() {
    static const ReverseModule m = [] {
        ReverseModule r;
        r.lib = dlopen(HKICONV_REVERSE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (r.lib == nullptr) return r;
        r.open = reinterpret_cast<decltype(r.open)>(dlsym(r.lib, "_icv_open_attr"));
        r.iconv = reinterpret_cast<decltype(r.iconv)>(dlsym(r.lib, "_icv_iconv"));
        r.close = reinterpret_cast<decltype(r.close)>(dlsym(r.lib, "_icv_close"));
        return r;
    }();
    return m;
}

// The module's output for the whole input in one call and the flush, with
// the given flags; the input must convert to its end.
std::string reverse_answer(const std::string &input, int flags) {
    const ReverseModule &m = reverse_module();
    if (m.open == nullptr || m.iconv == nullptr || m.close == nullptr) {
        ADD_FAILURE() << "cannot load " HKICONV_REVERSE_MODULE_PATH ": " << dlerror();
        return {};
    }
    void *h = m.open(flags, nullptr);
    std::string out(input.size() * 8 + 64, '\0');
    const char *in = input.data();
    auto inleft = static_cast<unsigned int>(input.size());
    char *op = out.data();
    auto outleft = static_cast<unsigned int>(out.size());
    EXPECT_NE(m.iconv(h, &in, &inleft, &op, &outleft), ICV_ERROR) << hktest::hex(input);
    EXPECT_EQ(inleft, 0u) << hktest::hex(input);
    EXPECT_NE(m.iconv(h, nullptr, nullptr, &op, &outleft), ICV_ERROR);
    m.close(h);
    out.resize(out.size() - outleft);
    return out;
}

// The transliteration plug-in is loaded from this one place only; where it
// is installed, transliteration gives its own answers instead of '?'.
constexpr const char *translit_plugin = "/usr/lib/iconv/cjkv_translit.so.1";
bool translit_plugin_present() { return access(translit_plugin, F_OK) == 0; }

const std::vector<std::string> to_big5 = {"-f", "UTF-8", "-t", "BIG5-HKSCS2008"};

std::vector<std::string> to_big5_with(std::vector<std::string> args) {
    args.insert(args.begin(), to_big5.begin(), to_big5.end());
    return args;
}

// Each kind of fault once, five in all (so each gets its message): illegal
// C3 cut by '(' at 1, an emoji without a code at 4, the overlong C0 AF at 9
// and 10 (a byte each), U+4E00 at 12, and E4 B8 cut by the end at 16.
const std::string mixed_utf8 = "a\xC3(b\xF0\x9F\x98\x80" "c\xC0\xAF" "d\xE4\xB8\x80" "e\xE4\xB8";
const std::string emoji = "\xF0\x9F\x98\x80";
const std::string mixed_emoji_escape = "NI--F0NI--9FNI--98NI--80";

std::string mixed_messages(const char *illegal, const char *unmapped) {
    return std::string("hkiconv: {F}: illegal input at byte 1: 0xC3 (") + illegal + ")\n" +
           "hkiconv: {F}: no mapping for 0xF0 0x9F 0x98 0x80 at byte 4 (" + unmapped + ")\n" +
           "hkiconv: {F}: illegal input at byte 9: 0xC0 (" + illegal + ")\n" +
           "hkiconv: {F}: illegal input at byte 10: 0xAF (" + illegal + ")\n" +
           "hkiconv: {F}: incomplete character at end of input at byte 16: 0xE4 0xB8 (" +
           illegal + ")\n";
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(
    ToBig5, BadInputTest,
    testing::Values(
        BadInput{"clean, with the composed and the lone E circumflex",
                 "a\xE4\xB8\x80\xC3\x8A\xCC\x84\xC3\x8A" "b", to_big5, 0,
                 "a\xA4\x40\x88\x62\x88\x66" "b", ""},
        BadInput{"stop: C3 cut by an ASCII byte", "a\xC3(b", to_big5, 1, "a",
                 "hkiconv: {F}: illegal input at byte 1: 0xC3\n"},
        BadInput{"stop: no code", "a" + emoji + "b", to_big5, 1, "a",
                 "hkiconv: {F}: no mapping for 0xF0 0x9F 0x98 0x80 at byte 1\n"},
        BadInput{"stop: U+FFFD has no code", "a\xEF\xBF\xBD", to_big5, 1, "a",
                 "hkiconv: {F}: no mapping for 0xEF 0xBF 0xBD at byte 1\n"},
        BadInput{"stop: a surrogate", "a\xED\xA0\x80", to_big5, 1, "a",
                 "hkiconv: {F}: illegal input at byte 1: 0xED\n"},
        BadInput{"stop: beyond U+10FFFF", "a\xF4\x90\x80\x80", to_big5, 1, "a",
                 "hkiconv: {F}: illegal input at byte 1: 0xF4\n"},
        BadInput{"stop: cut by the end", "a\xE4\xB8", to_big5, 1, "a",
                 "hkiconv: {F}: incomplete character at end of input at byte 1: 0xE4 0xB8\n"},
        BadInput{"stop: a waiting E circumflex is written first", "\xC3\x8A" + emoji, to_big5, 1,
                 "\x88\x66", "hkiconv: {F}: no mapping for 0xF0 0x9F 0x98 0x80 at byte 2\n"},
        BadInput{"-c", mixed_utf8, to_big5_with({"-c"}), 1, "a(bcd\xA4\x40" "e",
                 mixed_messages("dropped", "dropped")},
        BadInput{"//IGNORE -s", mixed_utf8, {"-f", "UTF-8", "-t", "BIG5-HKSCS2008//IGNORE", "-s"},
                 1, "a(bcd\xA4\x40" "e", ""},
        BadInput{"--substitute", mixed_utf8, to_big5_with({"--substitute"}), 1,
                 "a?(b?c??d\xA4\x40" "e?", mixed_messages("replaced", "replaced")},
        BadInput{"--substitute: one '?' per surrogate byte, as the module", "a\xED\xA0\x80" "b",
                 to_big5_with({"--substitute", "-s"}), 1, "a???b", ""},
        BadInput{"--escape-illegal", mixed_utf8, to_big5_with({"--escape-illegal"}), 1,
                 "aIL--C3(b" + mixed_emoji_escape + "cIL--C0IL--AFd\xA4\x40" "eIL--E4IL--B8",
                 mixed_messages("escaped", "escaped")},
        BadInput{"--escape-illegal: a lone C3 at the end", "a\xC3", to_big5_with({"--escape-illegal", "-s"}),
                 1, "aIL--C3", ""},
        BadInput{"--escape-unmapped alone stops at illegal input", mixed_utf8,
                 to_big5_with({"--escape-unmapped"}), 1, "a",
                 "hkiconv: {F}: illegal input at byte 1: 0xC3\n"},
        BadInput{"--escape-unmapped", "a" + emoji + "b\xEF\xBF\xBD", to_big5_with({"--escape-unmapped"}),
                 1, "a" + mixed_emoji_escape + "bNI--EFNI--BFNI--BD",
                 "hkiconv: {F}: no mapping for 0xF0 0x9F 0x98 0x80 at byte 1 (escaped)\n"
                 "hkiconv: {F}: no mapping for 0xEF 0xBF 0xBD at byte 6 (escaped)\n"},
        BadInput{"--escape-unmapped -c", mixed_utf8, to_big5_with({"--escape-unmapped", "-c"}), 1,
                 "a(b" + mixed_emoji_escape + "cd\xA4\x40" "e", mixed_messages("dropped", "escaped")},
        BadInput{"--escape-unmapped --substitute", mixed_utf8,
                 to_big5_with({"--substitute", "--escape-unmapped", "-s"}), 1,
                 "a?(b" + mixed_emoji_escape + "c??d\xA4\x40" "e?", ""},
        BadInput{"//TRANSLIT still stops at illegal input", mixed_utf8,
                 {"-f", "UTF-8", "-t", "BIG5-HKSCS2008//TRANSLIT"}, 1, "a",
                 "hkiconv: {F}: illegal input at byte 1: 0xC3\n"},
        BadInput{"--escape-unmapped --escape-illegal", mixed_utf8,
                 to_big5_with({"--escape-unmapped", "--escape-illegal", "-s"}), 1,
                 "aIL--C3(b" + mixed_emoji_escape + "cIL--C0IL--AFd\xA4\x40" "eIL--E4IL--B8", ""},
        BadInput{"a clean file with every option", "a\xE4\xB8\x80", to_big5_with({"--escape-illegal", "--escape-unmapped"}),
                 0, "a\xA4\x40", ""}));

// From BIG5-HKSCS2008, where the module calls a pair without a character
// illegal input, --escape-unmapped still escapes it, with NI--, whatever
// becomes of illegal input; --escape-illegal alone keeps the module's IL--.
INSTANTIATE_TEST_SUITE_P(
    EscapeUnmappedFromBig5, BadInputTest,
    testing::Values(
        BadInput{"alone", "A\x81\x40" "B\x80" "C", {"--escape-unmapped"}, 1, "ANI--81NI--40B",
                 "hkiconv: {F}: no mapping for 0x81 0x40 at byte 1 (escaped)\n"
                 "hkiconv: {F}: illegal input at byte 4: 0x80\n"},
        BadInput{"with -c", "A\x81\x40" "B\x80" "C", {"-c", "--escape-unmapped"}, 1,
                 "ANI--81NI--40BC",
                 "hkiconv: {F}: no mapping for 0x81 0x40 at byte 1 (escaped)\n"
                 "hkiconv: {F}: illegal input at byte 4: 0x80 (dropped)\n"},
        BadInput{"with --substitute", "A\x81\x40" "B\x80" "C",
                 {"--escape-unmapped", "--substitute", "-s"}, 1, "ANI--81NI--40B" + fffd + "C", ""},
        BadInput{"with --escape-illegal", "A\x81\x40" "B\x80" "C",
                 {"--escape-unmapped", "--escape-illegal", "-s"}, 1, "ANI--81NI--40BIL--80C", ""}));

// Without the plug-in, transliteration writes the module's '?' for a
// character without a code, as the system's iconv does, and that is no
// fault of the input.
TEST_F(CliTest, ToBig5TranslitWithoutThePlugin) {
    if (translit_plugin_present())
        GTEST_SKIP() << translit_plugin << " is installed; the engine's tests cover it";
    std::string path = file("in", mixed_utf8);
    Result r = run({"-f", "UTF-8//TRANSLIT", "-t", "BIG5-HKSCS2008", "-c", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(hktest::hex(r.out), hktest::hex("a(b?cd\xA4\x40" "e"));
    EXPECT_EQ(r.err, replace_all("hkiconv: {F}: illegal input at byte 1: 0xC3 (dropped)\n"
                                 "hkiconv: {F}: illegal input at byte 9: 0xC0 (dropped)\n"
                                 "hkiconv: {F}: illegal input at byte 10: 0xAF (dropped)\n"
                                 "hkiconv: {F}: incomplete character at end of input at byte 16: "
                                 "0xE4 0xB8 (dropped)\n",
                                 "{F}", path));
    path = file("clean", "a" + emoji + "b\xE2\x80\x94");
    r = run({"-f", "UTF-8", "-t", "BIG5-HKSCS2008//TRANSLIT", path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(hktest::hex(r.out), hktest::hex("a?b\xA1\x58"));
    EXPECT_EQ(r.err, "");
    // --escape-unmapped says otherwise for the same characters.
    r = run({"-f", "UTF-8", "-t", "BIG5-HKSCS2008//TRANSLIT", "--escape-unmapped", path});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("hkiconv: --escape-unmapped and //TRANSLIT exclude each other\n", 0), 0u)
        << r.err;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HKICONV_CLI_TEST_INTERCEPTS_DLOPEN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HKICONV_CLI_TEST_INTERCEPTS_DLOPEN 1
#endif
#endif

// With the plug-in (the one built here, reached through a preloaded
// redirect of its system path), //TRANSLIT on either name writes its
// answers in BIG5-HKSCS, '?' where it has none, and leaves illegal input to
// -c and the like.
TEST_F(CliTest, ToBig5TranslitWithThePlugin) {
#ifdef HKICONV_CLI_TEST_INTERCEPTS_DLOPEN
    GTEST_SKIP() << "the sanitizer's own dlopen comes before a preloaded one";
#endif
    RunOptions opt;
    opt.env["LD_PRELOAD"] = HKICONV_TRANSLIT_REDIRECT_PATH;
    // U+2010, U+F900, U+FF71, U+00AD, the emoji, U+4E00.
    const std::string text = "a\xE2\x80\x90" "b\xEF\xA4\x80\xEF\xBD\xB1\xC2\xAD" + emoji + "\xE4\xB8\x80";
    const std::string expected = "a-b\xB0\x5A\xC7\x7C?\xA4\x40";
    std::string path = file("text", text);
    for (const char *from : {"UTF-8//TRANSLIT", "UTF-8"}) {
        const std::string to = std::strcmp(from, "UTF-8") == 0 ? "BIG5-HKSCS2008//TRANSLIT" : "BIG5-HKSCS2008";
        Result r = run({"-f", from, "-t", to, path}, opt);
        EXPECT_EQ(r.status, 0) << from << ": " << r.err;
        EXPECT_EQ(hktest::hex(r.out), hktest::hex(expected)) << from;
        EXPECT_EQ(r.err, "");
    }
    path = file("bad", "\xE2\x80\x90\xC3(" + text);
    Result r = run({"-f", "UTF-8", "-t", "BIG5-HKSCS2008//TRANSLIT", "-c", path}, opt);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(hktest::hex(r.out), hktest::hex("-(" + expected));
    EXPECT_EQ(r.err, "hkiconv: " + path + ": illegal input at byte 3: 0xC3 (dropped)\n");
}

// What the command writes is the module's own answer through one stream
// with the matching flags, in one read or a byte per read (a character and
// a composition cut by every read), wherever the module can do it itself:
// all but a character cut by the end of the input.
TEST_F(CliTest, ToBig5OutputIsTheModulesWhateverTheReads) {
    RunOptions round;
    round.input = sample();
    const std::string text = run({}, round).out;
    ASSERT_FALSE(text.empty());
    const std::string input = "a\xC3(b" + emoji + "c\xC0\xAF\xC3\x8A\xCC\x8C\xC3\x8A\xF0\x9F" "d" +
                              text.substr(0, 400) + "\xC3\x8A\xED\xA0\x80\xEA\xCC\x84 \xFF" + emoji;
    struct Case {
        std::vector<std::string> args;
        int flags;
    };
    std::vector<Case> cases = {
        {{"-c"}, BEHAV_ILLEGAL_DROP | BEHAV_NONID_DROP},
        {{"--escape-illegal"}, BEHAV_ILLEGAL_HEX | BEHAV_NONID_HEX},
        {{"--escape-unmapped", "-c"}, BEHAV_ILLEGAL_DROP | BEHAV_NONID_HEX},
        {{"--escape-unmapped", "--substitute"}, BEHAV_ILLEGAL_SUBSTITUTE | BEHAV_NONID_HEX},
    };
    // The module's transliteration without the plug-in is the '?' that
    // --substitute writes where the module has no substitute of its own.
    if (!translit_plugin_present())
        cases.push_back({{"--substitute"}, BEHAV_ILLEGAL_SUBSTITUTE | BEHAV_NONID_TRANSLIT});
    for (const Case &c : cases) {
        const std::string expected = reverse_answer(input, c.flags);
        std::vector<std::string> args = to_big5_with(c.args);
        args.push_back("-s");
        RunOptions whole;
        whole.input = input;
        Result r = run(args, whole);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(hktest::hex(r.out), hktest::hex(expected)) << c.args[0];
        RunOptions bytes = whole;
        bytes.byte_by_byte = true;
        r = run(args, bytes);
        EXPECT_EQ(hktest::hex(r.out), hktest::hex(expected)) << c.args[0] << ", a byte per read";
    }
}

// BIG5-HKSCS2008 to UTF-8 and back gives the bytes the sample started as.
TEST_F(CliTest, ToBig5RoundTripOfTheSample) {
    std::string path = file("sample", sample());
    Result there = run({path});
    ASSERT_EQ(there.status, 0) << there.err;
    std::string utf8 = file("utf8", there.out);
    Result back = run(to_big5_with({utf8}));
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_TRUE(back.out == sample()) << "the round trip changed the sample";

    // Characters BIG5-HKSCS lacks come back from their escapes.
    const std::string text = there.out.substr(0, 300) + emoji + "\xEF\xBF\xBD\n";
    Result escaped = run(to_big5_with({"--escape-unmapped", "-s", file("text", text)}));
    EXPECT_EQ(escaped.status, 1);
    Result restored = run({"--restore-escapes", file("escaped", escaped.out)});
    EXPECT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(hktest::hex(restored.out), hktest::hex(text));
}

// Past five warnings a summary; each kind named with what became of it.
TEST_F(CliTest, ToBig5Summaries) {
    std::string input;
    for (int i = 0; i < 6; ++i) input += "a\x80";
    input += emoji + emoji;
    std::string path = file("bad", input);
    struct Case {
        std::vector<std::string> args;
        std::string summary;
        std::size_t out_size;
    };
    for (const Case &c : {
             Case{{"-c"}, "6 illegal sequences and 2 unmapped characters dropped", 6},
             Case{{"--substitute"}, "6 illegal sequences and 2 unmapped characters replaced", 14},
             Case{{"--escape-illegal"}, "6 illegal sequences and 2 unmapped characters escaped",
                  6 * 7 + 8 * 6},
             Case{{"-c", "--escape-unmapped"},
                  "6 illegal sequences dropped and 2 unmapped characters escaped", 6 + 8 * 6},
         }) {
        std::vector<std::string> args = to_big5_with(c.args);
        args.push_back(path);
        Result r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out.size(), c.out_size) << c.args[0];
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 6) << r.err;
        std::size_t last = r.err.rfind("hkiconv: ");
        EXPECT_EQ(r.err.substr(last), "hkiconv: " + path + ": " + c.summary + "\n") << r.err;
    }
    // Unmapped characters alone.
    path = file("unmapped", emoji + emoji + emoji + emoji + emoji + emoji + emoji);
    Result r = run(to_big5_with({"--substitute", path}));
    EXPECT_EQ(r.out, "???????");
    EXPECT_EQ(r.err.substr(r.err.rfind("hkiconv: ")),
              "hkiconv: " + path + ": 7 unmapped characters replaced\n");
}

// A large file in this direction is one stream: pieces are cut after bytes
// that end a BIG5-HKSCS character, which tells nothing in UTF-8.
TEST_F(CliTest, ToBig5IsNeverCutIntoPieces) {
    RunOptions round;
    round.input = sample();
    std::string text = run({}, round).out;
    std::string input;
    while (input.size() < 200000) input += text + emoji;
    std::string path = file("big", input);
    RunOptions opt;
    opt.env["HKICONV_PIECE_SIZE"] = "4096";
    opt.env["HKICONV_PARALLEL_MIN"] = "0";
    opt.env["HKICONV_PIECE_TRACE"] = "1";
    Result r = run(to_big5_with({"-j", "4", "-c", "-s", path}), opt);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out == reverse_answer(input, BEHAV_ILLEGAL_DROP | BEHAV_NONID_DROP));
}

// The new option is where a user looks for it.
TEST_F(CliTest, ToBig5EscapeOptionIsDocumented) {
    for (const char *how : {"--help", "--usage"}) {
        Result r = run({how});
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("--escape-unmapped"), std::string::npos) << how << ":\n" << r.out;
    }
    const std::string page = read_file(HKICONV_SOURCE_DIR "/docs/hkiconv.1");
    EXPECT_NE(page.find(".B \\-\\-escape\\-unmapped\nWrite each character"), std::string::npos);
}

// Once no warning can come any more (-s, or the five are spent) the command
// converts with a handle that repairs by itself and counts what it
// repaired; before that, fault by fault. Both ways must give the same
// output, the same warnings with their offsets, the same summary and the
// same status, in both directions, in one stream and in pieces.
namespace {

struct QuietCase {
    const char *what;
    std::string input;
    std::vector<std::string> args; // the behaviour and the code sets
    int flags;                     // the module's flags for the same output
    bool reverse;                  // UTF-8 to BIG5-HKSCS
};

// The read size of the command: faults around its end meet the switch of
// handles and a read's end at once.
constexpr std::size_t read_size = 256 * 1024;

std::string big5_faults() {
    // Every kind of fault many times: illegal bytes, an unmapped pair, a
    // lead byte before a line feed (replaced as a cut character fault by
    // fault) and one before a byte that is no trail byte, between text.
    std::string text = "a\xA4\x40\x88\x62 ";
    std::string input;
    for (int i = 0; i < 40; ++i)
        input += text + (i % 4 == 0 ? "\xFF\xFF\xFF" : i % 4 == 1 ? "\x81\x40" : i % 4 == 2 ? "\xA4\n" : "\xA4\xA0");
    return input + "z";
}

std::string big5_switch_at_read_end() {
    // Four faults, then the fifth as the last byte of the first read, the
    // sixth (the first that the quiet handle meets) as the first of the
    // next, and a pair cut by the end of the second read.
    std::string input = "\xFF" "a\x80" "b\x81\x40" "c\xA4\n";
    while (input.size() < read_size - 1) input += "\xA4\x40 ";
    input.resize(read_size - 1, 'x');
    input += "\xFF\x80";
    while (input.size() < 2 * read_size - 100) input += "\xA4\x40\n";
    input.resize(2 * read_size - 1, 'y');
    input += "\xA4\x40\xFF" "end";
    return input;
}

std::string utf8_faults() {
    std::string input;
    for (int i = 0; i < 40; ++i)
        input += std::string("a\xE4\xB8\x80 ") +
                 (i % 4 == 0 ? "\xFF\xFF" : i % 4 == 1 ? emoji : i % 4 == 2 ? "\xC3(" : "\xEF\xBF\xBD\xC0\xAF");
    return input + "\xC3\x8A\xCC\x84" "z";
}

std::string utf8_switch_at_read_end() {
    std::string input = emoji + "\xFF" + emoji + "\xC3(";
    while (input.size() < read_size - 1) input += "\xE4\xB8\x80 ";
    input.resize(read_size - 1, 'x');
    input += "\xFF";
    input += emoji;
    while (input.size() < 2 * read_size - 100) input += "\xC3\x8A ";
    input.resize(2 * read_size - 2, 'y');
    input += "\xE4\xB8\x80" + emoji + "end";
    return input;
}

std::vector<QuietCase> quiet_cases() {
    const int drop = BEHAV_ILLEGAL_DROP | BEHAV_NONID_DROP;
    const int hex = BEHAV_ILLEGAL_HEX | BEHAV_NONID_HEX;
    std::vector<QuietCase> cases;
    for (const auto &[name, input] : {std::pair<const char *, std::string>{"faults everywhere", big5_faults()},
                                      {"the switch at a read's end", big5_switch_at_read_end()}}) {
        cases.push_back({name, input, {"-c"}, drop, false});
        cases.push_back({name, input, {"--substitute"}, BEHAV_ILLEGAL_SUBSTITUTE, false});
        cases.push_back({name, input, {"--escape-illegal"}, hex, false});
    }
    for (const auto &[name, input] : {std::pair<const char *, std::string>{"faults everywhere", utf8_faults()},
                                      {"the switch at a read's end", utf8_switch_at_read_end()}}) {
        cases.push_back({name, input, to_big5_with({"-c"}), drop, true});
        cases.push_back({name, input, to_big5_with({"--escape-illegal"}), hex, true});
        // The module has no substitute for a character without a code:
        // those still go one at a time, with the command's '?'.
        cases.push_back({name, input, to_big5_with({"--substitute"}), -1, true});
    }
    return cases;
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> got;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) got.push_back(line);
    return got;
}

}  // namespace

TEST_F(CliTest, QuietConversionGivesWhatFaultByFaultGives) {
    for (const QuietCase &c : quiet_cases()) {
        const std::string path = file("input", c.input);
        std::string what = std::string(c.what) + ", " + joined(c.args);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), {"-j", "1"});
        args.push_back(path);
        const Result warned = run(args);
        args.insert(args.end() - 1, "-s");
        const Result silent = run(args);
        EXPECT_EQ(warned.status, 1) << what;
        EXPECT_EQ(silent.status, 1) << what;
        EXPECT_TRUE(silent.out == warned.out) << what;
        EXPECT_EQ(silent.err, "") << what;
        if (c.flags >= 0) {
            const std::string expected =
                c.reverse ? reverse_answer(c.input, c.flags) : module_answer(c.input, c.flags);
            EXPECT_TRUE(warned.out == expected) << what << ": " << warned.out.size() << " bytes against "
                                                << expected.size();
        }
        // Five warnings with their offsets, then the summary of them all.
        const std::vector<std::string> got = lines(warned.err);
        ASSERT_EQ(got.size(), 6u) << what << "\n" << warned.err;
        for (int i = 0; i < 5; ++i) EXPECT_NE(got[i].find(" at byte "), std::string::npos) << what;
        EXPECT_NE(got[5].find(" sequences"), std::string::npos) << what << ": " << got[5];
        if (!c.reverse) {
            // In pieces as in one stream, with and without warnings.
            for (bool quiet : {false, true}) {
                std::vector<std::string> piece_args = c.args;
                if (quiet) piece_args.push_back("-s");
                piece_args.push_back(path);
                const Pieces p = run_in_pieces(piece_args, std::max<std::size_t>(64, c.input.size() / 8));
                const Result &one = quiet ? silent : warned;
                EXPECT_EQ(p.r.status, one.status) << what;
                EXPECT_EQ(p.r.err, one.err) << what;
                EXPECT_TRUE(p.r.out == one.out) << what << ", in pieces";
                EXPECT_GT(pieces_in(p.trace), 1u) << what << ": " << p.trace;
            }
        }
    }
}

// The offsets of the first warnings, and the summary's counts by kind,
// are those of each fault.
TEST_F(CliTest, QuietConversionCountsEachKind) {
    const std::string path = file("input", big5_switch_at_read_end());
    const Result r = run({"-j", "1", "-c", path});
    EXPECT_EQ(r.err, "hkiconv: " + path + ": illegal input at byte 0: 0xFF (dropped)\n" +
                         "hkiconv: " + path + ": illegal input at byte 2: 0x80 (dropped)\n" +
                         "hkiconv: " + path + ": no mapping for 0x81 0x40 at byte 4 (dropped)\n" +
                         "hkiconv: " + path + ": illegal input at byte 7: 0xA4 (dropped)\n" +
                         "hkiconv: " + path + ": illegal input at byte " + std::to_string(read_size - 1) +
                         ": 0xFF (dropped)\n" + "hkiconv: " + path +
                         ": 6 illegal sequences and 1 unmapped character dropped\n");
}

// A fault that stops the run after the warnings are spent is reported at
// its offset, and the summary counts what went before it.
TEST_F(CliTest, QuietConversionStopsWhereFaultByFaultStops) {
    std::string input = "a";
    for (int i = 0; i < 7; ++i) input += emoji;
    input += "b\xFF" + emoji + "c";
    const std::string path = file("input", input);
    for (const char *silent : {"", "-s"}) {
        std::vector<std::string> args = to_big5_with({"--escape-unmapped", path});
        if (*silent) args.insert(args.begin(), silent);
        const Result r = run(args);
        EXPECT_EQ(r.status, 1);
        std::string escapes;
        for (int i = 0; i < 7; ++i) escapes += mixed_emoji_escape;
        EXPECT_EQ(r.out, "a" + escapes + "b");
        std::string expected;
        if (!*silent)
            for (int i = 0; i < 5; ++i)
                expected += "hkiconv: " + path + ": no mapping for 0xF0 0x9F 0x98 0x80 at byte " +
                            std::to_string(1 + 4 * i) + " (escaped)\n";
        expected += "hkiconv: " + path + ": illegal input at byte 30: 0xFF\n";
        if (!*silent) expected += "hkiconv: " + path + ": 7 unmapped characters escaped\n";
        EXPECT_EQ(r.err, expected) << silent;
    }
}
