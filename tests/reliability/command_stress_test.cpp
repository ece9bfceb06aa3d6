// The hkiconv command under stress, run as a separate process:
//  - a large generated input streamed through a pipe (256 MiB by default
//    in an uninstrumented build, 32 MiB under the sanitizers; the
//    environment variable HKICONV_STRESS_MIB sets the size, and CI runs
//    1024, a whole GiB): the output must be byte
//    for byte the library's conversion of the same stream, computed here
//    piece by piece as the bytes go out, and the command's peak memory
//    must not grow with the input (its high-water mark once the first
//    MiB have gone through, against the same mark at the end);
//  - an input file that shrinks or vanishes while the command reads it;
//  - a file whose read fails (as root, chmod 000 does not stop reading, so
//    a read error is made with /proc/self/mem of the command itself).
// Nothing large is kept on disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hkiconv/icv_module.h"
#include "random_text.h"
#include "support/test_support.h"

extern char **environ;

namespace {

struct Child {
    pid_t pid = -1;
    int in = -1;   // its standard input, or -1
    int out = -1;  // its standard output
    int err = -1;  // its standard error
};

// Starts the command with args; stdin from a pipe (or /dev/null when
// with_stdin is false), stdout and stderr to pipes.
Child spawn(const std::vector<std::string> &args, bool with_stdin) {
    int in[2] = {-1, -1}, out[2], err[2];
    if ((with_stdin && pipe2(in, O_CLOEXEC) != 0) || pipe2(out, O_CLOEXEC) != 0 ||
        pipe2(err, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (with_stdin)
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> argv_strings = {HKICONV_CLI_PATH};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    Child c;
    const int rc = posix_spawn(&c.pid, HKICONV_CLI_PATH, &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (with_stdin) close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc != 0) return {};
    // Wider pipes: fewer switches between the processes on large streams.
    if (with_stdin) (void)fcntl(in[1], F_SETPIPE_SZ, 1 << 20);
    (void)fcntl(out[0], F_SETPIPE_SZ, 1 << 20);
    c.in = with_stdin ? in[1] : -1;
    c.out = out[0];
    c.err = err[0];
    return c;
}

std::string read_all(int fd) {
    std::string s;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        s.append(buf, static_cast<std::size_t>(n));
    }
    return s;
}

struct Ended {
    int status = -1;  // exit status, or -1
    int signal = 0;
    long max_rss_kib = 0;
};

Ended wait_for(pid_t pid) {
    int st = 0;
    struct rusage ru {};
    Ended e;
    if (wait4(pid, &st, 0, &ru) != pid) return e;
    if (WIFEXITED(st)) e.status = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) e.signal = WTERMSIG(st);
    e.max_rss_kib = ru.ru_maxrss;
    return e;
}

bool write_all(int fd, const char *p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// The library's conversion of a stream that arrives in pieces: carries an
// incomplete last character into the next piece, as a careful caller does.
class Reference {
public:
    Reference() : h_(_icv_open()) {}
    ~Reference() { _icv_close(h_); }
    std::string_view feed(std::string_view piece) {
        carry_ += piece;
        if (out_.size() < carry_.size() * 4 + 16) out_.resize(carry_.size() * 4 + 16);
        const char *in = carry_.data();
        unsigned int inleft = static_cast<unsigned int>(carry_.size());
        char *op = out_.data();
        unsigned int outleft = static_cast<unsigned int>(out_.size());
        const unsigned int r = _icv_iconv(h_, &in, &inleft, &op, &outleft);
        EXPECT_TRUE(r != ICV_ERROR || errno == EINVAL) << "generated input must be legal";
        carry_.erase(0, carry_.size() - inleft);
        return {out_.data(), static_cast<std::size_t>(op - out_.data())};
    }

private:
    void *h_;
    std::string carry_;
    std::vector<char> out_;
};

// Legal text, different in every block: ASCII, mapped pairs including the
// composed characters, line breaks.
std::string legal_block(std::mt19937 &rng, std::size_t size) {
    std::string s;
    while (s.size() < size) {
        switch (rng() % 4) {
            case 0: s += static_cast<char>(0x20 + rng() % 0x5F); break;
            case 1: s += '\n'; break;
            default: {
                const unsigned int key = big5hk2008_unicode_tab[rng() % 18470].key;
                s += static_cast<char>(key >> 8);
                s += static_cast<char>(key & 0xFF);
            }
        }
    }
    return s;
}

// The peak resident size of a running process in KiB (VmHWM), or -1. This
// is the high-water mark of the process's own memory since its exec, read
// while it is alive, so it does not depend on when the process is reaped or
// on what the spawning process had mapped.
long peak_rss_kib(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    std::FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return -1;
    long kib = -1;
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    std::fclose(f);
    return kib;
}

struct StreamResult {
    Ended ended;
    bool same = false;
    std::uint64_t out_bytes = 0;
    std::string err;
    // The command's peak memory once the first part of the stream has gone
    // through it, and again when all but the last pipe-full has: both read
    // while it is blocked waiting for input, so no timing enters the
    // comparison.
    long early_peak_kib = -1;
    long late_peak_kib = -1;
};

// Streams mib MiB of generated input through the command and compares its
// output, as it arrives, with the library's conversion of the same bytes.
StreamResult stream_through_command(unsigned mib) {
    Child c = spawn({}, true);
    StreamResult r;
    if (c.pid < 0) return r;
    std::atomic<bool> writer_ok{true};
    // The blocks are made once here and sent, so that the expected output
    // can be computed from the very same bytes.
    std::vector<std::string> expected_pieces;
    std::mt19937 rng(mib);
    std::vector<std::string> blocks;
    for (int i = 0; i < 16; ++i) blocks.push_back(legal_block(rng, (1u << 16) + static_cast<unsigned>(i)));
    std::string expected_ring;  // expected output from ring_head on is not yet matched
    std::size_t ring_head = 0;
    std::mutex ring_mutex;
    bool mismatch = false;
    std::uint64_t matched = 0;

    std::thread reader([&] {
        char buf[1 << 16];
        for (;;) {
            const ssize_t n = read(c.out, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::lock_guard<std::mutex> lock(ring_mutex);
            // The expected text is always produced before its input is sent,
            // so it is there when the output arrives.
            const std::size_t k = static_cast<std::size_t>(n);
            if (expected_ring.size() - ring_head < k ||
                expected_ring.compare(ring_head, k, buf, k) != 0)
                mismatch = true;
            ring_head = std::min(ring_head + k, expected_ring.size());
            if (ring_head > (1u << 22)) {
                expected_ring.erase(0, ring_head);
                ring_head = 0;
            }
            matched += k;
        }
    });
    std::thread err_reader([&] { r.err = read_all(c.err); });

    Reference ref;
    const std::uint64_t total = std::uint64_t{mib} << 20;
    // Past this the command has read several MiB and touched every buffer
    // it will ever use; later growth would follow the input.
    const std::uint64_t early_mark = std::min<std::uint64_t>(std::uint64_t{8} << 20, total / 2);
    std::uint64_t sent = 0;
    for (std::size_t i = 0; sent < total && writer_ok; ++i) {
        if (r.early_peak_kib < 0 && sent >= early_mark) r.early_peak_kib = peak_rss_kib(c.pid);
        const std::string &block = blocks[(i * 7 + i / 16) % blocks.size()];
        const std::string_view out = ref.feed(block);
        {
            std::lock_guard<std::mutex> lock(ring_mutex);
            expected_ring += out;
        }
        if (!write_all(c.in, block.data(), block.size())) writer_ok = false;
        sent += block.size();
    }
    // The command cannot end before its input does, so it is still there.
    r.late_peak_kib = peak_rss_kib(c.pid);
    close(c.in);
    reader.join();
    err_reader.join();
    close(c.out);
    close(c.err);
    r.ended = wait_for(c.pid);
    r.out_bytes = matched;
    r.same = writer_ok && !mismatch && ring_head == expected_ring.size();
    return r;
}

unsigned stress_mib() {
    if (const char *s = std::getenv("HKICONV_STRESS_MIB")) return static_cast<unsigned>(std::atoi(s));
#if defined(HKICONV_INSTRUMENTED)
    return 32;  // sanitizer builds run the same code several times slower
#else
    return 256;  // a few seconds; CI sets 1024
#endif
}

TEST(CommandStress, LargeStreamMatchesTheLibraryInConstantMemory) {
    signal(SIGPIPE, SIG_IGN);
    const unsigned mib = stress_mib();
    const StreamResult small = stream_through_command(4);
    ASSERT_EQ(small.ended.status, 0) << small.err;
    ASSERT_TRUE(small.same);
    const StreamResult big = stream_through_command(mib);
    EXPECT_EQ(big.ended.signal, 0);
    EXPECT_EQ(big.ended.status, 0) << big.err;
    EXPECT_EQ(big.err, "");
    EXPECT_TRUE(big.same) << "output differs from the library's after " << big.out_bytes << " bytes";
    EXPECT_GT(big.out_bytes, std::uint64_t{mib} << 20);
    // Peak memory must not follow the input: from the first MiB to the end
    // of a much larger stream it may grow by a few MiB (allocator slack), no
    // more. Both marks come from the same process, read while it waits for
    // input, so a loaded machine does not move them. Sanitizer runtimes
    // keep history and quarantine that grow with the work done, so the
    // bound holds only for an uninstrumented command.
    ASSERT_GT(big.early_peak_kib, 0) << "no peak memory read for the command";
    ASSERT_GE(big.late_peak_kib, big.early_peak_kib);
#if !defined(HKICONV_INSTRUMENTED)
    EXPECT_LE(big.late_peak_kib, big.early_peak_kib + 8 * 1024)
        << mib << " MiB: " << big.late_peak_kib << " KiB peak at the end, "
        << big.early_peak_kib << " KiB after the first MiB";
#endif
    // Not the peak that wait4() reports: a spawned child runs in the
    // spawning process's address space until its exec, and on a loaded
    // machine that figure was seen to take in several MiB of this test's
    // own memory, more or less from run to run.
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/hkiconv-stress-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        for (const char *name : {"/in", "/gone"}) unlink((dir_ + name).c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_;
};

// Writes text to path in one go.
bool write_file(const std::string &path, const std::string &text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = write_all(fd, text.data(), text.size());
    close(fd);
    return ok;
}

// The input shrinks while the command reads it: it has read a part and is
// blocked writing to a pipe nobody reads yet when the file is cut, inside a
// double-byte character. Whatever it read before is converted; it ends
// without a signal, with status 0 when what it read ended on a character,
// else status 1 and a message about incomplete input; the output is a
// prefix of the conversion of the whole original text.
TEST_F(TempDir, InputThatShrinksWhileRead) {
    std::mt19937 rng(7);
    std::string text;
    while (text.size() < (16u << 20)) text += std::string("\xA4\x40\xA1\x41", 4);  // 2-byte characters
    const std::string path = dir_ + "/in";
    ASSERT_TRUE(write_file(path, text));
    Child c = spawn({path}, false);
    ASSERT_GT(c.pid, 0);
    usleep(200 * 1000);  // it fills the output pipe and blocks
    ASSERT_EQ(truncate(path.c_str(), (1 << 20) + 1), 0);
    std::string err;
    std::thread err_reader([&] { err = read_all(c.err); });
    const std::string out = read_all(c.out);
    err_reader.join();
    const Ended e = wait_for(c.pid);
    close(c.out);
    close(c.err);
    EXPECT_EQ(e.signal, 0);
    std::string full;
    for (std::size_t i = 0; i < text.size() / 4; ++i) full += "\xE4\xB8\x80\xEF\xBC\x8C";
    EXPECT_EQ(full.compare(0, out.size(), out), 0) << "output is not a prefix of the conversion";
    EXPECT_GE(out.size(), std::size_t{1 << 19} * 3) << "the first MiB was converted";
    if (e.status == 1)
        EXPECT_NE(err.find("incomplete"), std::string::npos) << err;
    else
        EXPECT_EQ(e.status, 0) << err;
}

// The input vanishes while read: the open file stays readable, so the
// whole text is converted and the run succeeds.
TEST_F(TempDir, InputThatVanishesWhileRead) {
    std::string text;
    while (text.size() < (8u << 20)) text += std::string("A\xA4\x40\n", 4);
    const std::string path = dir_ + "/gone";
    ASSERT_TRUE(write_file(path, text));
    Child c = spawn({path}, false);
    ASSERT_GT(c.pid, 0);
    usleep(100 * 1000);
    ASSERT_EQ(unlink(path.c_str()), 0);
    std::string err;
    std::thread err_reader([&] { err = read_all(c.err); });
    const std::string out = read_all(c.out);
    err_reader.join();
    const Ended e = wait_for(c.pid);
    close(c.out);
    close(c.err);
    EXPECT_EQ(e.signal, 0);
    EXPECT_EQ(e.status, 0) << err;
    EXPECT_EQ(out.size(), text.size() / 4 * 5);
}

// An input whose read fails: status 2 and a message naming the file and
// the system's reason. chmod 000 stops reading only for others than root;
// a read of the command's own /proc/self/mem at offset 0 fails for anyone.
TEST_F(TempDir, UnreadableInput) {
    const std::string path = dir_ + "/in";
    ASSERT_TRUE(write_file(path, "ABC"));
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    Child c = spawn({path}, false);
    ASSERT_GT(c.pid, 0);
    std::string err;
    std::thread err_reader([&] { err = read_all(c.err); });
    std::string out = read_all(c.out);
    err_reader.join();
    Ended e = wait_for(c.pid);
    close(c.out);
    close(c.err);
    if (geteuid() == 0) {
        EXPECT_EQ(e.status, 0) << "root reads a chmod 000 file: " << err;
        EXPECT_EQ(out, "ABC");
    } else {
        EXPECT_EQ(e.status, 2);
        EXPECT_EQ(err, "hkiconv: " + path + ": Permission denied\n");
    }

    c = spawn({"/proc/self/mem"}, false);
    ASSERT_GT(c.pid, 0);
    err_reader = std::thread([&] { err = read_all(c.err); });
    out = read_all(c.out);
    err_reader.join();
    e = wait_for(c.pid);
    close(c.out);
    close(c.err);
    EXPECT_EQ(e.signal, 0);
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, std::string("hkiconv: /proc/self/mem: ") + std::strerror(EIO) + "\n");
}

}  // namespace
