// The hkiconv command: converts files or standard input through the host
// library, streaming with fixed buffers so memory stays the same whatever
// the size of the input. A large regular file is cut into pieces that
// several threads convert at once, with the same output and messages as one
// stream (see "pieces" below).
//
// Illegal input is found by the main conversion, which runs without any
// illegal-input flag; the module tells what stopped it (malformed or
// unmapped) and how many bytes. -c, --substitute and --escape-illegal are
// carried out by a second handle opened with the module's drop, substitute
// or hex flag and fed just the offending character. That keeps the
// module's own rules for what replaces the input, and still lets the
// command know that something was replaced, which decides the exit status.
// A character the target lacks (UTF-8 to BIG5-HKSCS) goes the same way,
// with the module's drop or NI--XX flag for it; where the module has no
// substitute for one, the command writes the target's replacement itself.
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
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "hkiconv/hkiconv.h"
#include "output.h"
#include "quote.h"

#ifndef HKICONV_VERSION
#error "HKICONV_VERSION must be defined"
#endif

namespace {

using hkcli::quote_name;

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
// The conversion fills one output buffer while another is being written and
// the third waits its turn: the writer finds the next buffer there when it
// is done with one, instead of sleeping until the conversion hands it over.
// Where the output is several times the input (escapes, replacement
// characters for illegal bytes) the conversion outruns the kernel's copy
// into the page cache, and that copy is then all the time there is.
constexpr int out_count = 3;
char out_bufs[out_count][out_size];
int out_index = 0;
char *out_buf = out_bufs[0];
std::size_t out_fill = 0;

const char *const program = "hkiconv";

// ---------------------------------------------------------------- output

// Writes what it is handed on a thread of its own, so that the kernel's
// copying of one buffer of output overlaps the conversion of the next.
// Buffers are written in the order they were handed over.
class background_writer {
public:
    // Hands len bytes at data over to be written, once all but the last of
    // what was handed over before is written (so that a buffer handed over
    // two calls before is free again); the bytes must stay as they are
    // until written. False, and nothing handed over, when a write has
    // failed.
    bool hand_over(const char *data, std::size_t len) {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [this] { return queued_ - finished_ <= 1; });
        return add(data, len) != 0;
    }

    // Hands len bytes at data over to be written after what was handed over
    // before, without waiting for it. Returns the buffer's number for
    // written(), or 0, and nothing handed over, when a write has failed.
    std::uint64_t queue(const char *data, std::size_t len) {
        std::lock_guard<std::mutex> lock(mutex_);
        return add(data, len);
    }

    // True once buffer number n (and every one before it) is written, or
    // dropped after a failed write.
    bool written(std::uint64_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        return finished_ >= n;
    }

    // Waits until everything handed over is written. False when a write
    // has failed.
    bool wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [this] { return finished_ == queued_; });
        return ok_;
    }

private:
    std::uint64_t add(const char *data, std::size_t len) {
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        if (!ok_) return 0;
        pending_.push_back({data, len});
        work_.notify_one();
        return ++queued_;
    }

    void run() {
        // Signals sent to the process go to the main thread, which holds
        // them off while a temporary file is given its final name. Those
        // caused by this thread's own writes (SIGPIPE, SIGXFSZ) stay here.
        sigset_t async;
        sigfillset(&async);
        for (int sig : {SIGPIPE, SIGXFSZ, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS})
            sigdelset(&async, sig);
        pthread_sigmask(SIG_BLOCK, &async, nullptr);
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            work_.wait(lock, [this] { return !pending_.empty(); });
            const buffer next = pending_.front();
            const bool ok = ok_;
            lock.unlock();
            // After a failed write nothing more is written.
            const bool written = ok && hkcli::write_output(next.data, next.len);
            lock.lock();
            ok_ = ok_ && written;
            pending_.pop_front();
            ++finished_;
            idle_.notify_all();
        }
    }

    struct buffer {
        const char *data;
        std::size_t len;
    };

    std::mutex mutex_;
    std::condition_variable work_, idle_;
    std::deque<buffer> pending_;
    std::uint64_t queued_ = 0;   // buffers handed over
    std::uint64_t finished_ = 0; // of them written or dropped
    bool ok_ = true;
    std::thread thread_;
};

// Never destroyed: its thread waits for work until the process ends.
background_writer &writer = *new background_writer;

// Hands the output buffer's contents to the writer and goes on in the next
// buffer. False when a write has failed.
bool drain() {
    bool ok = writer.hand_over(out_buf, out_fill);
    out_index = (out_index + 1) % out_count;
    out_buf = out_bufs[out_index];
    out_fill = 0;
    return ok;
}

// The same, and back when all the output so far is written: before a
// message about the input, which then follows the output before it, and at
// the end.
bool drain_all() {
    return drain() && writer.wait();
}

// ---------------------------------------------------------------- conversion

struct settings {
    std::string from = "BIG5-HKSCS2008"; // without suffixes
    std::string to = "UTF-8";
    bool drop = false;
    bool substitute = false;
    bool escape = false;  // --escape-illegal
    bool escape_unmapped = false; // --escape-unmapped
    bool restore = false; // --restore-escapes
    bool translit = false; // //TRANSLIT on either name
    bool silent = false;
    bool verbose = false;
    bool utf8_target = false;
};

settings opts;
hkiconv_t conv = HKICONV_INVALID;
hkiconv_t repair = HKICONV_INVALID; // drop, substitute or hex flag: replaces it
hkiconv_t repair_unmapped = HKICONV_INVALID; // the same for characters the target lacks
bool had_bad_input = false;

hkiconv_t open_with_flags(int flags) {
    hkiconv_attr attr = HKICONV_ATTR_INIT;
    attr.flags = flags | (opts.translit ? HKICONV_NONID_TRANSLIT : 0);
    return hkiconv_open_attr(opts.to.c_str(), opts.from.c_str(), &attr);
}

// Whether illegal input is repaired rather than the end of the run.
bool repairing() { return opts.drop || opts.substitute || opts.escape; }

// What the command found wrong in the input.
enum class fault { illegal, unmapped, incomplete };

// The same for each kind: a character the target lacks is also escaped by
// --escape-unmapped alone, which leaves illegal input to stop the run.
bool repairs(fault kind) {
    return repairing() || (kind == fault::unmapped && opts.escape_unmapped);
}

// --escape-unmapped decides for characters the target lacks, whatever -c or
// --substitute do with illegal input.
bool escapes(fault kind) {
    return kind == fault::unmapped ? opts.escape || opts.escape_unmapped : opts.escape;
}

// What the target writes in place of input it cannot take: U+FFFD in UTF-8,
// the question mark the BIG5-HKSCS module writes for illegal input in any
// other target (a code set without U+FFFD), as the system's iconv and
// Python's "replace" do for an unencodable character.
const char *replacement() { return opts.utf8_target ? "\xEF\xBF\xBD" : "?"; }

// What made the conversion refuse the input at its position, and how many
// bytes of it (at most left). The module knows both; one that cannot say
// is taken to refuse one malformed byte, which the next call then reads
// past.
fault refused(hkiconv_t from, std::size_t left, std::size_t *length) {
    std::size_t len = 0;
    int kind = hkiconv_stop(from, &len);
    *length = std::clamp<std::size_t>(len, 1, left);
    if (kind < 0) *length = 1;
    return kind == HKICONV_STOP_UNMAPPED ? fault::unmapped : fault::illegal;
}

// One file's name for messages and its count of replaced input: past the
// first few, warnings give way to one summary line at the end of the file.
constexpr unsigned long long max_warnings = 5;

struct input_report {
    std::string shown;
    unsigned long long illegal = 0; // also incomplete characters
    unsigned long long unmapped = 0;
};

void report(const input_report &file, fault kind, std::uint64_t at, const char *p,
            std::size_t len, const char *done) {
    char bytes[8 * 5 + 16];
    std::size_t used = 0;
    std::size_t shown = std::min<std::size_t>(len, 8);
    for (std::size_t i = 0; i < shown; ++i)
        used += static_cast<std::size_t>(
            std::snprintf(bytes + used, sizeof bytes - used, "%s0x%02X", i ? " " : "",
                          static_cast<unsigned>(static_cast<unsigned char>(p[i]))));
    if (shown < len) std::snprintf(bytes + used, sizeof bytes - used, " ...");
    const auto offset = static_cast<unsigned long long>(at);
    switch (kind) {
    case fault::illegal:
        std::fprintf(stderr, "%s: %s: illegal input at byte %llu: %s%s\n", program,
                     file.shown.c_str(), offset, bytes, done);
        break;
    case fault::unmapped:
        std::fprintf(stderr, "%s: %s: no mapping for %s at byte %llu%s\n", program,
                     file.shown.c_str(), bytes, offset, done);
        break;
    case fault::incomplete:
        std::fprintf(stderr, "%s: %s: incomplete character at end of input at byte %llu: %s%s\n",
                     program, file.shown.c_str(), offset, bytes, done);
        break;
    }
}

const char *repair_word(fault kind) {
    return escapes(kind) ? "escaped" : opts.drop ? "dropped" : "replaced";
}

// "N illegal sequences dropped" for a file whose warnings were cut short.
void summarise(const input_report &file) {
    unsigned long long total = file.illegal + file.unmapped;
    if (opts.silent || total <= max_warnings) return;
    std::string what;
    if (file.illegal > 0)
        what = std::to_string(file.illegal) +
               (file.illegal == 1 ? " illegal sequence" : " illegal sequences");
    // "N illegal sequences dropped and M unmapped characters escaped" when
    // the two kinds went different ways, one word at the end otherwise.
    const bool one_word = file.illegal == 0 || file.unmapped == 0 ||
                          std::strcmp(repair_word(fault::illegal), repair_word(fault::unmapped)) == 0;
    if (file.illegal > 0 && !one_word) what += std::string(" ") + repair_word(fault::illegal);
    if (file.unmapped > 0)
        what += (what.empty() ? "" : " and ") + std::to_string(file.unmapped) +
                (file.unmapped == 1 ? " unmapped character" : " unmapped characters");
    std::fprintf(stderr, "%s: %s: %s %s\n", program, file.shown.c_str(), what.c_str(),
                 repair_word(file.unmapped > 0 ? fault::unmapped : fault::illegal));
}

bool replace_cut(const char *p, std::size_t len);
bool write_text(const char *text, std::size_t len);
bool escape_refused(const char *p, std::size_t len);

// The flags of the repairing handle: one for illegal input, one for
// characters the target lacks (the module's own escapes for those, as for
// illegal input; its drop; or none where it has no substitute of its own).
int repair_flags() {
    int illegal = opts.drop         ? HKICONV_ILLEGAL_DROP
                  : opts.substitute ? HKICONV_ILLEGAL_SUBSTITUTE
                  : opts.escape     ? HKICONV_ILLEGAL_HEX
                                    : 0;
    int nonid = opts.escape || opts.escape_unmapped ? HKICONV_NONID_HEX
                : opts.drop                          ? HKICONV_NONID_DROP
                                                     : 0;
    return illegal | nonid;
}

// --escape-unmapped has its own handle for characters the target lacks, so
// that no illegal-input flag acts on them: a pairing may call a code without
// a character illegal input, and -c would drop it where an escape is asked.
int repair_unmapped_flags() { return opts.escape_unmapped ? HKICONV_NONID_HEX : repair_flags(); }

// Puts the replacement for the len bad bytes at p into the output: none for
// -c, the module's replacement text for --substitute, its IL--XX escapes for
// --escape-illegal and NI--XX escapes for characters the target lacks.
bool repair_bad(const char *p, std::size_t len, fault kind = fault::illegal) {
    hkiconv_t &handle = kind == fault::unmapped ? repair_unmapped : repair;
    if (handle == HKICONV_INVALID)
        handle = open_with_flags(kind == fault::unmapped ? repair_unmapped_flags() : repair_flags());
    if (handle == HKICONV_INVALID) return true;
    const char *ip = p;
    std::size_t il = len;
    bool waits = false, refused_again = false;
    for (;;) {
        char *op = out_buf + out_fill;
        std::size_t ol = out_size - out_fill;
        std::size_t r = hkiconv(handle, &ip, &il, &op, &ol);
        int error = errno;
        out_fill = static_cast<std::size_t>(op - out_buf);
        if (r == static_cast<std::size_t>(-1) && error == E2BIG && out_fill > 0) {
            if (!drain()) return false;
            continue;
        }
        waits = r == static_cast<std::size_t>(-1) && error == EINVAL;
        refused_again = r == static_cast<std::size_t>(-1) && error == EILSEQ;
        break;
    }
    hkiconv(handle, nullptr, nullptr, nullptr, nullptr);
    // A lead byte before an ASCII byte is bad by itself, but given alone it
    // waits for a trail byte; it is replaced as a character cut by the end.
    if (waits) return replace_cut(ip, il);
    // A character the target lacks where the module has no substitute of
    // its own (or no escape, for a pairing that calls it illegal input
    // otherwise): the command writes what the option asks for.
    if (refused_again && kind == fault::unmapped) {
        if (escapes(kind)) return escape_refused(ip, il);
        if (!opts.drop) return write_text(replacement(), std::strlen(replacement()));
    }
    return true;
}

// The handle that converts the input: the main conversion, or the quiet one
// once nothing more is said about the input (see quiet_handle).
hkiconv_t active = HKICONV_INVALID;

// Writes out what the active conversion holds back and returns it to its
// initial state, and the main conversion with it, for the next input.
bool flush_conversion() {
    const hkiconv_t h = active != HKICONV_INVALID ? active : conv;
    active = conv;
    for (;;) {
        char *op = out_buf + out_fill;
        std::size_t ol = out_size - out_fill;
        std::size_t r = hkiconv(h, nullptr, nullptr, &op, &ol);
        int error = errno;
        out_fill = static_cast<std::size_t>(op - out_buf);
        if (r == static_cast<std::size_t>(-1) && error == E2BIG && out_fill > 0) {
            if (!drain()) return false;
            continue;
        }
        return drain_all();
    }
}

enum class outcome {
    done,
    stop_bad_input, // illegal input without -c and the like: the run ends
    input_trouble,  // this input could not be read: the others are still converted
    trouble,        // the output failed: the run ends
};

// Once no message can come any more (-s, or the warnings are spent), what
// the main conversion would refuse and hand to the repairing handles one
// character at a time is repaired by the module itself: a handle opened with
// the repairing flags converts the input, and counts what it repaired, by
// kind, for the summary and the exit status. Its output is the same: the
// flags are those of the repairing handles, and the module writes in place
// of a lead byte before an ASCII byte what replace_cut writes. What it
// still refuses (a character the target lacks under --substitute, illegal
// input under --escape-unmapped alone) goes the usual way, one at a time.
//
// Not with --restore-escapes (the main conversion restores, the repairing
// handles do not), nor with --escape-unmapped together with an option for
// illegal input: there a code without a character, which a pairing may
// call unmapped, is escaped by the command, where the quiet handle's flag
// for illegal input would act on it. With //TRANSLIT, characters the target
// lacks are transliterated by the main conversion; the quiet handle
// leaves them to the same flag.
int quiet_flags() {
    int flags = repair_flags();
    if (opts.translit) flags &= ~(HKICONV_NONID_DROP | HKICONV_NONID_HEX);
    return flags | HKICONV_COUNT_REPAIRS;
}

bool quiet_possible() {
    return !opts.restore && !(opts.escape_unmapped && repairing()) &&
           (repairs(fault::illegal) || repairs(fault::unmapped));
}

hkiconv_t quiet = HKICONV_INVALID;
bool quiet_failed = false;

// The quiet handle, opened on first use; HKICONV_INVALID when it cannot be
// opened or the module cannot count (the main conversion goes on then).
hkiconv_t quiet_handle() {
    if (quiet == HKICONV_INVALID && !quiet_failed) {
        quiet = open_with_flags(quiet_flags());
        int probe = 0;
        if (quiet != HKICONV_INVALID && hkiconv_ctl(quiet, HKICONV_CTL_GET_ILLEGAL_COUNT, &probe) != 0) {
            hkiconv_close(quiet);
            quiet = HKICONV_INVALID;
        }
        quiet_failed = quiet == HKICONV_INVALID;
    }
    return quiet;
}

// What the last call of a quiet handle repaired, added to the counts.
void count_repairs(hkiconv_t h, unsigned long long *illegal, unsigned long long *unmapped) {
    int n = 0;
    if (hkiconv_ctl(h, HKICONV_CTL_GET_ILLEGAL_COUNT, &n) == 0 && n > 0)
        *illegal += static_cast<unsigned>(n);
    n = 0;
    if (hkiconv_ctl(h, HKICONV_CTL_GET_UNMAPPED_COUNT, &n) == 0 && n > 0)
        *unmapped += static_cast<unsigned>(n);
}

// True when the next refused character gets a message. Only then is the
// output written up to it first, so that the message follows the output
// before it: waiting for the writer at every character that -c drops
// would cost more than the conversion.
bool speaks(const input_report &file, fault kind = fault::illegal) {
    return !repairs(kind) || (!opts.silent && file.illegal + file.unmapped < max_warnings);
}

// Handles a character the conversion refused. Returns false when the run
// stops there.
bool bad_input(input_report &file, fault kind, std::uint64_t at, const char *p,
               std::size_t len) {
    had_bad_input = true;
    if (!repairs(kind)) {
        report(file, kind, at, p, len, "");
        return false;
    }
    unsigned long long &count = kind == fault::unmapped ? file.unmapped : file.illegal;
    ++count;
    if (!opts.silent && file.illegal + file.unmapped <= max_warnings)
        report(file, kind, at, p, len, (std::string(" (") + repair_word(kind) + ")").c_str());
    return true;
}

// The module cannot escape a character cut by the end of the input (it
// waits for the rest), so the escape text is made here and converted by the
// escaping handle, which gives it the target's form of those ASCII letters.
// Writes the text for the len bytes at p into text (room for 8 bytes' worth)
// and returns its length.
std::size_t cut_escape_text(const char *p, std::size_t len, char (&text)[6 * 8],
                            const char *prefix = "IL--") {
    static const char digits[] = "0123456789ABCDEF";
    std::size_t used = 0;
    for (std::size_t i = 0; i < len && used + 6 <= sizeof text; ++i) {
        auto byte = static_cast<unsigned char>(p[i]);
        std::memcpy(text + used, prefix, 4);
        text[used + 4] = digits[byte >> 4];
        text[used + 5] = digits[byte & 0xF];
        used += 6;
    }
    return used;
}

bool escape_cut(const char *p, std::size_t len) {
    char text[6 * 8];
    return repair_bad(text, cut_escape_text(p, len, text));
}

// NI--XX escapes of a character the target lacks, made here where the
// module gives none of its own.
bool escape_refused(const char *p, std::size_t len) {
    char text[6 * 8];
    return repair_bad(text, cut_escape_text(p, len, text, "NI--"));
}

// Into the output buffer, behind what was converted before it.
bool write_text(const char *text, std::size_t len) {
    if (out_size - out_fill < len && !drain()) return false;
    std::memcpy(out_buf + out_fill, text, len);
    out_fill += len;
    return true;
}

// The module treats a cut-off character as "wait for more", so the
// replacement is written here: the target's, as for illegal input.
bool replace_cut(const char *p, std::size_t len) {
    if (opts.substitute && !write_text(replacement(), std::strlen(replacement()))) return false;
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

// Ends an input after its last character: the kept bytes at p, at offset at,
// are a character cut by the end of the file.
outcome finish_input(input_report &file, std::uint64_t at, const char *p, std::size_t kept) {
    if (kept > 0) {
        if (!drain_all()) return outcome::trouble;
        if (!bad_input(file, fault::incomplete, at, p, kept)) {
            flush_conversion();
            return outcome::stop_bad_input;
        }
        if (!replace_cut(p, kept)) return outcome::trouble;
    }
    return flush_conversion() ? outcome::done : outcome::trouble;
}

outcome convert_fd(int fd, input_report &file, std::uint64_t start) {
    active = conv;
    std::uint64_t base = start; // offset in the file of in_buf[0]
    std::size_t kept = 0;   // bytes carried over from the last read
    for (;;) {
        ssize_t n = read(fd, in_buf + kept, in_size - kept);
        if (n < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            if (!flush_conversion()) return outcome::trouble;
            std::fprintf(stderr, "%s: %s: %s\n", program, file.shown.c_str(),
                         std::strerror(error));
            return outcome::input_trouble;
        }
        // At the end of the file what was held back for escapes is converted
        // too; only a cut character is left over then.
        const bool at_end = n == 0;
        if (at_end && kept == 0) break;
        const std::size_t filled = kept + static_cast<std::size_t>(n);
        const char *p = in_buf;
        std::size_t left = opts.restore && !at_end ? escape_safe_length(in_buf, filled) : filled;
        while (left > 0) {
            // The main conversion stops at a fault and holds nothing back
            // there, so the quiet handle takes over right after one.
            if (active == conv && quiet_possible() &&
                (opts.silent || file.illegal + file.unmapped >= max_warnings) &&
                quiet_handle() != HKICONV_INVALID)
                active = quiet;
            char *op = out_buf + out_fill;
            std::size_t ol = out_size - out_fill;
            std::size_t r = hkiconv(active, &p, &left, &op, &ol);
            int error = errno;
            out_fill = static_cast<std::size_t>(op - out_buf);
            if (active != conv) {
                const unsigned long long before = file.illegal + file.unmapped;
                count_repairs(active, &file.illegal, &file.unmapped);
                if (file.illegal + file.unmapped != before) had_bad_input = true;
            }
            if (r != static_cast<std::size_t>(-1)) break;
            if (error == E2BIG) {
                if (!drain()) return outcome::trouble;
                continue;
            }
            if (error == EINVAL) break; // the rest is carried over to the next read
            if (error != EILSEQ) {
                std::fprintf(stderr, "%s: %s: conversion failed: %s\n", program,
                             file.shown.c_str(), std::strerror(error));
                return outcome::trouble;
            }
            std::uint64_t at = base + static_cast<std::uint64_t>(p - in_buf);
            std::size_t len = 0;
            const fault kind = refused(active, left, &len);
            if (speaks(file, kind) && !drain_all()) return outcome::trouble;
            if (!bad_input(file, kind, at, p, len)) {
                flush_conversion();
                return outcome::stop_bad_input;
            }
            if (!repair_bad(p, len, kind)) return outcome::trouble;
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
    return finish_input(file, base, in_buf, kept);
}

// ---------------------------------------------------------------- pieces

// A large regular file is cut into pieces that a pool of threads converts
// at once, each with handles of its own; the main thread reads the pieces
// and writes their output in file order, with the messages the sequential
// conversion would give at the same places.
//
// A piece ends right after a byte that is no lead byte (0x00-0x80 or 0xFF).
// Every sequence of two bytes the reader takes, a character or illegal
// input, starts with a lead byte (0x81-0xFE), so such a byte is the last of
// whatever it belongs to: a character by itself, the end of a pair (also an
// illegal one, as a lead byte before a line feed), or illegal by itself. A
// character starts after it whatever came before, and the conversion's state
// there is the initial one (this pairing holds nothing back between
// characters; composed characters are written out whole). Converting from
// there with a fresh handle therefore gives exactly what the conversion of
// the whole file gives from there. That is no longer true once escapes are
// restored ("IL--41" is ASCII that becomes a byte only as a whole) or
// characters may be transliterated, for other code sets, and for standard
// input (read from where it stands) and input that is not a regular file:
// those are converted in one stream.
//
// A stretch longer than a piece of nothing but lead bytes cannot be cut
// without reading it from the start (which bytes are pairs depends on where
// it began), so the rest of the file is then converted in one stream from
// the start of that piece.

struct parallel_settings {
    unsigned threads = 1;
    // The environment variables HKICONV_PIECE_SIZE and HKICONV_PARALLEL_MIN
    // (bytes) set the next two, so that tests can cut small files into small
    // pieces. A piece size of 0 is chosen by the behaviour when the pieces
    // are made: a piece with its output takes 3 MiB at most (1 MiB pieces,
    // less where replacements can make the output grow more).
    std::size_t piece_size = 0;
    std::uint64_t min_size = std::uint64_t{8} << 20;
    // HKICONV_PIECE_TRACE set: a line on standard error after each file cut
    // into pieces says how many and where one stream took over, so that
    // tests can tell that the pieces they compare were there.
    bool trace = false;
};

parallel_settings par;

bool is_lead_byte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x81 && b <= 0xFE;
}

// The processors this process may run on.
unsigned available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

// A refused character as a piece saw it: enough to report it later.
struct noted_fault {
    fault kind;
    std::uint64_t at;
    std::size_t len;
    char bytes[8];
    std::size_t out_pos; // the piece's output before it
};

struct piece {
    enum class state { free, queued, done, writing };
    state now = state::free; // under the pool's lock

    std::unique_ptr<char[]> in;
    std::size_t in_len = 0;
    std::uint64_t base = 0; // offset in the file of in[0]
    bool cut_allowed = false; // the end of the input: a cut character may end it

    std::unique_ptr<char[]> out;
    std::size_t out_cap = 0;
    std::size_t out_len = 0;
    // Only the first few of a piece can get a message: the count of the file
    // grows with every piece, and past max_warnings nothing is said.
    noted_fault faults[max_warnings];
    std::size_t noted = 0;
    unsigned long long illegal = 0; // all of the piece's, noted or not
    unsigned long long unmapped = 0;
    std::size_t left_over = 0; // bytes of a cut character at the end
    int failure = 0;           // errno of a conversion that failed otherwise
    std::uint64_t ticket = 0;  // the writer's number for its last output

    void make_room() {
        std::size_t cap = out_cap * 2;
        std::unique_ptr<char[]> bigger(new char[cap]);
        std::memcpy(bigger.get(), out.get(), out_len);
        out = std::move(bigger);
        out_cap = cap;
    }
};

struct piece_handles {
    hkiconv_t conv = HKICONV_INVALID;
    hkiconv_t repair = HKICONV_INVALID;
    // The repairing flags and counting: converts the rest of a piece once
    // no fault of it can get a message (see quiet_handle), or nothing.
    hkiconv_t quiet = HKICONV_INVALID;
};

void note_fault(piece &p, fault kind, const char *at, std::size_t len) {
    (kind == fault::unmapped ? p.unmapped : p.illegal) += 1;
    if (p.noted == max_warnings) return;
    noted_fault &f = p.faults[p.noted++];
    f.kind = kind;
    f.at = p.base + static_cast<std::uint64_t>(at - p.in.get());
    f.len = len;
    std::memcpy(f.bytes, at, std::min(len, sizeof f.bytes));
    f.out_pos = p.out_len;
}

// One call of h on the input (null: the flush) into the piece's output,
// which grows when the room runs out. Returns the call's result and errno.
std::size_t convert_into(piece &p, hkiconv_t h, const char **ip, std::size_t *left,
                         int *error) {
    for (;;) {
        char *op = p.out.get() + p.out_len;
        std::size_t ol = p.out_cap - p.out_len;
        std::size_t r = ip == nullptr ? hkiconv(h, nullptr, nullptr, &op, &ol)
                                      : hkiconv(h, ip, left, &op, &ol);
        *error = errno;
        p.out_len = static_cast<std::size_t>(op - p.out.get());
        if (r == static_cast<std::size_t>(-1) && *error == E2BIG) {
            p.make_room();
            continue;
        }
        return r;
    }
}

// replace_cut's work, into the piece.
void replace_cut_into(piece &p, hkiconv_t repairing_handle, const char *at, std::size_t len) {
    if (opts.substitute && opts.utf8_target) {
        while (p.out_cap - p.out_len < 3) p.make_room();
        std::memcpy(p.out.get() + p.out_len, "\xEF\xBF\xBD", 3);
        p.out_len += 3;
    }
    if (!opts.escape) return;
    char text[6 * 8];
    const char *ip = text;
    std::size_t left = cut_escape_text(at, len, text);
    int error = 0;
    convert_into(p, repairing_handle, &ip, &left, &error);
    hkiconv(repairing_handle, nullptr, nullptr, nullptr, nullptr);
}

// What the sequential loop does, into the piece.
void convert_piece(const piece_handles &h, piece &p) {
    p.out_len = 0;
    p.noted = 0;
    p.illegal = p.unmapped = 0;
    p.left_over = 0;
    p.failure = 0;
    const char *ip = p.in.get();
    std::size_t left = p.in_len;
    hkiconv_t now = h.conv;
    while (left > 0) {
        int error = 0;
        // Past the faults a piece notes, or with -s, the main conversion
        // stops at a fault and holds nothing back, so the quiet one can
        // take over there.
        if (now == h.conv && h.quiet != HKICONV_INVALID && (opts.silent || p.noted == max_warnings))
            now = h.quiet;
        const std::size_t r = convert_into(p, now, &ip, &left, &error);
        if (now == h.quiet) count_repairs(now, &p.illegal, &p.unmapped);
        if (r != static_cast<std::size_t>(-1)) break;
        if (error == EINVAL && p.cut_allowed) {
            p.left_over = left;
            break;
        }
        if (error != EILSEQ) {
            p.failure = error;
            return;
        }
        std::size_t len = 0;
        const fault kind = refused(now, left, &len);
        note_fault(p, kind, ip, len);
        if (!repairing()) break; // the first fault ends the conversion
        const char *rp = ip;
        std::size_t rl = len;
        const bool waits = convert_into(p, h.repair, &rp, &rl, &error) ==
                               static_cast<std::size_t>(-1) && error == EINVAL;
        hkiconv(h.repair, nullptr, nullptr, nullptr, nullptr);
        // As in one stream: a lead byte that is bad by itself waits in the
        // repairing handle, and is replaced as a character cut by the end.
        if (waits) replace_cut_into(p, h.repair, rp, rl);
        ip += len;
        left -= len;
    }
    int error = 0;
    convert_into(p, now, nullptr, nullptr, &error);
}

class piece_pool {
public:
    // Starts the threads the first time, with their handles. False when a
    // handle cannot be opened: the caller converts in one stream then.
    bool start() {
        if (started_) return ok_;
        started_ = true;
        const unsigned threads = par.threads;
        // Two pieces a thread keep the threads busy while the main thread
        // reads and the writer writes; a fixed ceiling keeps the memory
        // bounded (about 2.5 piece sizes each, 40 MiB in all).
        const unsigned count = std::clamp(2 * threads, 4U, 16U);
        std::vector<piece_handles> handles(threads);
        for (piece_handles &h : handles) {
            h.conv = open_with_flags(0);
            if (h.conv == HKICONV_INVALID) return false;
            if (repairing()) {
                const int flags = opts.drop         ? HKICONV_ILLEGAL_DROP
                                  : opts.substitute ? HKICONV_ILLEGAL_SUBSTITUTE
                                                    : HKICONV_ILLEGAL_HEX;
                h.repair = open_with_flags(flags);
                if (h.repair == HKICONV_INVALID) return false;
                // Without it (or a module that cannot count) a piece is
                // converted as before, fault by fault.
                h.quiet = open_with_flags(flags | HKICONV_COUNT_REPAIRS);
                int probe = 0;
                if (h.quiet != HKICONV_INVALID &&
                    hkiconv_ctl(h.quiet, HKICONV_CTL_GET_ILLEGAL_COUNT, &probe) != 0) {
                    hkiconv_close(h.quiet);
                    h.quiet = HKICONV_INVALID;
                }
            }
        }
        // Output bytes per input byte at most: two for a pair that becomes two
        // code points or one of four bytes, three for U+FFFD in place of a
        // byte, six for its escape. The output never needs more room then.
        const std::size_t growth = opts.escape ? 6 : opts.substitute ? 3 : 2;
        if (par.piece_size == 0) par.piece_size = (std::size_t{3} << 20) / (1 + growth);
        pieces_ = std::vector<piece>(count);
        for (piece &p : pieces_) {
            p.in.reset(new char[par.piece_size]);
            p.out_cap = growth * par.piece_size + 4096;
            p.out.reset(new char[p.out_cap]);
        }
        // Where the system gives fewer threads than asked, the pieces wait
        // longer; with none at all, one stream does the work.
        unsigned running = 0;
        for (const piece_handles &h : handles) {
            try {
                std::thread([this, h] { run(h); }).detach();
                ++running;
            } catch (const std::system_error &) {
                break;
            }
        }
        ok_ = running > 0;
        return ok_;
    }

    std::size_t count() const { return pieces_.size(); }
    piece &at(std::uint64_t n) { return pieces_[n % pieces_.size()]; }

    bool is(const piece &p, piece::state now) {
        std::lock_guard<std::mutex> lock(mutex_);
        return p.now == now;
    }

    void set(piece &p, piece::state now) {
        std::lock_guard<std::mutex> lock(mutex_);
        p.now = now;
    }

    void submit(piece &p) {
        std::lock_guard<std::mutex> lock(mutex_);
        p.now = piece::state::queued;
        queue_.push_back(&p);
        work_.notify_one();
    }

    void wait_done(const piece &p) {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return p.now == piece::state::done; });
    }

    // Drops the pieces not yet started, waits for those being converted,
    // and frees every piece. Only once nothing of them is left to write.
    void reset() {
        std::unique_lock<std::mutex> lock(mutex_);
        queue_.clear();
        done_.wait(lock, [&] { return busy_ == 0; });
        for (piece &p : pieces_) p.now = piece::state::free;
    }

private:
    void run(piece_handles h) {
        // Signals are for the main thread (see background_writer::run).
        sigset_t async;
        sigfillset(&async);
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&async, sig);
        pthread_sigmask(SIG_BLOCK, &async, nullptr);
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            work_.wait(lock, [this] { return !queue_.empty(); });
            piece *p = queue_.front();
            queue_.pop_front();
            ++busy_;
            lock.unlock();
            convert_piece(h, *p);
            lock.lock();
            --busy_;
            p->now = piece::state::done;
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_, done_;
    std::deque<piece *> queue_;
    unsigned busy_ = 0;
    std::vector<piece> pieces_;
    bool started_ = false;
    bool ok_ = false;
};

// Never destroyed: its threads wait for work until the process ends.
piece_pool &pool = *new piece_pool;

// Whether a file is converted in pieces.
bool in_pieces(const struct stat &st) {
    if (par.threads < 2 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) < par.min_size)
        return false;
    if (opts.restore || opts.translit || opts.escape_unmapped || !opts.utf8_target) return false;
    char canonical[80];
    return hkiconv_canonical_name(opts.from.c_str(), canonical, sizeof canonical) == 0 &&
           std::strcmp(canonical, "BIG5-HKSCS2008") == 0 && pool.start();
}

// Writes a converted piece and says what the sequential conversion says
// about its input, at the same places of the output.
class piece_writer {
public:
    explicit piece_writer(input_report &file) : file_(file) {}

    outcome write(piece &p) {
        p.ticket = 0;
        outcome result = write_piece(p);
        pool.set(p, p.ticket != 0 ? piece::state::writing : piece::state::free);
        return result;
    }

    // True when p can take the next piece: its output, if any, is written.
    bool reusable(piece &p) {
        if (pool.is(p, piece::state::free)) return true;
        if (pool.is(p, piece::state::writing) && writer.written(p.ticket)) {
            pool.set(p, piece::state::free);
            return true;
        }
        return false;
    }

    // Waits until everything handed over is written and frees its pieces.
    bool finish() {
        bool ok = writer.wait();
        for (std::uint64_t n = 0; n < pool.count(); ++n) reusable(pool.at(n));
        return ok;
    }

private:
    bool hand(piece &p, std::size_t from, std::size_t to) {
        if (to == from) return true;
        p.ticket = writer.queue(p.out.get() + from, to - from);
        return p.ticket != 0;
    }

    outcome write_piece(piece &p) {
        std::size_t pos = 0;
        unsigned long long noted_illegal = 0, noted_unmapped = 0;
        for (std::size_t i = 0; i < p.noted; ++i) {
            const noted_fault &f = p.faults[i];
            if (speaks(file_)) {
                if (!hand(p, pos, f.out_pos) || !writer.wait()) return outcome::trouble;
                pos = f.out_pos;
            }
            (f.kind == fault::unmapped ? noted_unmapped : noted_illegal) += 1;
            if (!bad_input(file_, f.kind, f.at, f.bytes, f.len)) {
                // What the flush wrote after it.
                return hand(p, pos, p.out_len) && writer.wait() ? outcome::stop_bad_input
                                                                : outcome::trouble;
            }
        }
        if (p.illegal + p.unmapped > 0) had_bad_input = true;
        file_.illegal += p.illegal - noted_illegal;
        file_.unmapped += p.unmapped - noted_unmapped;
        if (!hand(p, pos, p.out_len)) return outcome::trouble;
        if (p.failure != 0) {
            std::fprintf(stderr, "%s: %s: conversion failed: %s\n", program, file_.shown.c_str(),
                         std::strerror(p.failure));
            return outcome::trouble;
        }
        return outcome::done;
    }

    input_report &file_;
};

// Reads up to len bytes, fewer only at the end of the file or on an error,
// whose errno goes to *error.
std::size_t read_fully(int fd, char *buf, std::size_t len, int *error) {
    std::size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, buf + got, len - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) *error = errno;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

struct piece_trace {
    std::uint64_t pieces = 0;
    std::uint64_t one_stream_from = 0;
    bool one_stream = false;
};

outcome convert_pieces(int fd, input_report &file, piece_trace &trace) {
    piece_writer out(file);
    std::vector<char> carry; // read past the last cut
    carry.reserve(par.piece_size);
    std::uint64_t base = 0;  // offset in the file of carry[0]
    std::uint64_t filled = 0, written = 0; // pieces
    bool at_end = false, one_stream = false;
    int read_error = 0;
    outcome result = outcome::done;
    for (;;) {
        while (!at_end && filled - written < pool.count() && out.reusable(pool.at(filled))) {
            piece &p = pool.at(filled);
            std::memcpy(p.in.get(), carry.data(), carry.size());
            std::size_t have = carry.size();
            have += read_fully(fd, p.in.get() + have, par.piece_size - have, &read_error);
            at_end = have < par.piece_size || read_error != 0;
            std::size_t cut = have;
            if (!at_end) {
                while (cut > 0 && is_lead_byte(p.in[cut - 1])) --cut;
                if (cut == 0) {
                    one_stream = true;
                    at_end = true;
                    break;
                }
            }
            carry.assign(p.in.get() + cut, p.in.get() + have);
            if (cut == 0) break;
            p.in_len = cut;
            p.base = base;
            p.cut_allowed = at_end;
            base += cut;
            pool.submit(p);
            trace.pieces = ++filled;
        }
        if (written == filled) {
            if (at_end) break;
            // The next piece's place still holds output being written.
            if (!out.finish()) {
                result = outcome::trouble;
                break;
            }
            continue;
        }
        piece &p = pool.at(written++);
        pool.wait_done(p);
        result = out.write(p);
        if (result != outcome::done) break;
        if (p.left_over > 0) {
            if (!out.finish()) {
                result = outcome::trouble;
                break;
            }
            if (read_error != 0) break; // cut by the error, not by the end
            result = finish_input(file, p.base + (p.in_len - p.left_over),
                                  p.in.get() + (p.in_len - p.left_over), p.left_over);
            pool.reset();
            return result;
        }
    }
    if (!out.finish()) result = outcome::trouble;
    pool.reset();
    if (result != outcome::done) return result;
    if (one_stream) {
        trace.one_stream = true;
        trace.one_stream_from = base;
        if (lseek(fd, static_cast<off_t>(base), SEEK_SET) < 0) {
            std::fprintf(stderr, "%s: %s: %s\n", program, file.shown.c_str(), std::strerror(errno));
            return flush_conversion() ? outcome::input_trouble : outcome::trouble;
        }
        return convert_fd(fd, file, base);
    }
    if (!flush_conversion()) return outcome::trouble;
    if (read_error != 0) {
        std::fprintf(stderr, "%s: %s: %s\n", program, file.shown.c_str(), std::strerror(read_error));
        return outcome::input_trouble;
    }
    return outcome::done;
}

outcome convert_in_pieces(int fd, input_report &file) {
    piece_trace trace;
    outcome result = convert_pieces(fd, file, trace);
    if (par.trace) {
        std::fprintf(stderr, "%s: pieces: %llu", program,
                     static_cast<unsigned long long>(trace.pieces));
        if (trace.one_stream)
            std::fprintf(stderr, ", one stream from byte %llu",
                         static_cast<unsigned long long>(trace.one_stream_from));
        std::fprintf(stderr, "\n");
    }
    return result;
}

outcome convert_file(const char *name) {
    const bool standard_input = std::strcmp(name, "-") == 0;
    input_report file;
    file.shown = standard_input ? "standard input" : quote_name(name);
    if (opts.verbose) {
        if (!drain_all()) return outcome::trouble;
        std::fprintf(stderr, "%s:\n", standard_input ? "-" : file.shown.c_str());
    }
    int fd = standard_input ? STDIN_FILENO : open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        std::fprintf(stderr, "%s: %s: %s\n", program, file.shown.c_str(), std::strerror(errno));
        return outcome::input_trouble;
    }
    outcome result = outcome::input_trouble;
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        std::fprintf(stderr, "%s: %s: %s\n", program, file.shown.c_str(), std::strerror(errno));
    } else if (S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "%s: %s: %s\n", program, file.shown.c_str(), std::strerror(EISDIR));
    } else if (hkcli::input_is_output(fd, st)) {
        // It would read back what it writes, without end.
        std::fprintf(stderr, "%s: %s: input file is output file\n", program, file.shown.c_str());
    } else {
        result = !standard_input && in_pieces(st) ? convert_in_pieces(fd, file)
                                                   : convert_fd(fd, file, 0);
        summarise(file);
    }
    if (!standard_input) close(fd);
    return result;
}

// ---------------------------------------------------------------- options

void usage(std::FILE *to) {
    std::fprintf(to,
                 "Usage: %s [-f FROM] [-t TO] [-c | --substitute | --escape-illegal]\n"
                 "               [--escape-unmapped] [--restore-escapes] [-s] [--verbose]\n"
                 "               [-j N] [-o OUTPUT] [FILE...]\n"
                 "       %s -l | --help | --usage | --version\n"
                 "Converts the FILEs (or standard input, also for '-') from FROM to TO.\n"
                 "\n"
                 "  -f, --from-code=NAME  source code set (default BIG5-HKSCS2008)\n"
                 "  -t, --to-code=NAME    target code set (default UTF-8); NAME//IGNORE is -c;\n"
                 "                        NAME//TRANSLIT (on either name) transliterates what\n"
                 "                        the target lacks\n"
                 "  -c                    leave illegal input and characters the target lacks\n"
                 "                        out of the output\n"
                 "      --substitute      write the target's replacement character in place of\n"
                 "                        illegal input and of characters the target lacks:\n"
                 "                        U+FFFD in UTF-8, '?' in BIG5-HKSCS2008\n"
                 "      --escape-illegal  write illegal input as IL--XX escapes, one per byte,\n"
                 "                        and characters the target lacks as NI--XX escapes\n"
                 "                        (-c, --substitute, --escape-illegal: one at most)\n"
                 "      --escape-unmapped write characters the target lacks as NI--XX escapes\n"
                 "                        of their bytes, whatever the option for illegal\n"
                 "                        input (which stops the conversion without one)\n"
                 "      --restore-escapes write the byte XX itself for IL--XX and NI--XX in\n"
                 "                        the input: the way back for escaped text\n"
                 "  -s, --silent          no warnings about input left out, replaced or escaped\n"
                 "      --verbose         name each file on standard error as it is converted\n"
                 "  -j, --jobs=N          convert a large file with N threads, 1 to 64 (default:\n"
                 "                        one per processor available, up to 8); standard\n"
                 "                        input, pipes, --restore-escapes, //TRANSLIT,\n"
                 "                        --escape-unmapped and conversions from UTF-8\n"
                 "                        use one\n"
                 "  -o, --output=FILE     write to FILE ('-': standard output); a file is\n"
                 "                        replaced only when the conversion ran to the end,\n"
                 "                        which -c, --substitute and --escape-illegal make it do\n"
                 "  -l, --list            list the conversions of the module directory\n"
                 "  -?, --help            show this help\n"
                 "      --usage           show a short usage message\n"
                 "  -V, --version         show the version and the module directory\n"
                 "\n"
                 "Exit status: 0 success; 1 illegal or incomplete input or a character the\n"
                 "target lacks (also when -c, --substitute or an escape replaced some); 2\n"
                 "usage error, unusable file or module.\n"
                 "The module directory can be set with the environment variable %s.\n",
                 program, program, HKICONV_MODULE_DIR_ENV);
}

void short_usage() {
    std::printf("Usage: %s [-cls?V] [-f NAME] [-t NAME] [-o FILE] [-j N] [--from-code=NAME]\n"
                "            [--to-code=NAME] [--list] [--output=FILE] [--jobs=N] [--silent]\n"
                "            [--verbose]\n"
                "            [--substitute] [--escape-illegal] [--escape-unmapped]\n"
                "            [--restore-escapes]\n"
                "            [--help] [--usage] [--version] [FILE...]\n",
                program);
}

[[noreturn]] void usage_error(const char *format, const char *arg) {
    std::fprintf(stderr, "%s: ", program);
    std::fprintf(stderr, format, arg);
    std::fprintf(stderr, "\nTry '%s --help' for more information.\n", program);
    std::exit(exit_trouble);
}

// Quoted even where the shell would not need it, to set it off in a
// sentence.
std::string quote_always(const char *text) {
    std::string quoted = quote_name(text);
    return quoted == text ? "'" + quoted + "'" : quoted;
}

// Names the library takes for the canonical names it lists; -l shows those
// it really maps to each listed name, so the list cannot show a wrong one.
constexpr const char *alias_candidates[] = {
    "BIG5-HKSCS-2008", "BIG5-HKSCS:2008", "BIG5HKSCS2008", "BIG5-HKSCS", "BIG5HKSCS", "UTF8",
};

void print_aliases(const char *name) {
    std::string list;
    for (const char *alias : alias_candidates) {
        char canonical[80];
        if (hkiconv_canonical_name(alias, canonical, sizeof canonical) == 0 &&
            std::strcmp(canonical, name) == 0 && std::strcmp(alias, name) != 0)
            list += (list.empty() ? "" : ", ") + std::string(alias);
    }
    if (!list.empty()) std::printf("  aliases of %s: %s\n", name, list.c_str());
}

extern "C" void print_conversion(const char *from, const char *to, void *) {
    std::printf("%s -> %s\n", from, to);
    print_aliases(from);
    print_aliases(to);
}

int list_conversions() {
    const char *dir = hkiconv_module_dir();
    int n = hkiconv_list(nullptr, print_conversion, nullptr);
    if (n < 0) {
        std::fprintf(stderr, "%s: %s: %s\n", program, quote_name(dir).c_str(), std::strerror(errno));
        return exit_trouble;
    }
    if (n == 0) std::fprintf(stderr, "%s: no conversions in %s\n", program, quote_name(dir).c_str());
    return std::fflush(stdout) == 0 ? exit_ok : exit_trouble;
}

// A code-set name as given, split into the name and its suffixes: a bare
// "//", "//TRANSLIT" and "//IGNORE" (the last only on the target), also
// several ("UTF-8//TRANSLIT//IGNORE", "UTF-8//TRANSLIT,IGNORE"). Exits with
// a message for anything else.
std::string split_suffixes(const char *given, bool target, bool *ignore, bool *translit) {
    for (const char *c = given; *c != '\0'; ++c)
        if (static_cast<unsigned char>(*c) <= ' ' || static_cast<unsigned char>(*c) >= 0x7F)
            usage_error("invalid code-set name %s: only letters, digits and -_.: are allowed",
                        quote_name(given).c_str());
    const char *slashes = std::strstr(given, "//");
    if (slashes == nullptr) return given;
    std::string base(given, slashes);
    std::string rest(slashes + 2);
    std::size_t at = 0;
    for (;;) {
        std::size_t end = rest.find_first_of(",/", at);
        std::string word = rest.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (strcasecmp(word.c_str(), "TRANSLIT") == 0) {
            *translit = true;
        } else if (strcasecmp(word.c_str(), "IGNORE") == 0 && target) {
            *ignore = true;
        } else if (!word.empty()) {
            static std::string message;
            message = "invalid code-set name " + quote_name(given) + ": //" + word +
                      (strcasecmp(word.c_str(), "IGNORE") == 0
                           ? " belongs to the target code set (-t)"
                           : " is neither //TRANSLIT nor //IGNORE");
            usage_error("%s", message.c_str());
        }
        if (end == std::string::npos) break;
        if (rest[end] == '/') {
            if (rest.compare(end, 2, "//") != 0)
                usage_error("invalid code-set name %s: a single '/' in the suffixes",
                            quote_name(given).c_str());
            at = end + 2;
        } else {
            at = end + 1;
        }
    }
    return base;
}

// The options that say what becomes of illegal input, as the user typed
// them, in the order given: more than one kind is refused by name.
struct choice {
    int position;
    std::string given;
    int kind; // 0 drop, 1 substitute, 2 escape
};

void refuse_conflicts(std::vector<choice> choices) {
    std::sort(choices.begin(), choices.end(),
              [](const choice &a, const choice &b) { return a.position < b.position; });
    std::vector<const choice *> named;
    for (const choice &c : choices) {
        bool seen = false;
        for (const choice *n : named) seen = seen || n->kind == c.kind;
        if (!seen) named.push_back(&c);
    }
    if (named.size() < 2) return;
    std::string list;
    for (std::size_t i = 0; i < named.size(); ++i) {
        if (i > 0) list += i + 1 == named.size() ? " and " : ", ";
        list += named[i]->given;
    }
    usage_error("%s exclude each other", list.c_str());
}

// Descriptors 0, 1 and 2 that were closed get /dev/null, so that no file
// opened later (a temporary file, an input) takes their number and receives
// messages or output meant for them. It is opened the wrong way round, so a
// use of a closed descriptor still fails as it would have.
void fill_closed_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        int null = open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_NOCTTY);
        if (null < 0) _exit(exit_trouble);
        // The lower ones are open by now, so this is the one it gets.
        if (null != fd) _exit(exit_trouble);
    }
}

// At most this many threads on request. By default one per processor up to
// default_threads: beyond that the one thread that writes the output in
// order is the limit, on a file as on a pipe.
constexpr unsigned max_threads = 64;
constexpr unsigned default_threads = 8;

unsigned thread_count(const char *given) {
    char *end = nullptr;
    errno = 0;
    unsigned long n = std::strtoul(given, &end, 10);
    if (errno != 0 || end == given || *end != '\0' || given[0] == '-' || n < 1 ||
        n > max_threads) {
        static std::string message;
        message = "invalid number of threads " + quote_always(given) + ": 1 to " +
                  std::to_string(max_threads);
        usage_error("%s", message.c_str());
    }
    return static_cast<unsigned>(n);
}

// The sizes of the pieces of a large file and from which file size it is
// cut at all, from the environment: for tests, which cut small files.
void piece_sizes_from_environment() {
    auto number = [](const char *name, std::uint64_t low, std::uint64_t *value) {
        const char *text = std::getenv(name);
        if (text == nullptr || *text == '\0') return;
        char *end = nullptr;
        unsigned long long n = std::strtoull(text, &end, 10);
        if (*end == '\0' && text[0] != '-' && n >= low && n <= (std::uint64_t{1} << 32))
            *value = n;
    };
    std::uint64_t piece = 0;
    number("HKICONV_PIECE_SIZE", 1, &piece);
    par.piece_size = static_cast<std::size_t>(piece);
    number("HKICONV_PARALLEL_MIN", 0, &par.min_size);
    par.trace = std::getenv("HKICONV_PIECE_TRACE") != nullptr;
}

}  // namespace

int main(int argc, char **argv) {
    fill_closed_standard_descriptors();
    enum {
        opt_substitute = 256,
        opt_escape,
        opt_escape_unmapped,
        opt_restore,
        opt_help,
        opt_usage,
        opt_verbose,
        opt_version
    };
    par.threads = std::min(available_processors(), default_threads);
    static const struct option long_options[] = {
        {"from-code", required_argument, nullptr, 'f'},
        {"to-code", required_argument, nullptr, 't'},
        {"output", required_argument, nullptr, 'o'},
        {"list", no_argument, nullptr, 'l'},
        {"silent", no_argument, nullptr, 's'},
        {"verbose", no_argument, nullptr, opt_verbose},
        {"jobs", required_argument, nullptr, 'j'},
        {"substitute", no_argument, nullptr, opt_substitute},
        {"escape-illegal", no_argument, nullptr, opt_escape},
        {"escape-unmapped", no_argument, nullptr, opt_escape_unmapped},
        {"restore-escapes", no_argument, nullptr, opt_restore},
        {"help", no_argument, nullptr, opt_help},
        {"usage", no_argument, nullptr, opt_usage},
        {"version", no_argument, nullptr, opt_version},
        {nullptr, 0, nullptr, 0},
    };
    const char *output_file = nullptr;
    const char *from_given = nullptr;
    const char *to_given = nullptr;
    int to_position = 0;
    bool list = false;
    std::vector<choice> choices;
    std::string escape_unmapped_given;
    // A long option's own spelling (an abbreviation stays one).
    auto given_long = [&] {
        std::string text = argv[optind - 1];
        return text.substr(0, text.find('='));
    };
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":f:t:o:j:lcsV", long_options, nullptr)) != -1) {
        switch (c) {
        case 'f': from_given = optarg; break;
        case 't':
            to_given = optarg;
            to_position = optind;
            break;
        case 'o': output_file = optarg; break;
        case 'l': list = true; break;
        case 'c': choices.push_back({optind, "-c", 0}); break;
        case 's': opts.silent = true; break;
        case 'j': par.threads = thread_count(optarg); break;
        case opt_verbose: opts.verbose = true; break;
        case opt_substitute: choices.push_back({optind, given_long(), 1}); break;
        case opt_escape: choices.push_back({optind, given_long(), 2}); break;
        case opt_escape_unmapped:
            opts.escape_unmapped = true;
            escape_unmapped_given = given_long();
            break;
        case opt_restore: opts.restore = true; break;
        case opt_help: usage(stdout); return std::fflush(stdout) == 0 ? exit_ok : exit_trouble;
        case opt_usage: short_usage(); return std::fflush(stdout) == 0 ? exit_ok : exit_trouble;
        case 'V':
        case opt_version:
            std::printf("%s %s\nmodule directory: %s\n", program, HKICONV_VERSION,
                        hkiconv_module_dir());
            return std::fflush(stdout) == 0 ? exit_ok : exit_trouble;
        case ':': usage_error("option '%s' needs an argument", argv[optind - 1]);
        default:
            if (optopt == '?') {
                usage(stdout);
                return std::fflush(stdout) == 0 ? exit_ok : exit_trouble;
            }
            if (optopt > 0 && optopt < 256) {
                char shown[3] = {'-', static_cast<char>(optopt), '\0'};
                usage_error("unknown option '%s'", shown);
            }
            usage_error("unknown option %s", quote_always(argv[optind - 1]).c_str());
        }
    }
    if (list) {
        if (optind < argc)
            usage_error("-l takes no files, got %s", quote_always(argv[optind]).c_str());
        return list_conversions();
    }

    piece_sizes_from_environment();
    bool ignore = false, unused_ignore = false;
    if (from_given != nullptr)
        opts.from = split_suffixes(from_given, false, &unused_ignore, &opts.translit);
    if (to_given != nullptr) opts.to = split_suffixes(to_given, true, &ignore, &opts.translit);
    if (ignore) choices.push_back({to_position, to_given, 0});
    refuse_conflicts(choices);
    // Both say what becomes of a character the target lacks.
    if (opts.escape_unmapped && opts.translit)
        usage_error("%s and //TRANSLIT exclude each other", escape_unmapped_given.c_str());
    for (const choice &chosen : choices) {
        opts.drop = opts.drop || chosen.kind == 0;
        opts.substitute = opts.substitute || chosen.kind == 1;
        opts.escape = opts.escape || chosen.kind == 2;
    }
    char canonical[80];
    opts.utf8_target = hkiconv_canonical_name(opts.to.c_str(), canonical, sizeof canonical) == 0 &&
                       std::strcmp(canonical, "UTF-8") == 0;

    conv = open_with_flags(opts.restore ? HKICONV_ILLEGAL_UNHEX | HKICONV_NONID_UNHEX : 0);
    if (conv == HKICONV_INVALID) {
        std::fprintf(stderr, "%s: %s\n", program, hkiconv_last_error());
        return exit_trouble;
    }

    if (!hkcli::open_output(output_file)) return exit_trouble;

    std::vector<const char *> files(argv + optind, argv + argc);
    if (files.empty()) files.push_back("-");
    outcome result = outcome::done;
    bool input_trouble = false;
    for (const char *file : files) {
        outcome one = convert_file(file);
        if (one == outcome::input_trouble) {
            input_trouble = true;
            continue;
        }
        result = one;
        if (result != outcome::done) break;
    }
    const bool written = writer.wait();
    if (!written) result = outcome::trouble;
    // The output is put in place only when every input was converted whole.
    if (!hkcli::close_output(result == outcome::done && !input_trouble)) result = outcome::trouble;

    hkiconv_close(conv);
    if (repair != HKICONV_INVALID) hkiconv_close(repair);
    if (repair_unmapped != HKICONV_INVALID) hkiconv_close(repair_unmapped);
    if (quiet != HKICONV_INVALID) hkiconv_close(quiet);
    if (result == outcome::trouble || input_trouble) return exit_trouble;
    return had_bad_input ? exit_bad_input : exit_ok;
}
