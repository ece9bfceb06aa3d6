// Internal consistency checks stay on in every build type: a broken
// precondition ends the process with a message that names the condition as
// written, the source file and the function. Each case breaks one
// precondition through the function's real entry and expects exactly that
// message and death by SIGABRT.
#include <csignal>
#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "encodings/encoding_common.h"
#include "hkiconv/icv_module.h"

namespace {

// The message as a regular expression that matches only the text itself.
std::string literal_regex(std::string_view text) {
    std::string re;
    for (char ch : text) {
        if (std::string_view("\\^$.|?*+()[]{}").find(ch) != std::string_view::npos) re += '\\';
        re += ch;
    }
    return re;
}

std::string assertion_message(std::string_view condition, std::string_view file,
                              std::string_view function) {
    std::string m = "assertion \"";
    m += condition;
    m += "\" failed: file \"";
    m += file;
    m += "\", function \"";
    m += function;
    m += "\"";
    return m;
}

constexpr char kOpenCondition[] = "st != NULL && st->from_enc_udata == NULL && st->to_enc_udata == NULL";
constexpr char kReadCondition[] = "st != NULL && inbuf != NULL && inbytesleft != 0 && st->_errno == 0";
constexpr char kEngineFile[] = "generic_iconv/generic_iconv";
constexpr char kBig5File[] = "encodings/BIG5-HKSCS2008";

// A state as _icv_open hands it to the engine, before the engine open.
conv_state fresh_state() {
    conv_state st{};
    st.from_enc = &big5hk2008_desc;
    st.to_enc = &utf8_desc;
    return st;
}

// Descriptors without the wide slots, for the checks that a wide side has
// the slot it will be read or written through.
const encoding_desc kSourceWithoutWideRead = [] {
    encoding_desc d = big5hk2008_desc;
    d.read_wchar = nullptr;
    return d;
}();
const encoding_desc kTargetWithoutWideWrite = [] {
    encoding_desc d = utf8_desc;
    d.output_wchar = nullptr;
    return d;
}();

unsigned int g_scratch_word;  // something for a scratch pointer to point at

void engine_open(conv_state st) { (void)_generic_iconv_open(&st); }

void read_char(conv_state *st, const unsigned char *in, unsigned int left) {
    unsigned int inc = 0;
    (void)big5hk2008_desc.read_char(st, in, left, &inc);
}

struct AssertCase {
    const char *name;
    std::function<void()> breach;
    const char *condition;
    const char *file;
    const char *function;
};

const unsigned char kA440[] = {0xA4, 0x40};
constexpr char kWideReadCondition[] = "st != NULL && inbuf != NULL && inbytesleft != 0";
constexpr char kUtf8File[] = "encodings/UTF-8";

void read_utf8(conv_state *st, const unsigned char *in, unsigned int left, bool wide) {
    unsigned int inc = 0;
    (void)(wide ? utf8_desc.read_wchar : utf8_desc.read_char)(st, in, left, &inc);
}

// Targets and sources that break an engine invariant: a target that cannot
// write the characters of an escape, a source whose held characters have no
// UCS-4 value.
int no_inc(unsigned int *, const unsigned int *, int) { return 0; }
int no_ucs4(unsigned int *, int *, unsigned int) { return 0; }
const encoding_desc kTargetWithoutEscapeCharacters = [] {
    encoding_desc d = utf8_desc;
    d.ucs4_to_inc = no_inc;
    return d;
}();
const encoding_desc kSourceWithoutUcs4 = [] {
    encoding_desc d = utf8_desc;
    d.inc_to_ucs4 = no_ucs4;
    return d;
}();

// A hand-made engine state from a UTF-8 source, prepared by the engine.
conv_state utf8_state(const encoding_desc *from, const encoding_desc *to, int behavior) {
    conv_state st{};
    st.from_enc = from;
    st.to_enc = to;
    (void)_generic_iconv_open(&st);
    st.behavior = behavior;
    return st;
}

void convert(conv_state *st, const char *text, unsigned int len) {
    char out[64];
    char *op = out;
    unsigned int room = sizeof out;
    (void)_generic_iconv(st, &text, &len, &op, &room);
}

void flush(conv_state *st) {
    char out[64];
    char *op = out;
    unsigned int room = sizeof out;
    (void)_generic_iconv(st, nullptr, nullptr, &op, &room);
}

const AssertCase kCases[] = {
    {"OpenWithTargetScratch", [] { conv_state st = fresh_state(); st.to_enc_udata = &g_scratch_word; engine_open(st); },
     kOpenCondition, kEngineFile, "_generic_iconv_open"},
    {"OpenWithSourceScratch", [] { conv_state st = fresh_state(); st.from_enc_udata = &g_scratch_word; engine_open(st); },
     kOpenCondition, kEngineFile, "_generic_iconv_open"},
    {"OpenNullState", [] { (void)_generic_iconv_open(nullptr); }, kOpenCondition, kEngineFile, "_generic_iconv_open"},
    {"OpenBothSidesWide", [] { conv_state st = fresh_state(); st.from_wchar = st.to_wchar = 1; engine_open(st); },
     "!st->from_wchar || !st->to_wchar", kEngineFile, "_generic_iconv_open"},
    {"OpenWideSourceWithoutWideRead",
     [] { conv_state st = fresh_state(); st.from_enc = &kSourceWithoutWideRead; st.from_wchar = 1; engine_open(st); },
     "st->from_wchar? (NULL != st->from_enc->read_wchar): 1", kEngineFile, "_generic_iconv_open"},
    {"OpenWideTargetWithoutWideWrite",
     [] { conv_state st = fresh_state(); st.to_enc = &kTargetWithoutWideWrite; st.to_wchar = 1; engine_open(st); },
     "st->to_wchar? (NULL != st->to_enc->output_wchar): 1", kEngineFile, "_generic_iconv_open"},
    {"ReadWithNoInputLeft", [] { conv_state st = fresh_state(); read_char(&st, kA440, 0); },
     kReadCondition, kBig5File, "read_big5hk2008_char"},
    {"ReadWithNullInput", [] { conv_state st = fresh_state(); read_char(&st, nullptr, 2); },
     kReadCondition, kBig5File, "read_big5hk2008_char"},
    {"ReadWithConditionPending", [] { conv_state st = fresh_state(); st._errno = 7; read_char(&st, kA440, 2); },
     kReadCondition, kBig5File, "read_big5hk2008_char"},
    {"ReadWithNullState", [] { read_char(nullptr, kA440, 2); }, kReadCondition, kBig5File, "read_big5hk2008_char"},
    {"WideReadWithNoInputLeft",
     [] { conv_state st = fresh_state(); unsigned int inc = 0; (void)big5hk2008_desc.read_wchar(&st, kA440, 0, &inc); },
     kWideReadCondition, kBig5File, "read_big5hk2008_wchar"},
    {"Utf8ReadWithConditionPending", [] { conv_state st = fresh_state(); st._errno = 7; read_utf8(&st, kA440, 2, false); },
     kReadCondition, kUtf8File, "read_utf8_char"},
    {"Utf8WideReadWithNullInput", [] { conv_state st = fresh_state(); read_utf8(&st, nullptr, 4, true); },
     kWideReadCondition, kUtf8File, "read_utf8_wchar"},
    {"Utf8TargetGivenTwoCodePoints",
     [] { const unsigned int ucs4[2] = {0x41, 0x42}; unsigned int inc = 0; (void)utf8_desc.ucs4_to_inc(&inc, ucs4, 8); },
     "ucs4_len == sizeof(unsigned)", kUtf8File, "dummy_ucs4_to_inc"},
    {"Big5InternalCodeOfThreeBytes",
     [] { unsigned int ucs4 = 0; int len = 0; (void)big5hk2008_desc.inc_to_ucs4(&ucs4, &len, 0xA4A4A4); },
     "mb && (len == 1 && *mb < MSB) || len == 2 || (len == 4 && *mb >= MSB)", kBig5File, "big5hk2008_to_ucs4"},
    {"PackingFiveBytes",
     [] { const unsigned char five[5] = {1, 2, 3, 4, 5}; (void)hkiconv::mb_to_inc(five, 5); },
     "len <= 4", "encodings/encoding_common", "mb_to_inc"},
    {"EscapeIntoATargetWithoutItsCharacters",
     [] { conv_state st = utf8_state(&utf8_desc, &kTargetWithoutEscapeCharacters, BEHAV_ILLEGAL_HEX); convert(&st, "\x80", 1); },
     "len == sizeof(unsigned)", kEngineFile, "replace_with_hex_string"},
    {"HeldCharactersWithoutUcs4",
     [] { conv_state st = utf8_state(&kSourceWithoutUcs4, &utf8_desc, BEHAV_ILLEGAL_UNHEX); convert(&st, "IL-", 3); flush(&st); },
     "ret_len > 0", kEngineFile, "incs_to_incs"},
    {"CompositionTableWithoutRows",
     [] { conv_state st = utf8_state(&utf8_desc, &utf8_desc, 0); st.comp_tab = unicode_comp_hk_tab; convert(&st, "a", 1); },
     "buf_len && comp_len && inc", kEngineFile, "compose_match"},
};

class Assertion : public testing::TestWithParam<AssertCase> {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(Assertion, EndsTheProcessNamingConditionFileAndFunction) {
    const AssertCase &c = GetParam();
    const std::string expected = literal_regex(assertion_message(c.condition, c.file, c.function));
    EXPECT_EXIT(c.breach(), testing::KilledBySignal(SIGABRT), expected);
}

INSTANTIATE_TEST_SUITE_P(Precondition, Assertion, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<AssertCase> &i) { return std::string(i.param.name); });

// The same state, untouched, passes all four checks: the breaches above
// are what the assertions react to, not the way the state was built.
TEST(AssertionControl, AFreshStatePassesTheOpenChecks) {
    conv_state st = fresh_state();
    ASSERT_EQ(_generic_iconv_open(&st), 1);
    EXPECT_NE(st.to_enc_udata, nullptr);
    _generic_iconv_close(&st);
    EXPECT_EQ(st.to_enc_udata, nullptr);
    EXPECT_EQ(st.translit_handle, nullptr);
}

}  // namespace
