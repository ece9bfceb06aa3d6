// The composing read on its own, with a UTF-8 source: what it hands back,
// how many bytes it takes and what waits in the state afterwards.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "encodings/UTF-8.h"
#include "generic_iconv/generic_iconv.h"
#include "compose_fixture.h"

namespace {

using composetest::u;

// A UTF-8 source whose byte 01 is taken without producing a character, and
// whose save_state counts its calls in the scratch.
int read_with_gaps(conv_state *st, const unsigned char *in, unsigned int left, unsigned int *inc) {
    if (in[0] == 0x01) {
        *inc = ICV_NO_CHAR;
        return 1;
    }
    return utf8_desc.read_char(st, in, left, inc);
}
void count_save(void *udata) { ++*static_cast<int *>(udata); }

encoding_desc gap_desc() {
    encoding_desc d = utf8_desc;
    d.init_udata = nullptr;
    d.read_char = read_with_gaps;
    d.save_state = count_save;
    return d;
}

struct Read {
    int ret;
    int err;
    unsigned int inc;
    std::vector<unsigned int> waiting;
    int saves;
};

Read compose_read(const std::string &in, std::vector<unsigned int> waiting = {}, int one_shot = 0) {
    static const encoding_desc source = gap_desc();
    int saves = 0;
    conv_state st{};
    st.from_enc = &source;
    st.to_enc = &big5hk2008_desc;
    st.from_enc_udata = &saves;
    st.comp_mode = 0;
    st.comp_tab = unicode_comp_hk_tab;
    st.comp_tab_len = 4;
    st.via_iconvstr = one_shot;
    for (unsigned int w : waiting) st.comp_buf[st.comp_buf_len++] = w;
    unsigned int inc = ICV_NO_CHAR;
    const int ret = hkiconv::generic_read_compose_char(
        &st, reinterpret_cast<const unsigned char *>(in.data()), static_cast<unsigned int>(in.size()), &inc);
    return {ret, st._errno, inc, std::vector<unsigned int>(st.comp_buf, st.comp_buf + st.comp_buf_len), saves};
}

struct Case {
    const char *what;
    std::string in;
    std::vector<unsigned int> waiting;
    int ret;
    int err;
    unsigned int inc;
    std::vector<unsigned int> waiting_after;
    int saves;
};

TEST(ComposeRead, OutcomesOfOneRead) {
    const unsigned int none = ICV_NO_CHAR;
    const Case cases[] = {
        {"complete", u({0xCA, 0x304}), {}, 4, 0, 0xFFFF0002, {}, 0},
        {"complete, more follows", u({0xEA, 0x30C, 'A'}), {}, 4, 0, 0xFFFF0001, {}, 0},
        {"none: first alone", u({0xCA, 'A'}), {}, 2, 0, 0xCA, {}, 0},
        {"no row starts with it", "A", {}, 1, 0, 'A', {}, 0},
        {"lone mark", u({0x304, 0xCA}), {}, 2, 0, 0x304, {}, 0},
        {"open, input used up", u({0xCA}), {}, 2, 0, none, {0xCA}, 1},
        {"open, then illegal byte", u({0xEA}) + "\xFF", {}, 2, 0, 0xEA, {}, 0},
        {"open, then no character", u({0xEA}) + "\x01", {}, 2, 0, 0xEA, {}, 0},
        // a mark cut off by the end of stream input may still complete it
        {"open, next character cut off", u({0xCA}) + "\xCC", {}, 2, 0, none, {0xCA}, 0},
        {"first read illegal", "\xFF\x41", {}, 1, EILSEQ, none, {}, 0},
        {"first read illegal, all input", "\xFF", {}, 1, EILSEQ, none, {}, 1},
        {"first read incomplete", "\xC3", {}, 0, EINVAL, none, {}, 0},
        {"first read no character", "\x01\x41", {}, 1, 0, none, {}, 0},
        {"first read no character, all input", "\x01", {}, 1, 0, none, {}, 1},
        // characters waiting from an earlier call
        {"waiting completes", u({0x30C, 'A'}), {0xCA}, 2, 0, 0xFFFF0003, {}, 0},
        {"waiting stays open", u({}) + "\xCC", {0xCA}, 0, EINVAL, none, {0xCA}, 0},
        {"waiting, first read illegal", "\xFF", {0xCA}, 1, EILSEQ, none, {0xCA}, 1},
        {"waiting, first read no character", "\x01", {0xCA}, 1, 0, none, {0xCA}, 1},
        {"waiting does not complete", "A", {0xCA}, 0, 0, 0xCA, {}, 0},
    };
    for (const Case &c : cases) {
        const Read r = compose_read(c.in, c.waiting);
        EXPECT_EQ(r.ret, c.ret) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(r.inc, c.inc) << c.what;
        EXPECT_EQ(r.waiting, c.waiting_after) << c.what;
        EXPECT_EQ(r.saves, c.saves) << c.what;
    }
}

TEST(ComposeRead, NoInputTakesNothing) {
    static const encoding_desc source = gap_desc();
    int saves = 0;
    conv_state st{};
    st.from_enc = &source;
    st.from_enc_udata = &saves;
    st.comp_tab = unicode_comp_hk_tab;
    st.comp_tab_len = 4;
    unsigned int inc = ICV_NO_CHAR;
    const unsigned char byte = 'A';
    EXPECT_EQ(hkiconv::generic_read_compose_char(&st, &byte, 0, &inc), 0);
    EXPECT_EQ(inc, ICV_NO_CHAR);
    EXPECT_EQ(st._errno, 0);
    EXPECT_EQ(saves, 1);
}

// At the end of a one-shot string a cut-off character is illegal input, so
// it ends the candidate instead of leaving it to wait.
TEST(ComposeRead, OneShotCutOffEndsTheCandidate) {
    const Read r = compose_read(u({0xCA}) + "\xCC", {}, 1);
    EXPECT_EQ(r.ret, 2);
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.inc, 0xCAu);
    EXPECT_TRUE(r.waiting.empty());
}

// The wide form of the source is read when from_wchar is set.
TEST(ComposeRead, WideSource) {
    conv_state st{};
    st.from_enc = &utf8_desc;
    st.to_enc = &big5hk2008_desc;
    st.from_wchar = 1;
    st.comp_tab = unicode_comp_hk_tab;
    st.comp_tab_len = 4;
    const unsigned int in[] = {0xEA, 0x304};
    unsigned int inc = ICV_NO_CHAR;
    EXPECT_EQ(hkiconv::generic_read_compose_char(&st, reinterpret_cast<const unsigned char *>(in), 8, &inc), 8);
    EXPECT_EQ(inc, 0xFFFF0000u);
}

}  // namespace
