// The command's input loop cannot be called as a function (it lives in the
// command's main file), so the host_pieces fuzz corpus is replayed through
// the built command instead: the text of every corpus input, and a batch of
// generated texts, is converted by the command in each of its three ways of
// treating illegal input, and what it writes and its exit status are
// compared with the library's own conversion of the same bytes:
//  - no option: the strict conversion up to where it stops, status 1 and
//    the byte position in the message when it stops on illegal input;
//  - -c: the conversion with illegal input dropped;
//  - --substitute: the conversion with illegal input replaced, and U+FFFD
//    for a character cut off by the end of the input.
// With -c and --substitute the status is 1 exactly when the strict
// conversion would have stopped, and -s keeps the messages back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/host_input.h"
#include "hkiconv/icv_module.h"
#include "random_text.h"
#include "support/test_support.h"

extern char **environ;

namespace {

using hktest::read_file;
using hktest::write_file;

struct Ran {
    int status = -1;  // exit status, -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Runs the command on a file, its output and messages into files.
Ran run_command(const std::vector<std::string> &options, const std::string &dir,
                std::string_view text) {
    const std::string in = dir + "/in", out = dir + "/out", err = dir + "/err";
    Ran r;
    if (!write_file(in, text)) return r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args = {HKICONV_CLI_PATH};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(in);
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, HKICONV_CLI_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return r;
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return r;
    if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

// The library's conversion of the whole text in one call, and apart from it
// what the flush then writes.
struct Library {
    std::string body;
    std::string flushed;
    std::size_t consumed = 0;
    int error = 0;
};

Library library(std::string_view text, int flags) {
    hkfuzz::Handle h(flags);
    Library lib;
    std::vector<char> out(hkfuzz::ample_room(text.size()));
    const char *in = text.data();
    unsigned int inleft = static_cast<unsigned int>(text.size());
    char *op = out.data();
    unsigned int outleft = static_cast<unsigned int>(out.size());
    errno = 0;
    if (_icv_iconv(h.get(), &in, &inleft, &op, &outleft) == ICV_ERROR) lib.error = errno;
    lib.consumed = text.size() - inleft;
    lib.body.assign(out.data(), static_cast<std::size_t>(op - out.data()));
    char *const flush_start = op;
    EXPECT_EQ(_icv_iconv(h.get(), nullptr, nullptr, &op, &outleft), 0u);
    lib.flushed.assign(flush_start, static_cast<std::size_t>(op - flush_start));
    return lib;
}

// The texts to replay: that of every host_pieces corpus input, then
// generated ones.
std::vector<std::pair<std::string, std::string>> texts() {
    std::vector<std::pair<std::string, std::string>> all;
    std::vector<std::filesystem::path> files;
    for (const auto &e : std::filesystem::directory_iterator(HKICONV_HOST_CORPUS_DIR))
        if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto &f : files) {
        const std::string bytes = read_file(f.string());
        const hkfuzz::HostInput in = hkfuzz::parse_host_input(
            reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
        all.emplace_back(f.filename().string(), std::string(in.text));
    }
    std::mt19937 rng(2024);
    for (int i = 0; i < 60; ++i)
        all.emplace_back("generated #" + std::to_string(i),
                         hktest::random_text(rng, static_cast<unsigned>(rng() % 48)));
    return all;
}

class CommandCorpus : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/hkiconv-corpus-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        for (const char *name : {"/in", "/out", "/err"}) unlink((dir_ + name).c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_;
};

TEST_F(CommandCorpus, EveryTextAsTheLibraryConvertsIt) {
    const auto all = texts();
    ASSERT_GE(all.size(), 70u) << "the host_pieces corpus is missing";
    std::size_t stopped = 0, clean = 0;
    for (const auto &[name, text] : all) {
        SCOPED_TRACE(name + ": " + hktest::hex(text));
        const Library strict = library(text, 0);
        const bool bad = strict.error != 0;
        (bad ? stopped : clean) += 1;

        const Ran plain = run_command({}, dir_, text);
        EXPECT_EQ(plain.out, strict.body + strict.flushed);
        EXPECT_EQ(plain.status, bad ? 1 : 0) << plain.err;
        if (strict.error == EILSEQ) {
            // Malformed input, or a well-formed pair without a mapping.
            const std::string at = "at byte " + std::to_string(strict.consumed);
            const std::size_t unmapped = plain.err.find("no mapping for ");
            EXPECT_TRUE(plain.err.find("illegal input " + at) != std::string::npos ||
                        (unmapped != std::string::npos &&
                         plain.err.find(" " + at, unmapped) != std::string::npos))
                << plain.err;
        }
        else if (strict.error == EINVAL)
            EXPECT_NE(plain.err.find("incomplete"), std::string::npos) << plain.err;
        else
            EXPECT_EQ(plain.err, "");

        // What is cut off at the end is never converted, only left out
        // (-c) or replaced (--substitute).
        const Library dropped = library(text, BEHAV_ILLEGAL_DROP);
        EXPECT_TRUE(dropped.error == 0 || dropped.error == EINVAL) << dropped.error;
        const Ran drop = run_command({"-c", "-s"}, dir_, text);
        EXPECT_EQ(hktest::hex(drop.out), hktest::hex(dropped.body + dropped.flushed));
        EXPECT_EQ(drop.status, bad ? 1 : 0) << drop.err;
        EXPECT_EQ(drop.err, "");

        const Library replaced = library(text, BEHAV_ILLEGAL_SUBSTITUTE);
        EXPECT_TRUE(replaced.error == 0 || replaced.error == EINVAL) << replaced.error;
        const Ran subst = run_command({"--substitute"}, dir_, text);
        const std::string cut_off = replaced.error == EINVAL ? "\xEF\xBF\xBD" : "";
        EXPECT_EQ(hktest::hex(subst.out), hktest::hex(replaced.body + cut_off + replaced.flushed));
        EXPECT_EQ(subst.status, bad ? 1 : 0) << subst.err;
        EXPECT_EQ(subst.err.empty(), !bad) << subst.err;
    }
    // The replay is only worth something with both kinds of text in it.
    EXPECT_GT(stopped, 10u);
    EXPECT_GT(clean, 5u);
}

}  // namespace
