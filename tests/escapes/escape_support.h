// Helpers for the escape, non-identical and transliteration tests: a
// hand-made engine pairing, one call with a chosen output room, a driver
// that feeds input and output in pieces, and a flush.
#ifndef HKICONV_TESTS_ESCAPE_SUPPORT_H
#define HKICONV_TESTS_ESCAPE_SUPPORT_H

#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "hkiconv/icv_module.h"
#include "support/test_support.h"

namespace hktest {

// A conv_state built by hand for any two descriptors, prepared by the
// engine's own open and released by its close. No plug-in is installed
// unless a test installs one, whatever the machine has at the fixed path.
class Pairing {
public:
    Pairing(const encoding_desc *from, const encoding_desc *to, int behavior = 0) {
        st_ = static_cast<conv_state *>(std::calloc(1, sizeof(conv_state)));
        st_->from_enc = from;
        st_->to_enc = to;
        ok_ = _generic_iconv_open(st_) == 1;
        drop_plugin();
        st_->behavior = behavior;
    }
    ~Pairing() {
        _generic_iconv_close(st_);
        std::free(st_);
    }
    Pairing(const Pairing &) = delete;
    Pairing &operator=(const Pairing &) = delete;

    conv_state *state() const { return st_; }
    conv_state *operator->() const { return st_; }
    bool opened() const { return ok_; }

    // Makes the plug-in at path the state's plug-in, as the engine's open
    // does for the fixed path; the engine's close unloads it. Returns false
    // when it cannot be loaded.
    bool install_plugin(const char *path) {
        drop_plugin();
        st_->translit_handle = dlopen(path, RTLD_LAZY);
        if (st_->translit_handle == nullptr) return false;
        st_->translit_fn =
            reinterpret_cast<icv_translit_fn>(dlsym(st_->translit_handle, "transliterate"));
        return st_->translit_fn != nullptr;
    }
    void drop_plugin() {
        if (st_->translit_handle != nullptr) dlclose(st_->translit_handle);
        st_->translit_handle = nullptr;
        st_->translit_fn = nullptr;
    }

private:
    conv_state *st_ = nullptr;
    bool ok_ = false;
};

inline unsigned int engine_call(void *h, const char **in, unsigned int *inleft, char **out,
                                unsigned int *outleft) {
    return _generic_iconv(static_cast<conv_state *>(h), in, inleft, out, outleft);
}

// One conversion call with exactly `room` free output bytes.
inline Outcome call(conv_state *st, std::string_view input, unsigned int room) {
    std::vector<char> buf(room + 1);
    const char *in = input.data();
    unsigned int inleft = static_cast<unsigned int>(input.size());
    char *out = buf.data();
    unsigned int outleft = room;
    errno = 0;
    Outcome o;
    o.result = _generic_iconv(st, &in, &inleft, &out, &outleft);
    o.error = o.result == ICV_ERROR ? errno : 0;
    o.output.assign(buf.data(), static_cast<std::size_t>(out - buf.data()));
    o.consumed = input.size() - inleft;
    return o;
}

// A flush with exactly `room` free output bytes.
inline Outcome flush(conv_state *st, unsigned int room) {
    std::vector<char> buf(room + 1);
    char *out = buf.data();
    unsigned int outleft = room;
    unsigned int inleft = 0;
    errno = 0;
    Outcome o;
    o.result = _generic_iconv(st, nullptr, &inleft, &out, &outleft);
    o.error = o.result == ICV_ERROR ? errno : 0;
    o.output.assign(buf.data(), static_cast<std::size_t>(out - buf.data()));
    return o;
}

// Converts input as a caller with small buffers would: the input arrives in
// the pieces that the cut positions give, and every call gets at most
// out_room free bytes (0: ample room). E2BIG is answered with fresh room,
// EINVAL by keeping the unread bytes for the next piece, and the stream ends
// with a flush. A call that could not write even one character gets twice
// the room next time. Output and consumed count are those of the whole run; error
// is the first EILSEQ met (the run stops there) or a final EINVAL.
inline Outcome run_pieces(conv_state *st, std::string_view input,
                          const std::vector<std::size_t> &cuts, unsigned int out_room = 0) {
    unsigned int room =
        out_room != 0 ? out_room : static_cast<unsigned int>(input.size() * 64 + 64);
    Outcome total;
    std::size_t pos = 0;
    std::vector<std::size_t> ends = cuts;
    ends.push_back(input.size());
    for (std::size_t end : ends) {
        if (end < pos) continue;
        for (;;) {
            const Outcome o = call(st, input.substr(pos, end - pos), room);
            total.output += o.output;
            pos += o.consumed;
            total.result = o.result;
            total.error = o.error;
            if (o.result != ICV_ERROR) break;
            if (o.error == E2BIG) {
                if (o.consumed == 0 && o.output.empty()) room *= 2;
                continue;
            }
            if (o.error == EINVAL) break;
            total.consumed = pos;
            return total;  // EILSEQ ends the stream here, as in one call
        }
    }
    total.consumed = pos;
    const int last_error = total.error;
    for (;;) {
        const Outcome f = flush(st, room);
        total.output += f.output;
        if (f.result != ICV_ERROR) break;
        if (f.error != E2BIG) {
            total.error = f.error;
            return total;
        }
        if (f.output.empty()) room *= 2;
    }
    total.error = last_error;
    total.result = last_error != 0 ? ICV_ERROR : total.result;
    return total;
}

// Everything in one call with ample room, then a flush.
inline Outcome run_whole(conv_state *st, std::string_view input) {
    return run_pieces(st, input, {});
}

}  // namespace hktest

#endif
