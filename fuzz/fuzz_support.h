// Shared pieces of the fuzz targets: a reader of the control bytes at the
// front of a fuzz input, output buffers with a canary tail, and the
// reference conversion (one call with ample room, then a flush) that every
// split-up conversion is compared with.
//
// The targets check with FUZZ_CHECK, which aborts: under libFuzzer an abort
// is a crash and the input is kept; under the replay driver the test fails.
#ifndef HKICONV_FUZZ_SUPPORT_H
#define HKICONV_FUZZ_SUPPORT_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "hkiconv/icv_module.h"

namespace hkfuzz {

[[noreturn]] inline void check_failed(const char *what, const char *file, int line) {
    std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
    std::abort();
}

#define FUZZ_CHECK(cond)                                                 \
    do {                                                                 \
        if (!(cond)) ::hkfuzz::check_failed(#cond, __FILE__, __LINE__);  \
    } while (0)

// The conversion call shape shared by _icv_iconv, _generic_iconv and the
// generic-path wrapper below.
using ConvertFn = unsigned int (*)(void *, const char **, unsigned int *, char **,
                                   unsigned int *);

// Takes control bytes from the front of the input; whatever is left is the
// text to convert. Runs out gracefully: missing bytes read as 0.
class Bytes {
public:
    Bytes(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t take() {
        if (size_ == 0) return 0;
        --size_;
        return *data_++;
    }
    std::string_view take_span(std::size_t n) {
        if (n > size_) n = size_;
        std::string_view s(reinterpret_cast<const char *>(data_), n);
        data_ += n;
        size_ -= n;
        return s;
    }
    std::string_view rest() { return take_span(size_); }
    std::size_t left() const { return size_; }

private:
    const std::uint8_t *data_;
    std::size_t size_;
};

// An output buffer of exactly `size` bytes for the converter, followed by a
// canary tail that must still hold the canary afterwards. Inside the room
// given, bytes past the reported output may hold the start of a string that
// did not fit (it is written a character at a time and then taken back by
// resetting the position), so only the tail is checked for that.
class OutBuf {
public:
    static constexpr std::size_t kTail = 32;
    static constexpr unsigned char kCanary = 0xA5;

    void reset(std::size_t size) {
        size_ = size;
        mem_.assign(size + kTail, kCanary);
    }
    char *data() { return reinterpret_cast<char *>(mem_.data()); }
    std::size_t size() const { return size_; }
    // Nothing past the room given was touched.
    bool tail_intact() const {
        for (std::size_t i = size_; i < mem_.size(); ++i)
            if (mem_[i] != kCanary) return false;
        return true;
    }
    std::string_view first(std::size_t n) const {
        return {reinterpret_cast<const char *>(mem_.data()), n};
    }

private:
    std::vector<unsigned char> mem_;
    std::size_t size_ = 0;
};

// Where a conversion ended: everything written (including the flush), the
// input bytes taken, and the condition that stopped it (0 when all input was
// taken).
struct Run {
    std::string out;
    std::size_t consumed = 0;
    int error = 0;
    bool operator==(const Run &) const = default;
};

// Ample room for the output of n input bytes: an escape of a two-byte
// character is the longest output per byte (6 bytes each), plus what a
// flush may write.
inline std::size_t ample_room(std::size_t n) { return n * 8 + 64; }

// One conversion call with ample room, then a flush with ample room.
inline Run convert_whole(ConvertFn fn, void *h, std::string_view input) {
    Run r;
    std::vector<char> out(ample_room(input.size()));
    const char *in = input.data();
    unsigned int inleft = static_cast<unsigned int>(input.size());
    char *op = out.data();
    unsigned int outleft = static_cast<unsigned int>(out.size());
    errno = 0;
    const unsigned int result = fn(h, &in, &inleft, &op, &outleft);
    if (result == ICV_ERROR) {
        r.error = errno;
        FUZZ_CHECK(r.error == EILSEQ || r.error == EINVAL);
    } else {
        FUZZ_CHECK(errno == 0);
        FUZZ_CHECK(inleft == 0);
    }
    FUZZ_CHECK(in == input.data() + (input.size() - inleft));
    r.consumed = input.size() - inleft;
    unsigned int flush_left = outleft;
    const unsigned int flushed = fn(h, nullptr, nullptr, &op, &flush_left);
    FUZZ_CHECK(flushed == 0);
    r.out.assign(out.data(), static_cast<std::size_t>(op - out.data()));
    return r;
}

// Opens a module handle with the given behaviour flags for one scope.
class Handle {
public:
    explicit Handle(int flags) : h_(_icv_open_attr(flags, nullptr)) {
        FUZZ_CHECK(h_ != ICV_NO_HANDLE);
    }
    ~Handle() { _icv_close(h_); }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    void *get() const { return h_; }

private:
    void *h_;
};

// An engine state made by hand for one scope: a UTF-8 source that composes
// on input (the module's composition table, comp_mode 0) into the target
// given, converted through _generic_iconv. It is the pairing in which
// characters waiting for a composition meet escape restoration.
class ComposingHandle {
public:
    ComposingHandle(const encoding_desc *to, int flags) {
        st_.from_enc = &utf8_desc;
        st_.to_enc = to;
        FUZZ_CHECK(_generic_iconv_open(&st_) == 1);
        st_.behavior = flags;
        st_.comp_mode = 0;
        st_.comp_tab = unicode_comp_hk_tab;
        st_.comp_tab_len = 4;
    }
    ~ComposingHandle() { _generic_iconv_close(&st_); }
    ComposingHandle(const ComposingHandle &) = delete;
    ComposingHandle &operator=(const ComposingHandle &) = delete;
    void *get() { return &st_; }

    static unsigned int call(void *h, const char **inbuf, unsigned int *inleft, char **outbuf,
                             unsigned int *outleft) {
        return _generic_iconv(static_cast<conv_state *>(h), inbuf, inleft, outbuf, outleft);
    }

private:
    conv_state st_{};
};

// UTF-8 written through a descriptor of its own, so that the engine sees two
// different descriptors (and maps through UCS-4) as for any other pairing.
inline const encoding_desc utf8_copy_desc = utf8_desc;

// Behaviour flag sets worth fuzzing: each illegal-input treatment alone, the
// first-bit-wins combinations, and escape restoration with each of them.
inline constexpr int kFlagSets[] = {
    0,
    BEHAV_ILLEGAL_DROP,
    BEHAV_ILLEGAL_SUBSTITUTE,
    BEHAV_ILLEGAL_HEX,
    BEHAV_ILLEGAL_DROP | BEHAV_ILLEGAL_SUBSTITUTE,
    BEHAV_ILLEGAL_SUBSTITUTE | BEHAV_ILLEGAL_HEX,
    BEHAV_NUL_CONTINUE | BEHAV_ILLEGAL_SUBSTITUTE,
    BEHAV_NONID_DROP | BEHAV_NONID_HEX | BEHAV_NONID_TRANSLIT,
    BEHAV_ILLEGAL_UNHEX,
    BEHAV_NONID_UNHEX,
    BEHAV_ILLEGAL_UNHEX | BEHAV_NONID_UNHEX,
    BEHAV_ILLEGAL_UNHEX | BEHAV_ILLEGAL_HEX,
    BEHAV_ILLEGAL_UNHEX | BEHAV_ILLEGAL_SUBSTITUTE,
    BEHAV_ILLEGAL_UNHEX | BEHAV_NONID_UNHEX | BEHAV_ILLEGAL_DROP,
    -1,  // every bit: undefined ones are stored and must do no harm
};
inline constexpr std::size_t kFlagSetCount = sizeof kFlagSets / sizeof kFlagSets[0];

inline constexpr int kUnhexBits = BEHAV_ILLEGAL_UNHEX | BEHAV_NONID_UNHEX;

// Output room for one call, chosen by four bits: every small size around
// one character's output (1 to 12 bytes), and a few larger ones.
inline constexpr unsigned int kOutSizes[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 31, 256, 4096};

}  // namespace hkfuzz

#endif
