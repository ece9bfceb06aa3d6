// The hkiconv command: converts files or standard input through the host
// library, streaming with fixed buffers so memory stays the same whatever
// the size of the input.
//
// Illegal input is found by the main conversion, which runs without any
// illegal-input flag; -c, --substitute and --escape-illegal are carried out
// by a second handle opened with the module's drop, substitute or hex flag
// and fed just the offending character. That keeps the module's own rules
// for what replaces the input, and still lets the command know that
// something was replaced, which decides the exit status.
//
// --restore-escapes sets the module's restoration flags on the main
// conversion itself. The module keeps an escape cut by the end of a call's
// input waiting for the next call, but waiting characters that turn out not
// to be an escape make the first character of the next call plain text too,
// so where a read happened to end could change the output. The command
// therefore never ends a call's input where an escape may be waiting: such
// a tail is carried over to the next read like a cut character.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "hkiconv/hkiconv.h"

#ifndef HKICONV_VERSION
#error "HKICONV_VERSION must be defined"
#endif

namespace {

constexpr int exit_ok = 0;
constexpr int exit_bad_input = 1;
constexpr int exit_trouble = 2;

// Reads of this size keep the calls per byte few; the memory stays fixed.
constexpr std::size_t in_size = 256 * 1024;
// Output is written in pieces of half this buffer or more: fewer and larger
// writes take a good part of the kernel's time per byte off a large file,
// and the memory stays fixed.
constexpr std::size_t out_size = 512 * 1024;

char in_buf[in_size];
// The conversion fills one output buffer while the other is being written.
char out_bufs[2][out_size];
char *out_buf = out_bufs[0];
std::size_t out_fill = 0;

const char *const program = "hkiconv";

// ---------------------------------------------------------------- output

// The temporary file of -o, removed if a signal ends the run before the
// rename. Only async-signal-safe calls touch it in the handler.
char temp_path[PATH_MAX];
volatile std::sig_atomic_t temp_active = 0;

extern "C" void remove_temp_and_die(int sig) {
    if (temp_active) unlink(temp_path);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

struct output {
    int fd = STDOUT_FILENO;
    const char *name = "standard output"; // as shown in messages
    const char *target = nullptr;         // -o FILE replaced by rename, or null
    char target_path[PATH_MAX] = {};
    bool broken_pipe = false; // the reader went away: end quietly
    bool failed = false;      // a write error was reported
};

output out;

bool write_all(const char *data, std::size_t len) {
    while (len > 0) {
        ssize_t n = write(out.fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EPIPE) {
                out.broken_pipe = true;
            } else {
                std::fprintf(stderr, "%s: %s: %s\n", program, out.name, std::strerror(errno));
                out.failed = true;
            }
            return false;
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// Writes what it is handed on a thread of its own, so that the kernel's
// copying of one buffer of output overlaps the conversion of the next.
class background_writer {
public:
    // Hands len bytes at data over to be written, once what was handed over
    // before is written; the bytes must stay as they are until then. False,
    // and nothing handed over, when a write has failed.
    bool hand_over(const char *data, std::size_t len) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        idle_.wait(lock, [this] { return !pending_; });
        if (!ok_) return false;
        data_ = data;
        len_ = len;
        pending_ = true;
        work_.notify_one();
        return true;
    }

    // Waits until everything handed over is written. False when a write
    // has failed.
    bool wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [this] { return !pending_; });
        return ok_;
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            work_.wait(lock, [this] { return pending_; });
            lock.unlock();
            const bool written = write_all(data_, len_);
            lock.lock();
            ok_ = ok_ && written;
            pending_ = false;
            idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_, idle_;
    const char *data_ = nullptr;
    std::size_t len_ = 0;
    bool pending_ = false;
    bool ok_ = true;
    std::thread thread_;
};

// Never destroyed: its thread waits for work until the process ends.
background_writer &writer = *new background_writer;

// Hands the output buffer's contents to the writer and goes on in the other
// buffer. False when a write has failed.
bool drain() {
    bool ok = writer.hand_over(out_buf, out_fill);
    out_buf = out_buf == out_bufs[0] ? out_bufs[1] : out_bufs[0];
    out_fill = 0;
    return ok;
}

// The same, and back when all the output so far is written: before a
// message about the input, which then follows the output before it, and at
// the end.
bool drain_all() {
    return drain() && writer.wait();
}

// Opens -o FILE. A regular file (or a name not yet there) is written through
// a temporary file beside it, renamed over it only when the conversion
// succeeded, so that FILE may also be an input and is never left truncated.
// Anything else (a device, a FIFO) is written directly.
bool open_output(const char *file) {
    out.name = file;
    struct stat st{};
    bool exists = stat(file, &st) == 0;
    if (!exists && errno != ENOENT) {
        std::fprintf(stderr, "%s: %s: %s\n", program, file, std::strerror(errno));
        return false;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        out.fd = open(file, O_WRONLY | O_CLOEXEC);
        if (out.fd < 0) {
            std::fprintf(stderr, "%s: %s: %s\n", program, file, std::strerror(errno));
            return false;
        }
        return true;
    }
    // Through a symbolic link the file it names is replaced, not the link.
    const char *target = file;
    if (exists) {
        if (realpath(file, out.target_path) == nullptr) {
            std::fprintf(stderr, "%s: %s: %s\n", program, file, std::strerror(errno));
            return false;
        }
        target = out.target_path;
    } else {
        if (std::strlen(file) >= sizeof out.target_path) {
            std::fprintf(stderr, "%s: %s: %s\n", program, file, std::strerror(ENAMETOOLONG));
            return false;
        }
        std::strcpy(out.target_path, file);
    }
    const char *slash = std::strrchr(target, '/');
    int dir_len = slash == nullptr ? 0 : static_cast<int>(slash - target + 1);
    int n = std::snprintf(temp_path, sizeof temp_path, "%.*s.hkiconv-XXXXXX", dir_len, target);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof temp_path) {
        std::fprintf(stderr, "%s: %s: %s\n", program, file, std::strerror(ENAMETOOLONG));
        return false;
    }
    struct sigaction action{};
    action.sa_handler = remove_temp_and_die;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);

    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, sig);
    sigprocmask(SIG_BLOCK, &block, &old);
    out.fd = mkostemp(temp_path, O_CLOEXEC);
    if (out.fd >= 0) temp_active = 1;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (out.fd < 0) {
        std::fprintf(stderr, "%s: %s: cannot create a temporary file beside it: %s\n", program,
                     file, std::strerror(errno));
        return false;
    }
    mode_t mode;
    if (exists) {
        mode = st.st_mode & 07777;
    } else {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    fchmod(out.fd, mode);
    out.target = out.target_path;
    return true;
}

// Ends the output: after a successful run the temporary file replaces the
// target; otherwise it is removed and the target stays as it was. Returns
// false when ending the output itself failed.
bool close_output(bool success) {
    if (out.target == nullptr) {
        if (out.fd != STDOUT_FILENO && close(out.fd) != 0 && success && !out.broken_pipe) {
            std::fprintf(stderr, "%s: %s: %s\n", program, out.name, std::strerror(errno));
            return false;
        }
        return true;
    }
    bool ok = true;
    if (!success) {
        close(out.fd);
    } else if (fsync(out.fd) != 0 || close(out.fd) != 0 || rename(temp_path, out.target) != 0) {
        std::fprintf(stderr, "%s: %s: %s\n", program, out.name, std::strerror(errno));
        ok = false;
    }
    if (!success || !ok) unlink(temp_path);
    temp_active = 0;
    return ok;
}

// ---------------------------------------------------------------- conversion

struct settings {
    const char *from = "BIG5-HKSCS2008";
    const char *to = "UTF-8";
    char to_base[256] = {};
    bool drop = false;
    bool substitute = false;
    bool escape = false;  // --escape-illegal
    bool restore = false; // --restore-escapes
    bool silent = false;
    bool utf8_target = false;
};

settings opts;
hkiconv_t conv = HKICONV_INVALID;
hkiconv_t probe = HKICONV_INVALID;  // hex-escape flag: tells how long a bad character is
hkiconv_t repair = HKICONV_INVALID; // drop, substitute or hex flag: replaces it
bool had_bad_input = false;

hkiconv_t open_with_flags(int flags) {
    hkiconv_attr attr = HKICONV_ATTR_INIT;
    attr.flags = flags;
    return hkiconv_open_attr(opts.to_base, opts.from, &attr);
}

// The byte count of the character the conversion refused at p. A handle
// that writes hex escapes for illegal input is given just enough room for
// the escape of one byte, then of two, and so on: the first call that takes
// any input has taken exactly that character.
std::size_t bad_length(const char *p, std::size_t left) {
    if (probe == HKICONV_INVALID) probe = open_with_flags(HKICONV_ILLEGAL_HEX);
    if (probe == HKICONV_INVALID) return 1;
    char scratch[64];
    for (std::size_t room = 1; room <= sizeof scratch; ++room) {
        hkiconv(probe, nullptr, nullptr, nullptr, nullptr);
        const char *ip = p;
        std::size_t il = std::min<std::size_t>(left, 16);
        char *op = scratch;
        std::size_t ol = room;
        hkiconv(probe, &ip, &il, &op, &ol);
        if (ip != p) return static_cast<std::size_t>(ip - p);
        if (errno != E2BIG) break;
    }
    return 1;
}

void report(const char *file, std::uint64_t at, const char *what, const char *p, std::size_t len,
            const char *done) {
    char bytes[8 * 5 + 16];
    std::size_t used = 0;
    std::size_t shown = std::min<std::size_t>(len, 8);
    for (std::size_t i = 0; i < shown; ++i)
        used += static_cast<std::size_t>(
            std::snprintf(bytes + used, sizeof bytes - used, "%s0x%02X", i ? " " : "",
                          static_cast<unsigned>(static_cast<unsigned char>(p[i]))));
    if (shown < len) std::snprintf(bytes + used, sizeof bytes - used, " ...");
    std::fprintf(stderr, "%s: %s: %s at byte %llu: %s%s\n", program, file, what,
                 static_cast<unsigned long long>(at), bytes, done);
}

bool repairing() { return opts.drop || opts.substitute || opts.escape; }

bool replace_cut(const char *p, std::size_t len);

// Puts the replacement for the len bad bytes at p into the output: none for
// -c, the module's replacement text for --substitute, its IL--XX escapes for
// --escape-illegal.
bool repair_bad(const char *p, std::size_t len) {
    if (repair == HKICONV_INVALID)
        repair = open_with_flags(opts.drop         ? HKICONV_ILLEGAL_DROP
                                 : opts.substitute ? HKICONV_ILLEGAL_SUBSTITUTE
                                                   : HKICONV_ILLEGAL_HEX);
    if (repair == HKICONV_INVALID) return true;
    const char *ip = p;
    std::size_t il = len;
    bool waits = false;
    for (;;) {
        char *op = out_buf + out_fill;
        std::size_t ol = out_size - out_fill;
        std::size_t r = hkiconv(repair, &ip, &il, &op, &ol);
        int error = errno;
        out_fill = static_cast<std::size_t>(op - out_buf);
        if (r == static_cast<std::size_t>(-1) && error == E2BIG && out_fill > 0) {
            if (!drain()) return false;
            continue;
        }
        waits = r == static_cast<std::size_t>(-1) && error == EINVAL;
        break;
    }
    hkiconv(repair, nullptr, nullptr, nullptr, nullptr);
    // A lead byte before an ASCII byte is bad by itself, but given alone it
    // waits for a trail byte; it is replaced as a character cut by the end.
    if (waits) return replace_cut(ip, il);
    return true;
}

bool flush_conversion() {
    for (;;) {
        char *op = out_buf + out_fill;
        std::size_t ol = out_size - out_fill;
        std::size_t r = hkiconv(conv, nullptr, nullptr, &op, &ol);
        int error = errno;
        out_fill = static_cast<std::size_t>(op - out_buf);
        if (r == static_cast<std::size_t>(-1) && error == E2BIG && out_fill > 0) {
            if (!drain()) return false;
            continue;
        }
        return drain_all();
    }
}

enum class outcome { done, stop_bad_input, trouble };

// Handles a character the conversion refused. Returns false when the run
// stops there.
bool bad_input(const char *file, std::uint64_t at, const char *what, const char *p,
               std::size_t len) {
    had_bad_input = true;
    if (!repairing()) {
        report(file, at, what, p, len, "");
        return false;
    }
    if (!opts.silent)
        report(file, at, what, p, len,
               opts.drop ? " (dropped)" : opts.substitute ? " (replaced)" : " (escaped)");
    return true;
}

// The module cannot escape a character cut by the end of the input (it
// waits for the rest), so the escape text is made here and converted by the
// escaping handle, which gives it the target's form of those ASCII letters.
bool escape_cut(const char *p, std::size_t len) {
    static const char digits[] = "0123456789ABCDEF";
    char text[6 * 8];
    std::size_t used = 0;
    for (std::size_t i = 0; i < len && used + 6 <= sizeof text; ++i) {
        auto byte = static_cast<unsigned char>(p[i]);
        std::memcpy(text + used, "IL--", 4);
        text[used + 4] = digits[byte >> 4];
        text[used + 5] = digits[byte & 0xF];
        used += 6;
    }
    return repair_bad(text, used);
}

// The module treats a cut-off character as "wait for more", so the
// replacement is written here; it is U+FFFD, as for illegal input.
bool replace_cut(const char *p, std::size_t len) {
    if (opts.substitute && opts.utf8_target && !write_all("\xEF\xBF\xBD", 3)) return false;
    return !opts.escape || escape_cut(p, len);
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// True when the bytes [s, end), one to five of them, are the start of an
// escape that more input could complete.
bool escape_start(const char *s, const char *end) {
    auto len = static_cast<std::size_t>(end - s);
    for (const char *prefix : {"IL--", "NI--"}) {
        bool match = true;
        for (std::size_t i = 0; i < len && match; ++i)
            match = i < 4 ? s[i] == prefix[i] : is_hex_digit(s[i]);
        if (match) return true;
    }
    return false;
}

// How many of the len bytes at p one call may take so that no escape is left
// waiting at its end. Only a single-byte character can wait, so an end after
// anything else is safe; an end after the start of an escape moves back to
// that start, and again if an escape may be waiting there ("IL--IL--").
// Beyond max_hold bytes back (a long run of such starts, "IIII...") the whole
// buffer is taken and the module's own carrying applies.
constexpr std::size_t max_hold = 64;

std::size_t escape_safe_length(const char *p, std::size_t len) {
    std::size_t end = len;
    for (;;) {
        std::size_t start = end;
        for (std::size_t back = std::min<std::size_t>(end, 5); back >= 1 && start == end; --back)
            if (escape_start(p + end - back, p + end)) start = end - back;
        if (start == end) return end;
        if (len - start > max_hold) return len;
        end = start;
    }
}

outcome convert_fd(int fd, const char *file) {
    std::uint64_t base = 0; // offset in the file of in_buf[0]
    std::size_t kept = 0;   // bytes carried over from the last read
    for (;;) {
        ssize_t n = read(fd, in_buf + kept, in_size - kept);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "%s: %s: %s\n", program, file, std::strerror(errno));
            return outcome::trouble;
        }
        // At the end of the file what was held back for escapes is converted
        // too; only a cut character is left over then.
        const bool at_end = n == 0;
        if (at_end && kept == 0) break;
        const std::size_t filled = kept + static_cast<std::size_t>(n);
        const char *p = in_buf;
        std::size_t left = opts.restore && !at_end ? escape_safe_length(in_buf, filled) : filled;
        while (left > 0) {
            char *op = out_buf + out_fill;
            std::size_t ol = out_size - out_fill;
            std::size_t r = hkiconv(conv, &p, &left, &op, &ol);
            int error = errno;
            out_fill = static_cast<std::size_t>(op - out_buf);
            if (r != static_cast<std::size_t>(-1)) break;
            if (error == E2BIG) {
                if (!drain()) return outcome::trouble;
                continue;
            }
            if (error == EINVAL) break; // the rest is carried over to the next read
            if (error != EILSEQ) {
                std::fprintf(stderr, "%s: %s: conversion failed: %s\n", program, file,
                             std::strerror(error));
                return outcome::trouble;
            }
            std::uint64_t at = base + static_cast<std::uint64_t>(p - in_buf);
            std::size_t len = std::min(bad_length(p, left), left);
            if (!drain_all()) return outcome::trouble;
            if (!bad_input(file, at, "illegal input", p, len)) {
                flush_conversion();
                return outcome::stop_bad_input;
            }
            if (!repair_bad(p, len)) return outcome::trouble;
            p += len;
            left -= len;
        }
        auto done = static_cast<std::size_t>(p - in_buf);
        base += done;
        kept = filled - done;
        std::memmove(in_buf, p, kept);
        if (at_end) break;
        if (out_fill >= out_size / 2 && !drain()) return outcome::trouble;
    }
    if (kept > 0) {
        if (!drain_all()) return outcome::trouble;
        if (!bad_input(file, base, "incomplete character at end of input", in_buf, kept)) {
            flush_conversion();
            return outcome::stop_bad_input;
        }
        if (!replace_cut(in_buf, kept)) return outcome::trouble;
    }
    return flush_conversion() ? outcome::done : outcome::trouble;
}

outcome convert_file(const char *name) {
    if (std::strcmp(name, "-") == 0) return convert_fd(STDIN_FILENO, "standard input");
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "%s: %s: %s\n", program, name, std::strerror(errno));
        return outcome::trouble;
    }
    struct stat st{};
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "%s: %s: %s\n", program, name, std::strerror(EISDIR));
        close(fd);
        return outcome::trouble;
    }
    outcome result = convert_fd(fd, name);
    close(fd);
    return result;
}

// ---------------------------------------------------------------- options

void usage(std::FILE *to) {
    std::fprintf(to,
                 "Usage: %s [-f FROM] [-t TO] [-c | --substitute | --escape-illegal]\n"
                 "               [--restore-escapes] [-s] [-o OUTPUT] [FILE...]\n"
                 "       %s -l | --help | --version\n"
                 "Converts the FILEs (or standard input, also for '-') from FROM to TO.\n"
                 "\n"
                 "  -f, --from-code=NAME  source code set (default BIG5-HKSCS2008)\n"
                 "  -t, --to-code=NAME    target code set (default UTF-8); NAME//IGNORE is -c\n"
                 "  -c                    leave illegal input out of the output\n"
                 "      --substitute      write U+FFFD in place of illegal input\n"
                 "      --escape-illegal  write illegal input as IL--XX escapes, one per byte\n"
                 "                        (-c, --substitute, --escape-illegal: one at most)\n"
                 "      --restore-escapes write the byte XX itself for IL--XX and NI--XX in\n"
                 "                        the input: the way back for escaped text\n"
                 "  -s, --silent          no warnings about input left out, replaced or escaped\n"
                 "  -o, --output=FILE     write to FILE (replaced only when all went well)\n"
                 "  -l, --list            list the conversions of the module directory\n"
                 "      --help            show this help\n"
                 "      --version         show the version and the module directory\n"
                 "\n"
                 "Exit status: 0 success; 1 illegal or incomplete input (also when -c,\n"
                 "--substitute or --escape-illegal replaced some); 2 usage error, unusable\n"
                 "file or module.\n"
                 "The module directory can be set with the environment variable %s.\n",
                 program, program, HKICONV_MODULE_DIR_ENV);
}

[[noreturn]] void usage_error(const char *format, const char *arg) {
    std::fprintf(stderr, "%s: ", program);
    std::fprintf(stderr, format, arg);
    std::fprintf(stderr, "\nTry '%s --help' for more information.\n", program);
    std::exit(exit_trouble);
}

extern "C" void print_conversion(const char *from, const char *to, void *) {
    std::printf("%s -> %s\n", from, to);
}

int list_conversions() {
    const char *dir = hkiconv_module_dir();
    int n = hkiconv_list(nullptr, print_conversion, nullptr);
    if (n < 0) {
        std::fprintf(stderr, "%s: %s: %s\n", program, dir, std::strerror(errno));
        return exit_trouble;
    }
    if (n == 0) std::fprintf(stderr, "%s: no conversions in %s\n", program, dir);
    return std::fflush(stdout) == 0 ? exit_ok : exit_trouble;
}

bool ends_with_ignore(const char *name, std::size_t *base_len) {
    std::size_t len = std::strlen(name);
    const char suffix[] = "//IGNORE";
    std::size_t slen = sizeof suffix - 1;
    if (len < slen || strcasecmp(name + len - slen, suffix) != 0) return false;
    *base_len = len - slen;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    enum { opt_substitute = 256, opt_escape, opt_restore, opt_help, opt_version };
    static const struct option long_options[] = {
        {"from-code", required_argument, nullptr, 'f'},
        {"to-code", required_argument, nullptr, 't'},
        {"output", required_argument, nullptr, 'o'},
        {"list", no_argument, nullptr, 'l'},
        {"silent", no_argument, nullptr, 's'},
        {"substitute", no_argument, nullptr, opt_substitute},
        {"escape-illegal", no_argument, nullptr, opt_escape},
        {"restore-escapes", no_argument, nullptr, opt_restore},
        {"help", no_argument, nullptr, opt_help},
        {"version", no_argument, nullptr, opt_version},
        {nullptr, 0, nullptr, 0},
    };
    const char *output_file = nullptr;
    bool list = false;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":f:t:o:lcs", long_options, nullptr)) != -1) {
        switch (c) {
        case 'f': opts.from = optarg; break;
        case 't': opts.to = optarg; break;
        case 'o': output_file = optarg; break;
        case 'l': list = true; break;
        case 'c': opts.drop = true; break;
        case 's': opts.silent = true; break;
        case opt_substitute: opts.substitute = true; break;
        case opt_escape: opts.escape = true; break;
        case opt_restore: opts.restore = true; break;
        case opt_help: usage(stdout); return std::fflush(stdout) == 0 ? exit_ok : exit_trouble;
        case opt_version:
            std::printf("%s %s\nmodule directory: %s\n", program, HKICONV_VERSION,
                        hkiconv_module_dir());
            return std::fflush(stdout) == 0 ? exit_ok : exit_trouble;
        case ':': usage_error("option '%s' needs an argument", argv[optind - 1]);
        default:
            if (optopt > 0 && optopt < 256) {
                char shown[3] = {'-', static_cast<char>(optopt), '\0'};
                usage_error("unknown option '%s'", shown);
            }
            usage_error("unknown option '%s'", argv[optind - 1]);
        }
    }
    if (list) {
        if (optind < argc) usage_error("-l takes no files, got '%s'", argv[optind]);
        return list_conversions();
    }

    std::size_t base_len = std::strlen(opts.to);
    if (ends_with_ignore(opts.to, &base_len)) opts.drop = true;
    if (base_len >= sizeof opts.to_base) usage_error("code-set name too long: %s", opts.to);
    std::memcpy(opts.to_base, opts.to, base_len);
    opts.to_base[base_len] = '\0';
    if (opts.drop && opts.substitute) usage_error("%s", "-c and --substitute exclude each other");
    if (opts.escape && (opts.drop || opts.substitute))
        usage_error("--escape-illegal and %s exclude each other",
                    opts.substitute ? "--substitute" : "-c (or //IGNORE)");
    char canonical[80];
    opts.utf8_target = hkiconv_canonical_name(opts.to_base, canonical, sizeof canonical) == 0 &&
                       std::strcmp(canonical, "UTF-8") == 0;

    conv = open_with_flags(opts.restore ? HKICONV_ILLEGAL_UNHEX | HKICONV_NONID_UNHEX : 0);
    if (conv == HKICONV_INVALID) {
        if (errno == EINVAL)
            std::fprintf(stderr, "%s: conversion from %s to %s is not supported: %s\n", program,
                         opts.from, opts.to_base, hkiconv_last_error());
        else
            std::fprintf(stderr, "%s: %s\n", program, hkiconv_last_error());
        return exit_trouble;
    }

    // A reader that goes away is seen as EPIPE from write and ends the run
    // quietly; the signal would kill the process before a temporary file
    // could be removed.
    std::signal(SIGPIPE, SIG_IGN);
    if (output_file != nullptr && !open_output(output_file)) return exit_trouble;

    std::vector<const char *> files(argv + optind, argv + argc);
    if (files.empty()) files.push_back("-");
    outcome result = outcome::done;
    for (const char *file : files) {
        result = convert_file(file);
        if (result != outcome::done) break;
    }
    (void)writer.wait();
    if (out.broken_pipe) {
        close_output(false);
        return had_bad_input ? exit_bad_input : exit_ok;
    }
    if (out.failed) result = outcome::trouble;
    if (!close_output(result == outcome::done)) result = outcome::trouble;

    hkiconv_close(conv);
    if (probe != HKICONV_INVALID) hkiconv_close(probe);
    if (repair != HKICONV_INVALID) hkiconv_close(repair);
    if (result == outcome::trouble) return exit_trouble;
    return had_bad_input ? exit_bad_input : exit_ok;
}
