// The host library: conversions opened by code-set name, with iconv(3)'s
// size_t counts, must give what the module gives, however the caller cuts
// the input and the output room, and however the library itself slices the
// counts for the module's 32-bit ones.
//
//  - One hkiconv() call with ample room and the flush give exactly what the
//    module's own _icv_iconv gives for the same flags; a target spelled
//    with "//IGNORE" gives what the illegal-input drop flag gives.
//  - The same text in fuzzer-chosen chunks and rooms (some claimed beyond
//    32 bits over a buffer that really holds all that is left) ends where
//    the one call ends, with the counts lowered by exactly what was taken
//    and written, nothing touched past the room, and every prefix right.
//  - The library's slicing, driven with a piece size of 16 to 31 bytes,
//    gives what one module call with the whole counts gives: the same
//    positions, counts, return value and error, for a conversion call and
//    for the flush.
//
// Input layout: fuzz/host_input.h.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/host_input.h"
#include "hkiconv/hkiconv.h"
#include "host/pieces.h"

#ifndef HKICONV_MODULE_DIR
#error "HKICONV_MODULE_DIR must name the directory of the built module"
#endif

namespace {

using namespace hkfuzz;

constexpr std::size_t kFailed = static_cast<std::size_t>(-1);

// A host conversion handle for one scope.
class HostHandle {
public:
    HostHandle(const char *to, const char *from, int flags) {
        hkiconv_attr attr = HKICONV_ATTR_INIT;
        attr.module_dir = HKICONV_MODULE_DIR;
        attr.flags = flags;
        h_ = hkiconv_open_attr(to, from, &attr);
        if (h_ == HKICONV_INVALID) std::fprintf(stderr, "open: %s\n", hkiconv_last_error());
        FUZZ_CHECK(h_ != HKICONV_INVALID);
    }
    ~HostHandle() { FUZZ_CHECK(hkiconv_close(h_) == 0); }
    HostHandle(const HostHandle &) = delete;
    HostHandle &operator=(const HostHandle &) = delete;
    hkiconv_t get() const { return h_; }

private:
    hkiconv_t h_;
};

// One hkiconv() call with ample room, then the flush.
Run host_whole(hkiconv_t h, std::string_view text) {
    Run r;
    std::vector<char> out(ample_room(text.size()));
    const char *in = text.data();
    std::size_t inleft = text.size();
    char *op = out.data();
    std::size_t outleft = out.size();
    errno = 0;
    const std::size_t result = hkiconv(h, &in, &inleft, &op, &outleft);
    if (result == kFailed) {
        r.error = errno;
        FUZZ_CHECK(r.error == EILSEQ || r.error == EINVAL);
    } else {
        FUZZ_CHECK(inleft == 0);
    }
    FUZZ_CHECK(in == text.data() + (text.size() - inleft));
    FUZZ_CHECK(op == out.data() + (out.size() - outleft));
    r.consumed = text.size() - inleft;
    FUZZ_CHECK(hkiconv(h, nullptr, nullptr, &op, &outleft) == 0);
    FUZZ_CHECK(op == out.data() + (out.size() - outleft));
    r.out.assign(out.data(), static_cast<std::size_t>(op - out.data()));
    return r;
}

struct Plan {
    std::string_view steps;
    std::size_t next = 0;
    std::uint8_t step() {
        if (steps.empty()) return 0xFF;
        return static_cast<std::uint8_t>(steps[next++ % steps.size()]);
    }
};

constexpr std::size_t kBeyond32 = std::size_t{1} << 32;

// The caller cuts the text and the room; the library must end where one
// call ends.
Run host_in_chunks(hkiconv_t h, std::string_view text, Plan plan, const Run &whole) {
    Run r;
    std::size_t window_end = 0;
    bool need_more = false;
    unsigned int stalled = 0;
    OutBuf buf;
    const std::size_t max_calls = text.size() * 8 + 64;
    for (std::size_t calls = 0;; ++calls) {
        FUZZ_CHECK(calls < max_calls);
        const std::uint8_t step = plan.step();
        const std::size_t chunk = (step & 0x0Fu) + 1u;
        const std::size_t from = need_more ? window_end : r.consumed;
        window_end = std::max(window_end, std::min(text.size(), from + chunk));
        need_more = false;
        // A room of index 15 is claimed beyond 32 bits; the buffer behind
        // it holds all the rest of the conversion, so the claim is safe.
        const bool huge = (step >> 4) == 15 && stalled < 2;
        const std::size_t room = huge ? ample_room(text.size() - r.consumed)
                                      : (stalled >= 2 ? 64 : kOutSizes[step >> 4]);
        buf.reset(room);
        const std::size_t claimed = huge ? kBeyond32 + room : room;

        const char *const start = text.data() + r.consumed;
        const char *in = start;
        std::size_t inleft = window_end - r.consumed;
        const std::size_t offered = inleft;
        char *op = buf.data();
        std::size_t outleft = claimed;
        errno = 0;
        const std::size_t result = hkiconv(h, &in, &inleft, &op, &outleft);
        const int err = result == kFailed ? errno : 0;

        FUZZ_CHECK(inleft <= offered && outleft <= claimed);
        const std::size_t taken = offered - inleft;
        const std::size_t written = claimed - outleft;
        FUZZ_CHECK(written <= room);
        FUZZ_CHECK(in == start + taken);
        FUZZ_CHECK(op == buf.data() + written);
        FUZZ_CHECK(buf.tail_intact());
        r.out.append(buf.first(written));
        r.consumed += taken;
        FUZZ_CHECK(whole.out.compare(0, r.out.size(), r.out) == 0);

        if (result != kFailed) {
            FUZZ_CHECK(inleft == 0);
            stalled = 0;
            if (r.consumed == text.size()) break;
            continue;
        }
        if (err == E2BIG) {
            FUZZ_CHECK(!huge);  // all that is left fits behind such a claim
            FUZZ_CHECK(inleft > 0);
            stalled = (taken == 0 && written == 0) ? stalled + 1 : 0;
            continue;
        }
        FUZZ_CHECK(err == EINVAL || err == EILSEQ);
        if (err == EINVAL && window_end < text.size()) {
            FUZZ_CHECK(inleft > 0 && inleft < 4);
            need_more = true;
            stalled = 0;
            continue;
        }
        r.error = err;
        break;
    }
    for (unsigned int tries = 0;; ++tries) {
        FUZZ_CHECK(tries < 8);
        const std::uint8_t step = plan.step();
        const bool huge = (step >> 4) == 15;
        const std::size_t room = huge ? 64 : (tries >= 2 ? 64 : kOutSizes[step >> 4]);
        buf.reset(room);
        const std::size_t claimed = huge ? kBeyond32 + room : room;
        char *op = buf.data();
        std::size_t outleft = claimed;
        errno = 0;
        const std::size_t result = hkiconv(h, nullptr, nullptr, &op, &outleft);
        const std::size_t written = claimed - outleft;
        FUZZ_CHECK(written <= room);
        FUZZ_CHECK(op == buf.data() + written);
        FUZZ_CHECK(buf.tail_intact());
        r.out.append(buf.first(written));
        if (result == 0) break;
        FUZZ_CHECK(result == kFailed && errno == E2BIG && !huge);
        FUZZ_CHECK(written == 0);
    }
    return r;
}

// What one iconv-style call did, for comparing two ways of making it.
struct Call {
    std::size_t result = 0;
    int error = 0;
    std::size_t taken = 0;
    std::size_t written = 0;
    std::string out;
    bool operator==(const Call &) const = default;
};

// The library's slicing with tiny pieces against one module call, on two
// fresh module handles: a conversion call with the room the plan gives,
// then (when it did not fail for want of room) a flush.
void slicing_matches_one_call(int flags, std::string_view text, unsigned int max_piece,
                              std::size_t room) {
    Handle one(flags), sliced(flags);
    const hkiconv_host::module_iconv_fn module_fn = _icv_iconv;
    Call a, b;
    std::vector<char> out_a(room + 1), out_b(room + 1);
    {
        const char *in = text.data();
        unsigned int inleft = static_cast<unsigned int>(text.size());
        char *op = out_a.data();
        unsigned int outleft = static_cast<unsigned int>(room);
        errno = 0;
        const unsigned int r = _icv_iconv(one.get(), &in, &inleft, &op, &outleft);
        a.result = r == ICV_ERROR ? kFailed : r;
        a.error = r == ICV_ERROR ? errno : 0;
        a.taken = text.size() - inleft;
        a.written = room - outleft;
        FUZZ_CHECK(in == text.data() + a.taken && op == out_a.data() + a.written);
        a.out.assign(out_a.data(), a.written);
    }
    {
        const char *in = text.data();
        std::size_t inleft = text.size();
        char *op = out_b.data();
        std::size_t outleft = room;
        errno = 0;
        const std::size_t r = hkiconv_host::convert_in_pieces(module_fn, sliced.get(), &in, &inleft,
                                                              &op, &outleft, max_piece);
        b.result = r;
        b.error = r == kFailed ? errno : 0;
        b.taken = text.size() - inleft;
        b.written = room - outleft;
        FUZZ_CHECK(in == text.data() + b.taken && op == out_b.data() + b.written);
        b.out.assign(out_b.data(), b.written);
    }
    if (!(a == b)) {
        std::fprintf(stderr,
                     "one call: result %zu error %d taken %zu written %zu\n"
                     "sliced:   result %zu error %d taken %zu written %zu (piece %u, room %zu)\n",
                     a.result, a.error, a.taken, a.written, b.result, b.error, b.taken, b.written,
                     max_piece, room);
    }
    FUZZ_CHECK(a == b);
    if (a.error == E2BIG) return;

    // The flush through the slicing is the module's flush.
    char fa[64], fb[64];
    char *pa = fa, *pb = fb;
    unsigned int la = sizeof fa;
    std::size_t lb = sizeof fb;
    const unsigned int ra = _icv_iconv(one.get(), nullptr, nullptr, &pa, &la);
    const std::size_t rb = hkiconv_host::convert_in_pieces(module_fn, sliced.get(), nullptr,
                                                           nullptr, &pb, &lb, max_piece);
    FUZZ_CHECK(ra == 0 && rb == 0);
    FUZZ_CHECK(std::string_view(fa, static_cast<std::size_t>(pa - fa)) ==
               std::string_view(fb, static_cast<std::size_t>(pb - fb)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const HostInput input = parse_host_input(data, size);
    const std::string to = std::string(input.to) + (input.ignore_suffix ? "//IGNORE" : "");
    // What a trailing //IGNORE stands for.
    const int module_flags = input.flags | (input.ignore_suffix ? BEHAV_ILLEGAL_DROP : 0);

    Run module_whole;
    {
        Handle handle(module_flags);
        module_whole = convert_whole(_icv_iconv, handle.get(), input.text);
    }
    Run whole;
    {
        HostHandle h(to.c_str(), input.from, input.flags);
        whole = host_whole(h.get(), input.text);
    }
    FUZZ_CHECK(whole == module_whole);
    {
        HostHandle h(to.c_str(), input.from, input.flags);
        const Run chunks = host_in_chunks(h.get(), input.text, Plan{input.plan}, whole);
        FUZZ_CHECK(chunks == whole);
    }
    const std::uint8_t first = input.plan.empty() ? 0xFF : static_cast<std::uint8_t>(input.plan[0]);
    const std::size_t room = (first >> 4) == 15 ? ample_room(input.text.size()) : kOutSizes[first >> 4];
    slicing_matches_one_call(module_flags, input.text, input.max_piece, room);
    return 0;
}
