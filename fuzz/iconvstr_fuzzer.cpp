// The one-shot conversion against the stream conversion of the same input.
// The stream conversion is walked one character at a time (the input is
// offered a byte more per call, and the call given the least output room
// that lets it take anything, so each call completes one character), and the one-shot rules are applied on top of it: a NUL ends
// the string unless the NUL flag is set (then it is skipped), an
// incomplete last character is substituted or fails with EINVAL, illegal
// input is substituted or fails with EILSEQ, and a character whose output
// does not fit the room (or any character once the room is used up) fails
// with E2BIG. _icv_iconvstr must give exactly that: the bytes, both
// lengths, the result and the error; and must not touch the output past
// the room given.
//
// Input layout: [flags] [room, two bytes] [text...]. The flags byte's two
// low bits are the flags; its other bits are spread over the flags word to
// show that they are ignored. A room of 0xFFFF means ample.
#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace {

using namespace hkfuzz;

struct Expected {
    std::string out;
    std::size_t consumed = 0;
    unsigned int result = 0;
    int error = 0;
};

Expected one_shot_by_stream(std::string_view text, int flags, std::size_t room) {
    const bool nul_continue = (flags & BEHAV_NUL_CONTINUE) != 0;
    const bool substitute = (flags & BEHAV_ILLEGAL_SUBSTITUTE) != 0;
    Handle handle(substitute ? BEHAV_ILLEGAL_SUBSTITUTE : 0);
    Expected e;
    std::vector<char> out(64);
    std::size_t window = 0;
    // Fits the next character's output, or fails the whole call with E2BIG.
    const auto emit = [&](std::string_view bytes, std::size_t end) {
        if (e.out.size() + bytes.size() > room) {
            e.result = ICV_ERROR;
            e.error = E2BIG;
            return false;
        }
        e.out += bytes;
        e.consumed = end;
        return true;
    };
    while (e.consumed < text.size()) {
        if (e.out.size() == room) {  // no room left with input left
            e.result = ICV_ERROR;
            e.error = E2BIG;
            return e;
        }
        window = std::min(text.size(), std::max(window, e.consumed) + 1);
        // The least room that lets the call take anything lets it take one
        // character: a byte more of input may complete two (a lead byte
        // that is illegal by itself, then the byte after it).
        const unsigned int offered = static_cast<unsigned int>(window - e.consumed);
        unsigned int inleft = offered;
        unsigned int outleft = 0;
        unsigned int r = 0;
        int err = 0;
        for (unsigned int probe = 1; probe <= out.size(); ++probe) {
            const char *in = text.data() + e.consumed;
            char *op = out.data();
            inleft = offered;
            outleft = probe;
            errno = 0;
            r = _icv_iconv(handle.get(), &in, &inleft, &op, &outleft);
            err = r == ICV_ERROR ? errno : 0;
            outleft += static_cast<unsigned int>(out.size()) - probe;
            if (err != E2BIG || inleft != offered) break;
        }
        const std::string_view written(out.data(), out.size() - outleft);
        if (err == EINVAL) {
            if (window < text.size()) continue;
            // An incomplete last character.
            if (!substitute) {
                e.result = ICV_ERROR;
                e.error = EINVAL;
                return e;
            }
            if (!emit("\xEF\xBF\xBD", text.size())) return e;
            break;
        }
        if (err == EILSEQ) {
            e.result = ICV_ERROR;
            e.error = EILSEQ;
            return e;
        }
        FUZZ_CHECK((err == 0 && inleft == 0) || (err == E2BIG && inleft < offered));
        const std::size_t end = window - inleft;
        if (written == std::string_view("\0", 1)) {  // the NUL character
            if (!nul_continue) return e;
            e.consumed = end;
            continue;
        }
        if (!emit(written, end)) return e;
    }
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Bytes bytes(data, size);
    const std::uint8_t f = bytes.take();
    const int flags = (f & 3) | ((f >> 2) << 8) | ((f & 0x80) ? BEHAV_ILLEGAL_HEX : 0);
    const unsigned room_bits = static_cast<unsigned>(bytes.take()) << 8 | bytes.take();
    const std::string_view text = bytes.rest();
    const std::size_t room = room_bits == 0xFFFF ? ample_room(text.size()) : room_bits % 512;

    const Expected e = one_shot_by_stream(text, flags & 3, room);

    OutBuf buf;
    buf.reset(room);
    unsigned int inleft = static_cast<unsigned int>(text.size());
    unsigned int outleft = static_cast<unsigned int>(room);
    errno = 0;
    const unsigned int result = _icv_iconvstr(text.data(), &inleft, buf.data(), &outleft, flags);
    const int err = result == ICV_ERROR ? errno : 0;
    FUZZ_CHECK(buf.tail_intact());
    FUZZ_CHECK(outleft <= room);
    FUZZ_CHECK(inleft <= text.size());
    FUZZ_CHECK(buf.first(room - outleft) == e.out);
    FUZZ_CHECK(text.size() - inleft == e.consumed);
    FUZZ_CHECK(result == e.result);
    FUZZ_CHECK(err == e.error);
    return 0;
}
