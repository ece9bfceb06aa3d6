// The transliteration plug-in on its own, loaded from the build tree as the
// engine would load it from its fixed path.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hkiconv/icv_module.h"

namespace {

// Loads the plug-in once for the whole suite; the tests share handle_ and fn_, which stay valid
// until the suite is torn down. They reach fn_ mostly through answer(), which also checks the
// length it reports.
class Plugin : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        handle_ = dlopen(TRANSLIT_PLUGIN_PATH, RTLD_LAZY);
        ASSERT_NE(handle_, nullptr) << dlerror();
        fn_ = reinterpret_cast<icv_translit_fn>(dlsym(handle_, "transliterate"));
        ASSERT_NE(fn_, nullptr);
    }
    static void TearDownTestSuite() {
        if (handle_ != nullptr) dlclose(handle_);
    }

    // The answer for the code points, or "none" when there is none.
    static std::vector<unsigned int> answer(const std::vector<unsigned int> &in, bool *has) {
        unsigned int out[ICV_TRANSLIT_MAX_CHARS];
        // 0xDEAD is not a multiple of 4, so an answer that reports success without storing its
        // length fails the first check below.
        unsigned int len = 0xDEAD;
        *has = fn_(out, &len, in.data(), static_cast<unsigned int>(in.size() * 4)) != 0;
        if (!*has) return {};
        EXPECT_EQ(len % 4, 0u);
        EXPECT_LE(len, sizeof out);
        return std::vector<unsigned int>(out, out + len / 4);
    }
    // For code points that must have an answer. The input may not be empty, since the failure
    // message names in[0].
    static std::vector<unsigned int> answer(const std::vector<unsigned int> &in) {
        bool has = false;
        auto a = answer(in, &has);
        EXPECT_TRUE(has) << "no answer for U+" << std::hex << in[0];
        return a;
    }
    static bool has_answer(const std::vector<unsigned int> &in) {
        bool has = false;
        (void)answer(in, &has);
        return has;
    }
    // Widens each char to a code point, which holds for ASCII only: where char is signed, a byte
    // from 0x80 up would turn into a huge value.
    static std::vector<unsigned int> cps(const std::string &ascii) {
        return std::vector<unsigned int>(ascii.begin(), ascii.end());
    }

    static inline void *handle_ = nullptr;
    static inline icv_translit_fn fn_ = nullptr;
};

TEST_F(Plugin, ExportsOnlyTheEntryPoint) {
    EXPECT_EQ(dlsym(handle_, "spell"), nullptr);
    EXPECT_EQ(dlsym(handle_, "kCompatIdeographs"), nullptr);
}

TEST_F(Plugin, FullwidthAsciiForms) {
    // The 94 forms lie at a fixed distance from ASCII: 0xFF01 - 0xFEE0 is 0x21, "!", and 0xFF5E
    // gives 0x7E, "~". The places just outside the range have no answer.
    for (unsigned int cp = 0xFF01; cp <= 0xFF5E; ++cp)
        ASSERT_EQ(answer({cp}), (std::vector<unsigned int>{cp - 0xFEE0})) << std::hex << cp;
    EXPECT_FALSE(has_answer({0xFF00}));
    EXPECT_FALSE(has_answer({0xFF5F}));
}

TEST_F(Plugin, SpacesQuotesDashesEllipses) {
    struct Case {
        unsigned int cp;
        std::string ascii;
    };
    for (const Case &c : {Case{0x3000, " "}, Case{0x00A0, " "}, Case{0x2003, " "},
                          Case{0x2018, "'"}, Case{0x2019, "'"}, Case{0x201C, "\""},
                          Case{0x201D, "\""}, Case{0x2013, "-"}, Case{0x2014, "-"},
                          Case{0x2212, "-"}, Case{0x2026, "..."}, Case{0x22EF, "..."},
                          Case{0x3001, ","}, Case{0x3002, "."}, Case{0x2022, "*"}})
        EXPECT_EQ(answer({c.cp}), cps(c.ascii)) << std::hex << c.cp;
    // These answers lie outside ASCII, so they are compared as code points and not through cps().
    EXPECT_EQ(answer({0xFFE5}), (std::vector<unsigned int>{0xA5}));
    EXPECT_EQ(answer({0xFFE0}), (std::vector<unsigned int>{0xA2}));
}

TEST_F(Plugin, CompatibilityIdeographsGiveUnifiedOnes) {
    struct Case {
        unsigned int compat, unified;
    };
    for (const Case &c : {Case{0xF900, 0x8C48}, Case{0xF907, 0x9F9C}, Case{0xFA10, 0x585A},
                          Case{0xFA6D, 0x8218}, Case{0x2F800, 0x4E3D}, Case{0x2FA1D, 0x2A600}})
        EXPECT_EQ(answer({c.compat}), (std::vector<unsigned int>{c.unified})) << std::hex << c.compat;
    // These live in the compatibility block but are unified ideographs of
    // their own: nothing to offer.
    for (unsigned int cp : {0xFA0Eu, 0xFA0Fu, 0xFA11u, 0xFA13u, 0xFA14u, 0xFA1Fu, 0xFA21u, 0xFA23u,
                            0xFA24u, 0xFA27u, 0xFA28u, 0xFA29u})
        EXPECT_FALSE(has_answer({cp})) << std::hex << cp;
    // Every answer in the two blocks is one unified ideograph.
    unsigned int answered = 0;
    // Walks 0xF900 to 0xFAFF, then jumps to 0x2F800 and goes on to 0x2FA1F: 512 + 544 = 1056
    // places.
    for (unsigned int cp = 0xF900; cp <= 0x2FA1F; cp = cp == 0xFAFF ? 0x2F800 : cp + 1) {
        bool has = false;
        const auto a = answer({cp}, &has);
        if (!has) continue;
        ++answered;
        ASSERT_EQ(a.size(), 1u) << std::hex << cp;
        const unsigned int u = a[0];
        const bool unified = (u >= 0x3400 && u <= 0x4DBF) || (u >= 0x4E00 && u <= 0x9FFF) ||
                             (u >= 0x20000 && u <= 0x3134F);
        EXPECT_TRUE(unified) << std::hex << cp << " -> " << u;
    }
    // Without this count a plug-in that had lost entries would pass, because the loop skips places
    // with no answer. Of the 1056 places, 1002 must answer.
    EXPECT_EQ(answered, 1002u);
}

TEST_F(Plugin, NothingForOrdinaryCharacters) {
    for (unsigned int cp : {0x41u, 0xE9u, 0x4E00u, 0x20000u, 0xFFFDu, 0xFFFF0000u})
        EXPECT_FALSE(has_answer({cp})) << std::hex << cp;
}

TEST_F(Plugin, SequencesAnsweredWholeOrNotAtAll) {
    EXPECT_EQ(answer({0xFF21, 0x3000, 0xFF22}), cps("A B"));
    // U+00E9 has no answer, so the one for U+FF21 is given up with it.
    EXPECT_FALSE(has_answer({0xFF21, 0xE9}));
    // Eleven code points fit the engine's buffer; twelve do not.
    EXPECT_EQ(answer({0x2026, 0x2026, 0x2026, 0xFF21, 0xFF22}), cps(".........AB"));
    EXPECT_FALSE(has_answer({0x2026, 0x2026, 0x2026, 0xFF21, 0xFF22, 0xFF23}));
    // Three ellipses fill 9 of the 11 places; the fourth needs three and only two are left, so the
    // whole answer is withdrawn.
    EXPECT_FALSE(has_answer({0x2026, 0x2026, 0x2026, 0x2026}));
}

TEST_F(Plugin, RefusesMalformedRequests) {
    const unsigned int in[] = {0xFF21, 0xFF22};
    unsigned int out[ICV_TRANSLIT_MAX_CHARS];
    unsigned int len = 0;
    // Lengths are in bytes: 6 would be one and a half code points.
    EXPECT_EQ(fn_(out, &len, in, 6), 0) << "not whole code points";
    EXPECT_EQ(fn_(out, &len, in, 0), 0) << "nothing to transliterate";
    // The 4-byte request is well formed, so only the null pointer can be the reason for the
    // refusal.
    EXPECT_EQ(fn_(nullptr, &len, in, 4), 0);
    EXPECT_EQ(fn_(out, nullptr, in, 4), 0);
}

}  // namespace
