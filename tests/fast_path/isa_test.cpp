// HKICONV_ISA: the levels the fast path takes, as the environment of this
// run allowed them when the program was loaded, and how a value is read.
// CTest runs this (and the lockstep tests) once per forced level.
#define ICV_SOURCE_FILE "tests/fast_path/isa_test"
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "generic_iconv/fast_path_driver.h"

namespace {

using hkiconv::fast_path::Level;

// Sets HKICONV_ISA for one scope and puts back what was there.
class IsaVariable {
public:
    explicit IsaVariable(const char *value) {
        if (const char *old = std::getenv("HKICONV_ISA")) saved_ = old;
        if (value == nullptr) {
            ::unsetenv("HKICONV_ISA");
        } else {
            ::setenv("HKICONV_ISA", value, 1);
        }
    }
    ~IsaVariable() {
        if (saved_) {
            ::setenv("HKICONV_ISA", saved_->c_str(), 1);
        } else {
            ::unsetenv("HKICONV_ISA");
        }
    }
    IsaVariable(const IsaVariable &) = delete;
    IsaVariable &operator=(const IsaVariable &) = delete;

private:
    std::optional<std::string> saved_;
};

TEST(HkiconvIsa, EachNameAllowsItsLevelAndAnythingElseAllowsAll) {
    const struct {
        const char *value;
        Level allowed;
    } cases[] = {
        {"sse2", Level::baseline}, {"avx2", Level::avx2}, {"avx512", Level::avx512},
        {nullptr, Level::avx512},  {"", Level::avx512},   {"AVX2", Level::avx512},
        {"avx", Level::avx512},    {"sse2 ", Level::avx512}, {"baseline", Level::avx512},
    };
    for (const auto &c : cases) {
        const IsaVariable set(c.value);
        EXPECT_EQ(hkiconv::fast_path::allowed_level(), c.allowed) << (c.value ? c.value : "(unset)");
    }
}

// What this process was started with decides, once: the levels taken are
// those the processor has, up to the one named.
TEST(HkiconvIsa, LoadTimeLevelsAreTheProcessorsWithinTheAllowedOne) {
    const Level allowed = hkiconv::fast_path::allowed_level();
    namespace fp = hkiconv::fast_path;
    EXPECT_EQ(fp::processor_has_avx2(), fp::kCpuHasAvx2 && allowed >= Level::avx2);
    EXPECT_EQ(fp::processor_has_avx512(), fp::kCpuHasAvx512 && allowed == Level::avx512);
    // The AVX2 short road, where AVX2 is allowed and the processor has its
    // bit instructions.
    EXPECT_EQ(fp::processor_has_avx2_short_road(), fp::processor_has_avx2() && fp::kCpuHasAvx2Bits);
    // Changing the variable later changes nothing.
    const IsaVariable set("sse2");
    EXPECT_EQ(fp::processor_has_avx2(), fp::kCpuHasAvx2 && allowed >= Level::avx2);
    EXPECT_EQ(fp::processor_has_avx512(), fp::kCpuHasAvx512 && allowed == Level::avx512);
}

// A forced run that the processor cannot honour would test less than it
// claims; say so in the test's output (the run is still valid: it takes
// the widest level below).
TEST(HkiconvIsa, ForcedLevelIsTheOneThatRuns) {
    const char *value = std::getenv("HKICONV_ISA");
    if (value == nullptr) GTEST_SKIP() << "HKICONV_ISA is not set";
    namespace fp = hkiconv::fast_path;
    const std::string v = value;
    if (v == "sse2") {
        EXPECT_FALSE(fp::processor_has_avx2());
        EXPECT_FALSE(fp::processor_has_avx512());
    } else if (v == "avx2") {
        EXPECT_FALSE(fp::processor_has_avx512());
        if (!fp::kCpuHasAvx2) GTEST_SKIP() << "the processor has no AVX2; the baseline ran";
        EXPECT_TRUE(fp::processor_has_avx2());
    } else if (v == "avx512") {
        if (!fp::kCpuHasAvx512) GTEST_SKIP() << "the processor has no AVX-512; a narrower level ran";
        EXPECT_TRUE(fp::processor_has_avx512());
    } else {
        EXPECT_EQ(fp::processor_has_avx2(), fp::kCpuHasAvx2);
        EXPECT_EQ(fp::processor_has_avx512(), fp::kCpuHasAvx512);
    }
}

}  // namespace
