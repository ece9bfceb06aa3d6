// The hkiconv command, run as a separate process: output against the module
// called directly, messages and exit statuses, -o and failing destinations,
// standard input fed a byte at a time, a reader that goes away, escapes
// written for illegal input and restored from the input.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hkiconv/hkiconv.h"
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
    bool close_stdout = false;               // the reader goes away at once
};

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
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    if (opt.stdout_path != nullptr)
        posix_spawn_file_actions_addopen(&actions, 1, opt.stdout_path, O_WRONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The child starts with SIGPIPE at its default, whatever this process did.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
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
    std::vector<std::string> argv_strings = {HKICONV_CLI_PATH};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, HKICONV_CLI_PATH, &actions, &attr, argv.data(), envp.data());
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
                 "hkiconv: {F}: illegal input at byte 2: 0x81 0x40\n"},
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
                 "hkiconv: {F}: illegal input at byte 3: 0x81 0x40 (dropped)\n"
                 "hkiconv: {F}: incomplete character at end of input at byte 6: 0xA1 (dropped)\n"},
        BadInput{"-c -s drops silently", rest_of_input, {"-c", "-s"}, 1, "ABC", ""},
        BadInput{"//IGNORE is -c", rest_of_input, {"-s", "-t", "utf-8//ignore"}, 1, "ABC", ""},
        BadInput{"-c with clean input", "AB", {"-c"}, 0, "AB", ""},
        BadInput{"--substitute", rest_of_input, {"--substitute"}, 1,
                 "A" + fffd + "B" + fffd + "C" + fffd,
                 "hkiconv: {F}: illegal input at byte 1: 0x80 (replaced)\n"
                 "hkiconv: {F}: illegal input at byte 3: 0x81 0x40 (replaced)\n"
                 "hkiconv: {F}: incomplete character at end of input at byte 6: 0xA1 (replaced)\n"},
        BadInput{"--substitute -s", "\x80\x80", {"--substitute", "-s"}, 1, fffd + fffd, ""},
        BadInput{"--escape-illegal", rest_of_input, {"--escape-illegal"}, 1,
                 "AIL--80BIL--81IL--40CIL--A1",
                 "hkiconv: {F}: illegal input at byte 1: 0x80 (escaped)\n"
                 "hkiconv: {F}: illegal input at byte 3: 0x81 0x40 (escaped)\n"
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
        Trouble{{"--escape-illegal", "-c"}, "--escape-illegal and -c (or //IGNORE) exclude each other", false},
        Trouble{{"-t", "utf-8//IGNORE", "--escape-illegal"}, "--escape-illegal and -c", false},
        Trouble{{"--substitute", "--escape-illegal", "--restore-escapes"},
                "--escape-illegal and --substitute exclude each other", false},
        Trouble{{"-l", "file"}, "-l takes no files", false},
        Trouble{{"-f", "FOO"}, "conversion from FOO to UTF-8 is not supported", false},
        Trouble{{"-t", "UTF-16"}, "conversion from BIG5-HKSCS2008 to UTF-16 is not supported", false},
        Trouble{{"-f", "../x"}, "invalid code-set name \"../x\"", false},
        Trouble{{"-t", "A/B"}, "invalid code-set name \"A/B\"", false},
        Trouble{{"-t", "UTF-8//TRANSLIT"}, "invalid code-set name", false},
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
    EXPECT_EQ(r.out, "BIG5-HKSCS2008 -> UTF-8\nNO-ICONV -> UTF-8\nNOT-ELF -> UTF-8\nWRONG-VERSION -> UTF-8\n");

    r = run({"--list"}); // the build tree's own module directory
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "BIG5-HKSCS2008 -> UTF-8\n");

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

TEST_F(CliTest, ClosedPipeEndsQuietly) {
    std::string input;
    while (input.size() < (1u << 20)) input += sample();
    RunOptions opt;
    opt.close_stdout = true;
    Result r = run({file("big", input)}, opt);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

}  // namespace
