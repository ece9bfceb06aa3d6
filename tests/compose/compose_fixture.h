// A conversion state filled by hand that composes on input, driven through
// the engine's exported entry points.
#ifndef HKICONV_TESTS_COMPOSE_FIXTURE_H
#define HKICONV_TESTS_COMPOSE_FIXTURE_H

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "hkiconv/icv_module.h"
#include "support/test_support.h"

namespace composetest {

struct Call {
    std::string output;
    unsigned int consumed = 0;
    unsigned int result = 0;
    int error = 0;
};

// The engine's call in the host calling convention (a handle, not a state),
// so that it is called through a pointer of its own type.
inline unsigned int engine_call(void *handle, const char **inbuf, unsigned int *inbytesleft,
                                char **outbuf, unsigned int *outbytesleft) {
    return _generic_iconv(static_cast<conv_state *>(handle), inbuf, inbytesleft, outbuf,
                          outbytesleft);
}

class Composing {
public:
    Composing(const encoding_desc *from, const encoding_desc *to, int behavior = 0) {
        st_.from_enc = from;
        st_.to_enc = to;
        EXPECT_EQ(_generic_iconv_open(&st_), 1);
        st_.behavior = behavior;
        st_.comp_mode = 0;
        st_.comp_tab = unicode_comp_hk_tab;
        st_.comp_tab_len = 4;
    }
    ~Composing() { _generic_iconv_close(&st_); }
    Composing(const Composing &) = delete;
    Composing &operator=(const Composing &) = delete;

    conv_state &state() { return st_; }

    // One conversion call with room free output bytes.
    Call convert(std::string_view input, unsigned int room = 4096) {
        std::vector<char> out(room + 16, '\x7E');
        const char *in = input.data();
        unsigned int left = static_cast<unsigned int>(input.size());
        char *op = out.data();
        unsigned int free = room;
        errno = 0;
        Call c;
        c.result = _generic_iconv(&st_, &in, &left, &op, &free);
        c.error = c.result == ICV_ERROR ? errno : 0;
        c.consumed = static_cast<unsigned int>(input.size()) - left;
        c.output.assign(out.data(), static_cast<std::size_t>(op - out.data()));
        EXPECT_EQ(free, room - c.output.size());
        EXPECT_EQ(out[room], '\x7E') << "written past the room";
        return c;
    }

    // A flush with room free output bytes.
    Call flush(unsigned int room = 4096) {
        std::vector<char> out(room + 16, '\x7E');
        char *op = out.data();
        unsigned int free = room;
        unsigned int left = 0;
        errno = 0;
        Call c;
        c.result = _generic_iconv(&st_, nullptr, &left, &op, &free);
        c.error = c.result == ICV_ERROR ? errno : 0;
        c.output.assign(out.data(), static_cast<std::size_t>(op - out.data()));
        EXPECT_EQ(free, room - c.output.size());
        return c;
    }

    // Input converted piece by piece, each piece fed until it is taken (an
    // incomplete character is carried into the next piece), then a flush:
    // what a careful caller gets.
    std::string pieces(const std::vector<std::string> &parts) {
        std::string out, carry;
        for (const std::string &p : parts) {
            carry += p;
            const Call c = convert(carry);
            EXPECT_TRUE(c.error == 0 || c.error == EINVAL) << c.error;
            out += c.output;
            carry.erase(0, c.consumed);
        }
        EXPECT_TRUE(carry.empty());
        out += flush().output;
        return out;
    }

private:
    conv_state st_{};
};

inline std::string u(std::initializer_list<unsigned int> cps) {
    std::string s;
    for (unsigned int cp : cps) s += hktest::utf8(cp);
    return s;
}

}  // namespace composetest

#endif
