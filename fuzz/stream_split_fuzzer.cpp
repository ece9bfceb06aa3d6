// Stream conversion cut into pieces: the input is fed in chunks and every
// call gets an output buffer whose size the fuzzer chooses, down to zero
// bytes. Whatever the pieces, the converter must end exactly where one call
// with ample room ends: the same bytes out, the same input position, the
// same error. Along the way no call may touch the bytes past the room it
// was given (a canary tail follows every output buffer), and what has been
// written so far must be a prefix of the whole output.
//
// Input layout: [selector] [plan length n] [n plan bytes] [text...]. Each
// plan byte gives an input chunk length (low four bits) and an output size
// (high four bits, through kOutSizes); the plan is used round and round.
// A selector below 0x80 picks a flag set for the module; from 0x80 up it
// picks an engine state with a UTF-8 source that composes on input, written
// to BIG5-HKSCS (bit 0x40 clear) or to UTF-8, with a flag set from its low
// six bits.
//
// Selectors 0x60 to 0x7F drive the second module (UTF-8 to BIG5-HKSCS-2008),
// loaded from the build tree as a host loads it, with a flag set from their
// low bits: its pieces against one whole call.
//
// With escape restoration on, where the input is cut changes the result by
// design (a candidate carried over from an earlier call is completed or
// given up differently), so those flag sets have their input cut only
// behind a byte of 0x80 or above: no escape runs through such a cut, while
// a character that waits for a composition does.
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>

#include "BIG5-HKSCS2008%UTF-8/big5hk_utf8_fast.h"
#include "fuzz/fuzz_support.h"
#include "generic_iconv/generic_iconv.h"

namespace {

using namespace hkfuzz;

// The engine's generic loop behind the same call shape as _icv_iconv, so
// that whatever dispatch _icv_iconv does can be compared with it.
unsigned int generic_path(void *h, const char **inbuf, unsigned int *inleft, char **outbuf,
                          unsigned int *outleft) {
    auto *st = static_cast<conv_state *>(h);
    auto **out = reinterpret_cast<unsigned char **>(outbuf);
    if (inbuf == nullptr || *inbuf == nullptr)
        return hkiconv::generic_iconv_reset(st, out, outleft);
    auto **in = reinterpret_cast<const unsigned char **>(inbuf);
    return hkiconv::generic_iconv_convert(st, in, inleft, out, outleft);
}

// The pairing's loop without its wider block paths, as a processor with
// less than AVX-512 (or less than AVX2) runs it, where _icv_iconv would
// take the pairing's loop.
template <auto kLoop>
unsigned int narrower_path(void *h, const char **inbuf, unsigned int *inleft, char **outbuf,
                           unsigned int *outleft) {
    auto *st = static_cast<conv_state *>(h);
    if (inbuf == nullptr || *inbuf == nullptr || outbuf == nullptr || !hkiconv::big5hk_utf8_plain_state(st))
        return _icv_iconv(h, inbuf, inleft, outbuf, outleft);
    auto **in = reinterpret_cast<const unsigned char **>(inbuf);
    auto **out = reinterpret_cast<unsigned char **>(outbuf);
    return kLoop(st, in, inleft, out, outleft);
}

struct Plan {
    std::string_view steps;
    std::size_t next = 0;
    std::uint8_t step() {
        if (steps.empty()) return 0xFF;
        return static_cast<std::uint8_t>(steps[next++ % steps.size()]);
    }
};

// Where a window of input offered to a call may end: anywhere, or with
// restoration on only behind a byte of 0x80 or above (or at the end).
std::size_t window_end_at(std::string_view text, std::size_t proposed, bool restoring) {
    if (!restoring) return proposed;
    while (proposed < text.size() && static_cast<unsigned char>(text[proposed - 1]) < 0x80)
        ++proposed;
    return proposed;
}

Run convert_in_pieces(ConvertFn fn, void *handle, int flags, std::string_view text, Plan plan,
                      const Run &whole) {
    const bool restoring = (flags & kUnhexBits) != 0;
    Run r;
    std::size_t window_end = 0;  // input offered so far
    bool need_more = false;      // the last call stopped inside a character
    unsigned int stalled = 0;    // calls in a row that made no progress
    OutBuf buf;
    const std::size_t max_calls = text.size() * 8 + 64;

    for (std::size_t calls = 0;; ++calls) {
        FUZZ_CHECK(calls < max_calls);
        const std::uint8_t step = plan.step();
        const std::size_t chunk = (step & 0x0Fu) + 1u;
        // After a chunk ended inside a character, the rest of that
        // character comes with the next chunk.
        const std::size_t from = need_more ? window_end : r.consumed;
        window_end = std::max(
            window_end, window_end_at(text, std::min(text.size(), from + chunk), restoring));
        need_more = false;
        // Room that cannot take the next character twice in a row gets
        // enough the third time, so that a plan of tiny sizes still ends.
        const std::size_t room = stalled >= 2 ? 64 : kOutSizes[step >> 4];
        buf.reset(room);

        const char *const start = text.data() + r.consumed;
        const char *in = start;
        unsigned int inleft = static_cast<unsigned int>(window_end - r.consumed);
        const unsigned int offered = inleft;
        char *op = buf.data();
        unsigned int outleft = static_cast<unsigned int>(room);
        errno = 0;
        const unsigned int result = fn(handle, &in, &inleft, &op, &outleft);
        const int err = result == ICV_ERROR ? errno : 0;

        const std::size_t written = room - outleft;
        const std::size_t taken = offered - inleft;
        FUZZ_CHECK(op == buf.data() + written);
        FUZZ_CHECK(in == start + taken);
        FUZZ_CHECK(buf.tail_intact());
        r.out.append(buf.first(written));
        r.consumed += taken;
        FUZZ_CHECK(whole.out.compare(0, r.out.size(), r.out) == 0);

        if (result != ICV_ERROR) {
            FUZZ_CHECK(errno == 0);
            FUZZ_CHECK(inleft == 0);
            stalled = 0;
            if (r.consumed == text.size()) break;
            continue;
        }
        if (err == E2BIG) {
            FUZZ_CHECK(inleft > 0);
            stalled = (taken == 0 && written == 0) ? stalled + 1 : 0;
            continue;
        }
        FUZZ_CHECK(err == EINVAL || err == EILSEQ);
        if (err == EINVAL && window_end < text.size()) {
            // The chunk ended inside a character: offer it again with more.
            // (The UTF-8 reader takes forms of up to six bytes.)
            FUZZ_CHECK(inleft > 0 && inleft < 6);
            need_more = true;
            stalled = 0;
            continue;
        }
        r.error = err;
        break;
    }

    // The flush, also cut by the plan's output sizes.
    for (unsigned int tries = 0;; ++tries) {
        FUZZ_CHECK(tries < 8);
        const std::size_t room = tries >= 2 ? 64 : kOutSizes[plan.step() >> 4];
        buf.reset(room);
        char *op = buf.data();
        unsigned int outleft = static_cast<unsigned int>(room);
        errno = 12345;
        const unsigned int result = fn(handle, nullptr, nullptr, &op, &outleft);
        const std::size_t written = room - outleft;
        FUZZ_CHECK(op == buf.data() + written);
        FUZZ_CHECK(buf.tail_intact());
        r.out.append(buf.first(written));
        if (result == 0) {
            FUZZ_CHECK(errno == 12345);  // a flush that succeeds leaves errno alone
            break;
        }
        FUZZ_CHECK(result == ICV_ERROR && errno == E2BIG);
        FUZZ_CHECK(written == 0);  // what waits is written whole or not at all
    }
    return r;
}

// The composing engine state: its pieces against one whole call.
void check_composing(int selector, std::string_view text, const Plan &plan) {
    const encoding_desc *to = (selector & 0x40) != 0 ? &utf8_copy_desc : &big5hk2008_desc;
    const int flags = kFlagSets[(selector & 0x3F) % kFlagSetCount];
    Run whole;
    {
        ComposingHandle handle(to, flags);
        whole = convert_whole(ComposingHandle::call, handle.get(), text);
    }
    ComposingHandle handle(to, flags);
    const Run pieces =
        convert_in_pieces(ComposingHandle::call, handle.get(), flags, text, plan, whole);
    FUZZ_CHECK(pieces == whole);
}

// The second module's entry points, looked up once.
struct ReverseModule {
    void *(*open_attr)(int, void *) = nullptr;
    ConvertFn iconv = nullptr;
    void (*close)(void *) = nullptr;
};

const ReverseModule &reverse_module() {
    static const ReverseModule m = [] {
        void *so = dlopen(HKICONV_REVERSE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        FUZZ_CHECK(so != nullptr);
        ReverseModule r;
        r.open_attr = reinterpret_cast<void *(*)(int, void *)>(dlsym(so, "_icv_open_attr"));
        r.iconv = reinterpret_cast<ConvertFn>(dlsym(so, "_icv_iconv"));
        r.close = reinterpret_cast<void (*)(void *)>(dlsym(so, "_icv_close"));
        FUZZ_CHECK(r.open_attr != nullptr && r.iconv != nullptr && r.close != nullptr);
        return r;
    }();
    return m;
}

// The second module, UTF-8 to BIG5-HKSCS: its pieces against one whole call.
void check_reverse(int selector, std::string_view text, const Plan &plan) {
    const ReverseModule &m = reverse_module();
    const int flags = kFlagSets[selector % kFlagSetCount];
    void *whole_handle = m.open_attr(flags, nullptr);
    FUZZ_CHECK(whole_handle != ICV_NO_HANDLE);
    const Run whole = convert_whole(m.iconv, whole_handle, text);
    m.close(whole_handle);
    void *handle = m.open_attr(flags, nullptr);
    FUZZ_CHECK(handle != ICV_NO_HANDLE);
    const Run pieces = convert_in_pieces(m.iconv, handle, flags, text, plan, whole);
    m.close(handle);
    FUZZ_CHECK(pieces == whole);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Bytes bytes(data, size);
    const std::uint8_t selector = bytes.take();
    Plan plan{bytes.take_span(bytes.take() % 32)};
    const std::string_view text = bytes.rest();
    if (selector >= 0x80) {
        check_composing(selector, text, plan);
        return 0;
    }
    if (selector >= 0x60) {
        check_reverse(selector, text, plan);
        return 0;
    }
    const int flags = kFlagSets[selector % kFlagSetCount];

    Run whole;
    {
        Handle handle(flags);
        whole = convert_whole(_icv_iconv, handle.get(), text);
    }
    {
        Handle handle(flags);
        const Run generic = convert_whole(generic_path, handle.get(), text);
        FUZZ_CHECK(generic == whole);
    }
    for (const auto path : {narrower_path<hkiconv::big5hk_utf8_convert_avx2>,
                            narrower_path<hkiconv::big5hk_utf8_convert_portable>}) {
        Handle handle(flags);
        FUZZ_CHECK(convert_whole(path, handle.get(), text) == whole);
    }
    Handle handle(flags);
    const Run pieces = convert_in_pieces(_icv_iconv, handle.get(), flags, text, plan, whole);
    FUZZ_CHECK(pieces.out == whole.out);
    FUZZ_CHECK(pieces.consumed == whole.consumed);
    FUZZ_CHECK(pieces.error == whole.error);
    return 0;
}
