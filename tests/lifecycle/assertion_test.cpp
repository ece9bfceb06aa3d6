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
