// What the engine does with transliteration answers, on a pairing whose
// target can fail (UTF-8 to BIG5-HKSCS, which writes only ASCII): answers
// that are broken in each way the agreement forbids are refused and the
// replacement "?" stands instead.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "escapes/escape_support.h"
#include "generic_iconv/generic_iconv.h"
#include "hkiconv/icv_module.h"
#include "support/test_support.h"

namespace {

using hktest::Outcome;
using hktest::Pairing;

// One row of the table: cp goes in between angle brackets and output must come out between them.
// The name becomes part of a test name, so it must be unique and built of letters, digits and
// underscores.
struct Answer {
    const char *name;
    unsigned int cp;  // private-use character that asks the fixture for the answer
    std::string output;
};

class FixtureAnswers : public ::testing::TestWithParam<Answer> {};

TEST_P(FixtureAnswers, AcceptedOrRefused) {
    const Answer &a = GetParam();
    Pairing p(&utf8_desc, &big5hk2008_desc, BEHAV_NONID_TRANSLIT);
    ASSERT_TRUE(p.install_plugin(TRANSLIT_FIXTURE_PATH)) << dlerror();
    const std::string input = "<" + hktest::utf8(a.cp) + ">";
    const Outcome o = hktest::call(p.state(), input, 256);
    // U+E000 to U+E00F take three bytes in UTF-8, so the input is 5 bytes and the expected result
    // 3: a character counts with its input bytes whether its answer is written, refused or empty.
    // The brackets add nothing to the result.
    EXPECT_EQ(o, (Outcome{"<" + a.output + ">", input.size(), 3u, 0})) << a.name;
}

// The empty answer at 0xE003 and the missing one at 0xE004 must stay apart: the first is accepted
// and writes nothing, the second brings the "?".
INSTANTIATE_TEST_SUITE_P(
    Fixture, FixtureAnswers,
    ::testing::Values(Answer{"length_not_whole_code_points", 0xE000, "?"},
                      Answer{"longer_than_the_buffer", 0xE001, "?"},
                      Answer{"exactly_the_buffer", 0xE002, "ABCDEFGHIJK"},
                      Answer{"empty_answer_writes_nothing", 0xE003, ""},
                      Answer{"no_answer", 0xE004, "?"},
                      Answer{"second_code_point_unwritable", 0xE005, "?"},
                      Answer{"plain", 0xE006, "x"},
                      Answer{"less_than_one_code_point", 0xE007, "?"},
                      Answer{"unknown_to_the_plugin", 0xE00F, "?"}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

class FixturePlugin : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(p_.install_plugin(TRANSLIT_FIXTURE_PATH));
        // Both counters are looked up through the handle the pairing holds, so they belong to the
        // same module whose function the engine calls.
        calls_ = reinterpret_cast<unsigned int (*)()>(dlsym(p_->translit_handle, "fixture_calls"));
        last_len_ = reinterpret_cast<unsigned int (*)()>(dlsym(p_->translit_handle, "fixture_last_len"));
        ASSERT_NE(calls_, nullptr);
        ASSERT_NE(last_len_, nullptr);
    }
    Pairing p_{&utf8_desc, &big5hk2008_desc};
    unsigned int (*calls_)() = nullptr;
    unsigned int (*last_len_)() = nullptr;
};

// Drop and hex take precedence when set together with transliteration, and then the plug-in is not
// even asked. U+E006 is EE 80 86 in UTF-8, and the hex form writes each of these bytes as "NI--"
// and two digits.
TEST_F(FixturePlugin, AskedOnlyWhenTransliterationDecides) {
    const std::string input = hktest::utf8(0xE006);
    struct Case {
        int flags;
        std::string output;
        bool asked;
    };
    for (const Case &c : {Case{BEHAV_NONID_TRANSLIT, "x", true}, Case{0, "?", false},
                          Case{BEHAV_NONID_DROP | BEHAV_NONID_TRANSLIT, "", false},
                          Case{BEHAV_NONID_HEX | BEHAV_NONID_TRANSLIT, "NI--EENI--80NI--86", false}}) {
        p_->behavior = c.flags;
        // The plug-in's counter runs on from case to case, so only the difference across one call
        // tells anything.
        const unsigned int before = calls_();
        EXPECT_EQ(hktest::call(p_.state(), input, 64).output, c.output) << c.flags;
        EXPECT_EQ(calls_() - before, c.asked ? 1u : 0u) << c.flags;
    }
}

TEST_F(FixturePlugin, ToldTheLengthInBytes) {
    p_->behavior = BEHAV_NONID_TRANSLIT;
    (void)hktest::call(p_.state(), hktest::utf8(0xE006), 64);
    // One code point is 4 bytes in the form the plug-in gets, not the 3 bytes it has in UTF-8 nor
    // a count of 1.
    EXPECT_EQ(last_len_(), 4u);
}

TEST_F(FixturePlugin, RefusedAnswerThenGoodOneInTheSameCall) {
    // A refused answer leaves nothing behind that the next character sees.
    p_->behavior = BEHAV_NONID_TRANSLIT;
    const std::string input = hktest::utf8(0xE001) + hktest::utf8(0xE002) + hktest::utf8(0xE005) + "z";
    EXPECT_EQ(hktest::call(p_.state(), input, 64), (Outcome{"?ABCDEFGHIJK?z", input.size(), 9u, 0}));
}

TEST_F(FixturePlugin, AnswerThatDoesNotFitIsWrittenByTheRepeat) {
    p_->behavior = BEHAV_NONID_TRANSLIT;
    const std::string input = hktest::utf8(0xE002);
    Outcome o = hktest::call(p_.state(), input, 10);
    // Ten bytes of room are one short of the answer, and none of it may be written. Nothing is
    // consumed either, so the caller can repeat with the same input and more room.
    EXPECT_EQ(o, (Outcome{"", 0, ICV_ERROR, E2BIG}));
    o = hktest::call(p_.state(), input, 11);
    EXPECT_EQ(o, (Outcome{"ABCDEFGHIJK", 3, 3u, 0}));
}

// A target that counts what it is asked to map, to see that a refused
// answer is never looked at.
unsigned int mapped_calls = 0;
// Maps ASCII to itself and refuses the rest with 0. The count goes up before the test, so a
// refused code point counts too.
int counting_ucs4_to_inc(unsigned int *inc, const unsigned int *ucs4, int) {
    ++mapped_calls;
    if (ucs4[0] >= 0x80) return 0;
    *inc = ucs4[0];
    return 4;
}

TEST_F(FixturePlugin, RefusedAnswersAreNotMapped) {
    encoding_desc counting = big5hk2008_desc;
    counting.ucs4_to_inc = counting_ucs4_to_inc;
    // A state built by hand, so that process_non_identical can be called directly. It borrows its
    // function from p_, whose module stays loaded for the whole test.
    conv_state st{};
    st.to_enc = &counting;
    st.behavior = BEHAV_NONID_TRANSLIT;
    st.translit_fn = p_->translit_fn;
    struct Case {
        unsigned int cp;
        // 0xE005 gives 2 because its first code point is mapped before the second fails. The "?"
        // itself is not counted: refused answers expect 0 although it is written.
        unsigned int mapped;  // code points of the answer given to the target
        std::string output;
    };
    for (const Case &c : {Case{0xE000, 0, "?"}, Case{0xE001, 0, "?"}, Case{0xE007, 0, "?"},
                          Case{0xE002, 11, "ABCDEFGHIJK"}, Case{0xE005, 2, "?"}}) {
        unsigned int out[hkiconv::kTargetBufIncs];
        // If the call stored no length, -1 / 4 would be 0 and the empty text would match none of
        // the cases.
        int len = -1;
        const unsigned char bytes[3] = {0xEE, 0x80, 0x80};
        mapped_calls = 0;
        hkiconv::process_non_identical(&st, out, &len, bytes, 3, &c.cp, 4);
        std::string text;
        for (int i = 0; i < len / 4; ++i) text += static_cast<char>(out[i]);
        EXPECT_EQ(text, c.output) << std::hex << c.cp;
        EXPECT_EQ(mapped_calls, c.mapped) << std::hex << c.cp;
    }
}

TEST(TranslitWithoutPlugin, ReplacementStands) {
    Pairing p(&utf8_desc, &big5hk2008_desc, BEHAV_NONID_TRANSLIT);
    ASSERT_EQ(p->translit_fn, nullptr);
    EXPECT_EQ(hktest::call(p.state(), hktest::utf8(0xFF21), 64).output, "?");
}

TEST(TranslitWithoutPlugin, HandleWithoutTheSymbol) {
    // The fixture directory's module loaded under a name it does not
    // export: the engine has a handle but no function, and replaces.
    Pairing p(&utf8_desc, &big5hk2008_desc, BEHAV_NONID_TRANSLIT);
    ASSERT_TRUE(p.install_plugin(TRANSLIT_FIXTURE_PATH));
    // dlsym gives null for a name it cannot find, which replaces the working function while the
    // handle stays set. With that function U+E006 would give "x".
    p->translit_fn = reinterpret_cast<icv_translit_fn>(dlsym(p->translit_handle, "no_such_symbol"));
    ASSERT_EQ(p->translit_fn, nullptr);
    EXPECT_EQ(hktest::call(p.state(), hktest::utf8(0xE006), 64).output, "?");
}

// The project's own plug-in through the engine.
struct Real {
    unsigned int cp;
    std::string output;
};

TEST(RealPlugin, ThroughTheEngine) {
    Pairing p(&utf8_desc, &big5hk2008_desc, BEHAV_NONID_TRANSLIT);
    ASSERT_TRUE(p.install_plugin(TRANSLIT_PLUGIN_PATH)) << dlerror();
    // U+F900 has an answer, U+8C48, which the target cannot write; U+00E9 has none. Both end as
    // "?".
    for (const Real &r : {Real{0xFF21, "A"}, Real{0xFF5E, "~"}, Real{0x3000, " "},
                          Real{0x2026, "..."}, Real{0x201C, "\""}, Real{0x2014, "-"},
                          // the unified ideograph is not ASCII either
                          Real{0xF900, "?"}, Real{0x00E9, "?"}}) {
        const std::string in = hktest::utf8(r.cp);
        const Outcome o = hktest::call(p.state(), in, 64);
        EXPECT_EQ(o, (Outcome{r.output, in.size(), static_cast<unsigned int>(in.size()), 0}))
            << std::hex << r.cp;
    }
}

TEST(RealPlugin, FullwidthTextBecomesAscii) {
    Pairing p(&utf8_desc, &big5hk2008_desc, BEHAV_NONID_TRANSLIT);
    ASSERT_TRUE(p.install_plugin(TRANSLIT_PLUGIN_PATH));
    // "Ｈｅｌｌｏ，　ｗｏｒｌｄ！" in fullwidth forms with an ideographic space
    std::string in;
    for (unsigned int cp : {0xFF28u, 0xFF45u, 0xFF4Cu, 0xFF4Cu, 0xFF4Fu, 0xFF0Cu, 0x3000u, 0xFF57u,
                            0xFF4Fu, 0xFF52u, 0xFF4Cu, 0xFF44u, 0xFF01u})
        in += hktest::utf8(cp);
    const Outcome o = hktest::call(p.state(), in, 64);
    EXPECT_EQ(o.output, "Hello, world!");
    // Thirteen characters of 3 bytes each give 39, while the output is only 13 bytes long.
    EXPECT_EQ(o.result, static_cast<unsigned int>(in.size()));
}

}  // namespace
