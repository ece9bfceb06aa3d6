// Characters that BIG5-HKSCS has no code for: the call stops in front of
// them unless a behaviour bit says otherwise; then they are dropped, written
// as NI-- escapes of their UTF-8 bytes, or transliterated by the plug-in.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "reverse/reverse_support.h"

namespace {

using hktest::hex;
using hktest::Outcome;
using revtest::b;
using revtest::u;

const std::string kCedilla = u({0xE7});      // ç, two bytes, not in BIG5-HKSCS
const std::string kEmoji = u({0x1F600});     // four bytes
const std::string kHyphen = u({0x2010});     // three bytes

struct NonIdCase {
    const char *name;
    int flags;
    std::string input;
    Outcome expected;
};

class NonIdentical : public testing::TestWithParam<NonIdCase> {};

TEST_P(NonIdentical, AsTheBehaviourSays) {
    const NonIdCase &c = GetParam();
    const Outcome o = revtest::encode(c.input, c.flags);
    EXPECT_EQ(o, c.expected);
    EXPECT_EQ(revtest::split_everywhere_difference(c.input, c.flags), "");
}

INSTANTIATE_TEST_SUITE_P(
    Utf8ToBig5, NonIdentical,
    testing::Values(
        // Stop in front of it, everything before it written.
        NonIdCase{"stops_by_default", 0, std::string("a") + u({0x4E00}) + kCedilla + "b",
                  {std::string("a") + b({0xA440}), 4, ICV_ERROR, EILSEQ}},
        NonIdCase{"stops_at_the_first_character", 0, kEmoji, {"", 0, ICV_ERROR, EILSEQ}},
        NonIdCase{"illegal_input_bits_do_not_decide",
                  BEHAV_ILLEGAL_DROP | BEHAV_ILLEGAL_SUBSTITUTE | BEHAV_ILLEGAL_HEX, std::string("a") + kCedilla,
                  {"a", 1, ICV_ERROR, EILSEQ}},
        NonIdCase{"restoration_bits_do_not_decide", BEHAV_NONID_UNHEX, std::string("a") + kCedilla,
                  {"a", 1, ICV_ERROR, EILSEQ}},
        // The count of the call is the source bytes of such characters.
        NonIdCase{"dropped", BEHAV_NONID_DROP, std::string("a") + kCedilla + std::string("b") + kEmoji, {"ab", 8, 6, 0}},
        NonIdCase{"escaped_byte_by_byte", BEHAV_NONID_HEX, std::string("a") + kCedilla + "b",
                  {"aNI--C3NI--A7b", 4, 2, 0}},
        NonIdCase{"four_byte_escape", BEHAV_NONID_HEX, kEmoji,
                  {"NI--F0NI--9FNI--98NI--80", 4, 4, 0}},
        NonIdCase{"drop_before_hex", BEHAV_NONID_DROP | BEHAV_NONID_HEX, kHyphen, {"", 3, 3, 0}},
        NonIdCase{"hex_before_translit", BEHAV_NONID_HEX | BEHAV_NONID_TRANSLIT, kHyphen,
                  {"NI--E2NI--80NI--90", 3, 3, 0}},
        // Without a plug-in loaded, transliteration falls back to the
        // replacement character.
        NonIdCase{"translit_without_plugin", BEHAV_NONID_TRANSLIT, std::string("a") + kCedilla,
                  {"a?", 3, 2, 0}},
        NonIdCase{"characters_with_a_code_are_not_counted", BEHAV_NONID_HEX,
                  std::string("A") + u({0xE9, 0x3000, 0xE000}),
                  {std::string("A") + b({0x886D, 0xA140}) + "NI--EENI--80NI--80", 9, 3, 0}}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// The stop leaves the handle usable: a caller may switch the behaviour and
// go on from where it stopped.
TEST(NonIdenticalStop, BehaviourChangedBetweenCallsTakesEffect) {
    revtest::Handle h;
    ASSERT_TRUE(h.ok());
    auto *ctl = reinterpret_cast<int (*)(void *, int, int *)>(
        revtest::reverse_module().symbol("_icv_iconvctl"));
    ASSERT_NE(ctl, nullptr);
    const std::string in = std::string("x") + kCedilla + "y";
    const Outcome first = h.call(in);
    EXPECT_EQ(first, (Outcome{"x", 1, ICV_ERROR, EILSEQ}));
    // The stop says what stood in the way: a well-formed character of two
    // bytes without a code, not malformed input.
    int stop = 0;
    ASSERT_EQ(ctl(h.get(), CTL_GET_STOP, &stop), 0);
    EXPECT_EQ(stop, ICV_STOP_UNMAPPED | 2);
    int on = 1;
    ASSERT_EQ(ctl(h.get(), CTL_SET_DROP, &on), 0);
    EXPECT_EQ(h.call(std::string_view(in).substr(first.consumed)), (Outcome{"y", 3, 2, 0}));
}

// The one-shot call passes on only the NUL and substitution bits, so a
// character without a code stops it.
TEST(NonIdenticalStop, OneShotCallStops) {
    auto *str = reinterpret_cast<unsigned (*)(const char *, unsigned *, char *, unsigned *, int)>(
        revtest::reverse_module().symbol("_icv_iconvstr"));
    ASSERT_NE(str, nullptr);
    const std::string in = std::string("ab") + kCedilla;
    char out[16];
    unsigned inleft = static_cast<unsigned>(in.size());
    unsigned outleft = sizeof out;
    errno = 0;
    EXPECT_EQ(str(in.data(), &inleft, out, &outleft, BEHAV_ILLEGAL_SUBSTITUTE), ICV_ERROR);
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_EQ(inleft, 2u);
    EXPECT_EQ(std::string(out, sizeof out - outleft), "ab");
}

// --- transliteration through the built plug-in ---------------------------

// The engine loads the plug-in from one fixed path; here the handle is given
// the built plug-in's function as the engine would have stored it.
class WithPlugin : public testing::Test {
protected:
    void SetUp() override {
        plugin_ = dlopen(TRANSLIT_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(plugin_, nullptr) << dlerror();
        fn_ = reinterpret_cast<icv_translit_fn>(dlsym(plugin_, "transliterate"));
        ASSERT_NE(fn_, nullptr);
    }
    void TearDown() override {
        if (plugin_ != nullptr) dlclose(plugin_);
    }
    Outcome translit(const std::string &in, int extra_flags = 0) {
        revtest::Handle h(BEHAV_NONID_TRANSLIT | extra_flags);
        if (!h.ok()) return {"<open failed>", 0, 0, 0};
        h.st()->translit_fn = fn_;
        Outcome o = h.call(in);
        o.output += h.flush().output;
        h.st()->translit_fn = nullptr;
        return o;
    }
    void *plugin_ = nullptr;
    icv_translit_fn fn_ = nullptr;
};

TEST_F(WithPlugin, AnswersAreWrittenInBig5) {
    const struct {
        const char *what;
        std::string in;
        std::string out;
    } cases[] = {
        {"hyphen to ASCII", u({0x2010}), "-"},
        {"horizontal bar to ASCII", u({0x2015}), "-"},
        {"low quotation mark", u({0x201E}), "\""},
        {"no-break space", u({0xA0}), " "},
        {"compatibility ideograph to its unified form", u({0xF900}), b({0xB05A})},
        {"c with cedilla to c", u({0xE7}), "c"},
        {"ligature spelt out", u({0xC6}), "AE"},
        {"fraction", u({0xBD}), "1/2"},
        {"trade mark", u({0x2122}), "TM"},
        {"halfwidth katakana to fullwidth", u({0xFF71}), b({0xC77C})},
        {"halfwidth voiced sound mark", u({0xFF9E}), b({0xC8D4})},
        {"halfwidth ideographic full stop", u({0xFF61}), b({0xA143})},
        {"katakana middle dot to the middle dot", u({0x30FB}), b({0xA150})},
        {"double vertical line to the parallel sign", u({0x2016}), b({0xA1FC})},
        {"Kangxi radical to its ideograph", u({0x2F00}), b({0xA440})},
        {"circled number past ten", u({0x246A}), "11"},
        {"mathematical bold letter", u({0x1D400}), "A"},
        {"soft hyphen is written as nothing", u({0xAD}), ""},
    };
    for (const auto &c : cases) {
        const Outcome o = translit(c.in);
        EXPECT_EQ(o.error, 0) << c.what;
        EXPECT_EQ(hex(o.output), hex(c.out)) << c.what;
        EXPECT_EQ(o.result, c.in.size()) << c.what;
    }
}

// Every answer the plug-in has for a character BIG5-HKSCS lacks is written
// whole, but for the few of its older rules whose answer BIG5-HKSCS lacks as
// well (then the replacement character stands, as the engine takes answers
// whole or not at all).
TEST_F(WithPlugin, EveryAnswerForACharacterWithoutACodeIsWritten) {
    revtest::Handle plain;
    revtest::Handle h(BEHAV_NONID_TRANSLIT);
    ASSERT_TRUE(plain.ok() && h.ok());
    h.st()->translit_fn = fn_;
    unsigned answered = 0, replaced = 0;
    for (std::uint32_t cp = 0x80; cp < 0x30000; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        const std::string text = u({cp});
        if (plain.call(text, 16).error != EILSEQ) {
            (void)plain.flush();
            continue;  // it has a code
        }
        unsigned int answer[ICV_TRANSLIT_MAX_CHARS];
        unsigned int len = 0;
        if (fn_(answer, &len, &cp, 4) == 0) continue;
        ++answered;
        const Outcome o = h.call(text, 64);
        ASSERT_EQ(o.error, 0) << std::hex << cp;
        if (o.output == "?" && !(len == 4 && answer[0] == '?')) {
            const bool older_rule = (cp >= 0xF900 && cp <= 0xFAFF) || cp >= 0x2F800 ||
                                    (cp >= 0xFFE0 && cp <= 0xFFE6);
            EXPECT_TRUE(older_rule) << "U+" << std::hex << cp << " has an answer BIG5-HKSCS lacks";
            ++replaced;
        }
    }
    h.st()->translit_fn = nullptr;
    EXPECT_GT(answered, 3000u);
    RecordProperty("answered", static_cast<int>(answered));
    RecordProperty("replaced", static_cast<int>(replaced));
}

// Without an answer the replacement character stands for the character.
TEST_F(WithPlugin, NoAnswerGivesTheReplacementCharacter) {
    EXPECT_EQ(translit(std::string("a") + kEmoji + "b"), (Outcome{"a?b", 6, 4, 0}));
}

}  // namespace
