// Pairings of the two encodings other than the module's own, built by hand
// through the engine's entry points: UTF-8 to UTF-8 and BIG5-HKSCS to
// BIG5-HKSCS (the same descriptor on both sides, so nothing is mapped),
// UTF-8 to BIG5-HKSCS, and each of them with one side in its wide form.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "hkiconv/icv_module.h"
#include "lifecycle/chunked_driver.h"
#include "support/test_support.h"

namespace {

using hktest::hex;

// The engine's call in the host calling convention (a handle, not a state),
// so that it is called through a pointer of its own type.
unsigned int engine_call(void *handle, const char **inbuf, unsigned int *inbytesleft,
                                char **outbuf, unsigned int *outbytesleft) {
    return _generic_iconv(static_cast<conv_state *>(handle), inbuf, inbytesleft, outbuf,
                          outbytesleft);
}

enum Side { bytes_form, wide_form };

// Owns one converter state from open to close, so each test gets its own pairing and cannot leak
// it on an early return from a failed ASSERT.
class Pairing {
public:
    Pairing(const encoding_desc *from, const encoding_desc *to, Side from_side = bytes_form,
            Side to_side = bytes_form, int behavior = 0) {
        // The descriptors and wide flags go in before the open call, because the state is the only
        // thing that call is given to learn the pairing from.
        st_.from_enc = from;
        st_.to_enc = to;
        st_.from_wchar = from_side == wide_form;
        st_.to_wchar = to_side == wide_form;
        // A non-fatal check, since gtest's ASSERT macros return from the function and cannot be
        // used in a constructor.
        EXPECT_EQ(_generic_iconv_open(&st_), 1);
        st_.behavior = behavior;
    }
    ~Pairing() { _generic_iconv_close(&st_); }
    // A copy would hold the same scratch pointers, and both destructors would then close them.
    Pairing(const Pairing &) = delete;
    Pairing &operator=(const Pairing &) = delete;

    conv_state &state() { return st_; }
    hktest::Outcome convert(std::string_view input) {
        return hktest::convert_once(engine_call, &st_, input);
    }

private:
    // The braces zero the state, so fields the constructor does not set, such as the composition
    // table, start out empty before the open call.
    conv_state st_{};
};

// Lays the values out as 4-byte units in the machine's own byte order, the form a wide side reads
// and writes. On a little-endian machine 0x41 becomes 41 00 00 00.
std::string wide(const std::vector<unsigned int> &values) {
    std::string s(values.size() * 4, '\0');
    std::memcpy(s.data(), values.data(), s.size());
    return s;
}

// The two ranges hold 63 and 94 values, so each lead byte has 157 possible trail bytes.
bool is_trail(unsigned int b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0xA1 && b <= 0xFE); }

// Every BIG5-HKSCS character: ASCII without NUL, then every well-formed pair.
struct Big5Repertoire {
    std::string bytes;
    // The wide form of the same characters in the same order as bytes, so converting one whole
    // string must give the other.
    std::vector<unsigned int> dense;
    Big5Repertoire() {
        for (unsigned int b = 1; b < 0x80; ++b) {
            bytes += static_cast<char>(b);
            dense.push_back(b);
        }
        // Pairs are numbered from 256 without gaps, in lead then trail order: 256 + (lead - 0x81)
        // * 157 + the trail's position. A4 40 gives 256 + 35 * 157 + 0 = 5751. The 126 leads make
        // 19782 pairs, so the last number is 20037.
        unsigned int next = 256;
        for (unsigned int l = 0x81; l <= 0xFE; ++l)
            for (unsigned int t = 0x40; t <= 0xFE; ++t) {
                // Skips 7F to A0 without advancing next, which keeps the numbering dense.
                if (!is_trail(t)) continue;
                bytes += static_cast<char>(l);
                bytes += static_cast<char>(t);
                dense.push_back(next++);
            }
    }
};
const Big5Repertoire &big5() {
    // Built once, on first use, and then shared by the tests, which only read it.
    static const Big5Repertoire r;
    return r;
}

TEST(Pairings, OpenPreparesScratchOnlyWhereTheEncodingHasOne) {
    const struct {
        const encoding_desc *from, *to;
    } pairs[] = {{&utf8_desc, &utf8_desc}, {&big5hk2008_desc, &big5hk2008_desc},
                 {&utf8_desc, &big5hk2008_desc}, {&big5hk2008_desc, &utf8_desc}};
    for (const auto &p : pairs) {
        for (Side fs : {bytes_form, wide_form})
            for (Side ts : {bytes_form, wide_form}) {
                if (fs == wide_form && ts == wide_form) continue;  // never both
                Pairing c(p.from, p.to, fs, ts);
                // Compares presence on both sides: an encoding with an init_udata hook must have
                // scratch after the open, and one without must still have a null pointer.
                EXPECT_EQ(c.state().from_enc_udata != nullptr, p.from->init_udata != nullptr);
                EXPECT_EQ(c.state().to_enc_udata != nullptr, p.to->init_udata != nullptr);
                EXPECT_EQ(c.state().comp_buf_len, 0u);
                EXPECT_EQ(c.state().hex_buf_len, 0);
            }
    }
}

TEST(Pairings, Utf8ToUtf8PassesEveryFormUnchanged) {
    std::string in;
    // Mostly values on either side of a change in encoded length, such as 7F and 80 or 3FFFFFF and
    // 4000000. D800, FFFE and values above 10FFFF are here because the byte form passes them as
    // well.
    for (unsigned int v : {0x41u, 0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD800u, 0xFFFEu, 0xFFFFu, 0x10000u,
                           0x10FFFFu, 0x110000u, 0x3FFFFFFu, 0x4000000u, 0x7FFFFFFFu})
        in += hktest::utf8(v);
    Pairing c(&utf8_desc, &utf8_desc);
    const hktest::Outcome o = c.convert(in);
    EXPECT_EQ(o.result, 0u);
    EXPECT_EQ(hex(o.output), hex(in));
    // a longer form than needed is read for its value and written short
    EXPECT_EQ(hex(c.convert("\xE0\x81\x81").output), "41");
}

TEST(Pairings, Utf8ToUtf8IllegalAndCutOffInput) {
    Pairing stop(&utf8_desc, &utf8_desc);
    // C3 needs a continuation byte and 41 is not one. The call stops in front of C3, so only "ab"
    // counts as consumed.
    hktest::Outcome o = stop.convert("ab\xC3\x41z");
    EXPECT_EQ(o.error, EILSEQ);
    EXPECT_EQ(o.output, "ab");
    EXPECT_EQ(o.consumed, 2u);
    // E4 opens a three-byte form and only two bytes are there. They stay unconsumed, so a caller
    // can offer them again with the rest.
    o = stop.convert("ab\xE4\xB8");
    EXPECT_EQ(o.error, EINVAL);
    EXPECT_EQ(o.consumed, 2u);
    Pairing esc(&utf8_desc, &utf8_desc, bytes_form, bytes_form, BEHAV_ILLEGAL_HEX);
    // The byte that breaks the sequence is escaped along with its lead, so 41 comes out as IL--41
    // and not as A, and conversion resumes at z.
    EXPECT_EQ(esc.convert("a\xC3\x41z\xFF").output, "aIL--C3IL--41zIL--FF");
    Pairing sub(&utf8_desc, &utf8_desc, bytes_form, bytes_form, BEHAV_ILLEGAL_SUBSTITUTE);
    EXPECT_EQ(hex(sub.convert("\x80x").output), "EF BF BD 78");
}

TEST(Pairings, Utf8WideSides) {
    const std::vector<unsigned int> values = {0x41, 0x4E00, 0x1F600, 0x10FFFF, 0x7FFFFFFF, 0};
    std::string utf8;
    for (unsigned int v : values) utf8 += hktest::utf8(v);
    Pairing from_wide(&utf8_desc, &utf8_desc, wide_form, bytes_form);
    hktest::Outcome o = from_wide.convert(wide(values));
    EXPECT_EQ(o.result, 0u);
    EXPECT_EQ(hex(o.output), hex(utf8));
    Pairing to_wide(&utf8_desc, &utf8_desc, bytes_form, wide_form);
    o = to_wide.convert(utf8);
    EXPECT_EQ(o.result, 0u);
    EXPECT_EQ(hex(o.output), hex(wide(values)));
    // the noncharacters are refused in the wide form; three stray bytes are
    // an incomplete wide character
    o = from_wide.convert(wide({0x41, 0xFFFE, 0x42}));
    // The four consumed bytes are the single unit 0x41; the refused unit is left in the input.
    EXPECT_EQ(o.error, EILSEQ);
    EXPECT_EQ(o.output, "A");
    EXPECT_EQ(o.consumed, 4u);
    // The explicit length of 3 is needed, because a string made from the bare literal would end at
    // its first zero byte.
    o = from_wide.convert(wide({0x41}) + std::string("\x42\x00\x00", 3));
    EXPECT_EQ(o.error, EINVAL);
    EXPECT_EQ(o.consumed, 4u);
}

TEST(Pairings, Big5ToBig5PassesEveryCharacterUnmapped) {
    // Unmapped pairs (A3 E1, 81 40) and the composed characters pass too:
    // identical descriptors map nothing.
    Pairing c(&big5hk2008_desc, &big5hk2008_desc);
    const hktest::Outcome o = c.convert(big5().bytes);
    EXPECT_EQ(o.result, 0u);
    EXPECT_EQ(o.consumed, big5().bytes.size());
    // Compared with == inside EXPECT_TRUE so that a failure does not print two strings of 39691
    // bytes each.
    EXPECT_TRUE(o.output == big5().bytes) << "outputs differ";
    Pairing stop(&big5hk2008_desc, &big5hk2008_desc);
    // 7F lies between the two trail ranges, so the second pair is malformed while the first has
    // already been written.
    const hktest::Outcome bad = stop.convert("\xA4\x40\xA4\x7F");
    EXPECT_EQ(bad.error, EILSEQ);
    EXPECT_EQ(hex(bad.output), "A4 40");
}

TEST(Pairings, Big5WideSidesCoverEveryCharacter) {
    const std::string dense = wide(big5().dense);
    Pairing to_wide(&big5hk2008_desc, &big5hk2008_desc, bytes_form, wide_form);
    hktest::Outcome o = to_wide.convert(big5().bytes);
    EXPECT_EQ(o.result, 0u);
    EXPECT_TRUE(o.output == dense) << "bytes to dense values differ";
    Pairing from_wide(&big5hk2008_desc, &big5hk2008_desc, wide_form, bytes_form);
    o = from_wide.convert(dense);
    EXPECT_EQ(o.result, 0u);
    EXPECT_TRUE(o.output == big5().bytes) << "dense values to bytes differ";
    // values that stand for no character
    for (unsigned int v : {128u, 255u, 20038u, 0xFFFFFFFFu}) {
        // 128 and 255 fall in the gap between ASCII and the first pair at 256, and 20038 is one
        // past the last pair.
        o = from_wide.convert(wide({0x41, v}));
        EXPECT_EQ(o.error, EILSEQ) << v;
        EXPECT_EQ(o.output, "A") << v;
        EXPECT_EQ(o.consumed, 4u) << v;
    }
}

// The module's own pairing with either side wide: the composed characters
// are decomposed on writing when the table is registered for it.
TEST(Pairings, Big5ToUtf8WithAWideSide) {
    Pairing to_wide(&big5hk2008_desc, &utf8_desc, bytes_form, wide_form);
    // The Pairing constructor sets no composition table, so it is put into the state by hand
    // before the first conversion.
    to_wide.state().comp_mode = 1;
    to_wide.state().comp_tab = unicode_comp_hk_tab;
    to_wide.state().comp_tab_len = 4;
    hktest::Outcome o = to_wide.convert("A\xA4\x40\x88\x62");
    EXPECT_EQ(o.result, 0u);
    // Three input characters give four units, because 88 62 is written as 0xCA followed by the
    // combining mark 0x304.
    EXPECT_EQ(hex(o.output), hex(wide({0x41, 0x4E00, 0xCA, 0x304})));
    Pairing from_wide(&big5hk2008_desc, &utf8_desc, wide_form, bytes_form);
    // 5751 is A4 40; 1389 is 88 62, which the wide form names by its code
    o = from_wide.convert(wide({0x41, 5751}));
    EXPECT_EQ(o.result, 0u);
    EXPECT_EQ(hex(o.output), hex(std::string("A") + hktest::utf8(0x4E00)));
}

TEST(Pairings, Utf8ToBig5) {
    Pairing c(&utf8_desc, &big5hk2008_desc);
    hktest::Outcome o = c.convert("plain ASCII\n");
    EXPECT_EQ(o.result, 0u);
    EXPECT_EQ(o.output, "plain ASCII\n");
    // no form in the target: non-identical handling, counted by bytes
    o = c.convert(std::string("a") + hktest::utf8(0x4E00) + "b");
    // U+4E00 takes three bytes in UTF-8 (E4 B8 80), so its single question mark adds 3 to the
    // result.
    EXPECT_EQ(o.result, 3u);
    EXPECT_EQ(o.output, "a?b");
    Pairing esc(&utf8_desc, &big5hk2008_desc, bytes_form, bytes_form, BEHAV_NONID_HEX);
    // E9 is C3 A9 in UTF-8, and the escape is written once for each of those source bytes.
    EXPECT_EQ(esc.convert(hktest::utf8(0xE9)).output, "NI--C3NI--A9");
    Pairing to_wide(&utf8_desc, &big5hk2008_desc, bytes_form, wide_form);
    o = to_wide.convert(std::string("A") + hktest::utf8(0x4E00));
    EXPECT_EQ(hex(o.output), hex(wide({0x41, '?'})));
}

// Random pieces and room against one call for each pairing, with the
// contract checks of the chunked driver.
TEST(Pairings, ResumableUnderRandomPiecesAndRoom) {
    // The fixed seed makes every run repeat the same texts and plans. All draws share this
    // generator, so adding or moving one changes everything after it.
    std::mt19937 rng(11);
    auto utf8_text = [&] {
        std::string s;
        // The pool covers encoded lengths from one to six bytes, so small pieces cut characters at
        // many different places.
        const unsigned int pool[] = {'A', ' ', 0xE9, 0x4E00, 0x1F600, 0x7FFFFFFF, 0x3FFFFFF};
        for (int i = 0; i < 60; ++i) {
            if (rng() % 13 == 0) s += "\xFF";
            s += hktest::utf8(pool[rng() % std::size(pool)]);
        }
        return s;
    };
    auto big5_text = [&] {
        std::string s;
        for (int i = 0; i < 60; ++i) {
            // 80 is neither ASCII nor a lead byte, so it is illegal by itself and does not swallow
            // the byte after it.
            if (rng() % 13 == 0) s += "\x80";
            if (rng() % 3 == 0) {
                s += static_cast<char>('a' + rng() % 26);
            } else {
                // The repertoire starts with 127 single bytes, so pairs begin at odd offsets from
                // 127. The largest k is 127 + 2 * 19781 = 39689, the start of the last pair.
                const std::size_t k = 127 + 2 * (rng() % 19782);
                s += big5().bytes.substr(k, 2);
            }
        }
        return s;
    };
    auto dense_text = [&] {
        std::vector<unsigned int> v;
        for (int i = 0; i < 40; ++i) v.push_back(big5().dense[rng() % big5().dense.size()]);
        // 200 lies in the unused range from 128 to 255, so about half of the texts end in an
        // illegal unit.
        if (rng() % 2) v.push_back(200);
        return wide(v);
    };
    struct Config {
        const char *what;
        const encoding_desc *from, *to;
        Side fs, ts;
        int kind;  // 0 UTF-8 text, 1 BIG5 text, 2 dense values
    };
    const Config configs[] = {
        {"utf8>utf8", &utf8_desc, &utf8_desc, bytes_form, bytes_form, 0},
        {"utf8>utf8 wide out", &utf8_desc, &utf8_desc, bytes_form, wide_form, 0},
        {"big5>big5", &big5hk2008_desc, &big5hk2008_desc, bytes_form, bytes_form, 1},
        {"big5>big5 wide out", &big5hk2008_desc, &big5hk2008_desc, bytes_form, wide_form, 1},
        {"big5 wide>big5", &big5hk2008_desc, &big5hk2008_desc, wide_form, bytes_form, 2},
        {"utf8>big5", &utf8_desc, &big5hk2008_desc, bytes_form, bytes_form, 0},
        {"utf8>big5 wide out", &utf8_desc, &big5hk2008_desc, bytes_form, wide_form, 0},
    };
    for (const Config &cfg : configs) {
        // Both settings carry on past illegal input, which the check on the consumed length below
        // depends on.
        for (int behavior : {BEHAV_ILLEGAL_HEX | BEHAV_NONID_HEX, BEHAV_ILLEGAL_SUBSTITUTE}) {
            for (int text = 0; text < 12; ++text) {
                const std::string input = cfg.kind == 0 ? utf8_text() : cfg.kind == 1 ? big5_text() : dense_text();
                hktest::ChunkPlan plan;
                plan.seed = rng();
                // Pieces of 1 to 9 bytes are often shorter than a six-byte character or a
                // four-byte unit, so the engine has to resume in the middle of one.
                plan.max_input_piece = 1 + rng() % 9;
                plan.max_output_room = 1 + rng() % 15;
                plan.canary = 0xEE;
                // Two separate states, so that nothing left over from the single call can reach
                // the piecewise run.
                Pairing whole(cfg.from, cfg.to, cfg.fs, cfg.ts, behavior);
                Pairing split(cfg.from, cfg.to, cfg.fs, cfg.ts, behavior);
                const hktest::ConvertFn fn = engine_call;
                const hktest::ChunkedRun one =
                    hktest::convert_chunked(fn, &whole.state(), input, hktest::whole_plan(plan));
                const hktest::ChunkedRun run = hktest::convert_chunked(fn, &split.state(), input, plan);
                // The streamed message is evaluated only when the check fails, so front() is not
                // reached on an empty list.
                ASSERT_TRUE(one.faults.empty()) << cfg.what << ": " << one.faults.front();
                ASSERT_TRUE(run.faults.empty()) << cfg.what << ": " << run.faults.front();
                ASSERT_EQ(hex(run.outcome.output), hex(one.outcome.output)) << cfg.what << " input " << hex(input);
                ASSERT_EQ(run.outcome.consumed, one.outcome.consumed) << cfg.what;
                ASSERT_EQ(run.outcome.error, one.outcome.error) << cfg.what;
                // The generators add only whole characters, units or single illegal bytes, so no
                // text ends in an incomplete character and all of it must be consumed.
                ASSERT_EQ(one.outcome.consumed, input.size()) << cfg.what;
            }
        }
    }
}

}  // namespace
