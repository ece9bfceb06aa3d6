// The adapter keeps the modules loaded, with their handles pooled, across
// iconv_open/iconv_close cycles, and so the transliteration plug-in that
// each module handle loads at its open: a program that opens a descriptor
// per string (PHP's iconv(), a mail reader) must not load and unload the
// plug-in every time. The plug-in is present at its fixed path for this
// process (fixed_path_plugin.h).
#include <gtest/gtest.h>

#include <iconv.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "fixed_path_plugin.h"
#include "support/test_support.h"

namespace {

// The library reads GCONV_PATH once, at its first iconv_open: set it before
// any test runs.
const bool gconv_path_set = [] {
    setenv("GCONV_PATH", HKICONV_GCONV_DIR, 1);
    return true;
}();

struct Cycle {
    std::string output;
    int error = 0;  // of the conversion call; -1 when the open failed
};

// One open-convert-flush-close cycle, as such a program makes it.
Cycle cycle(const char *to, const char *from, const std::string &input) {
    Cycle c;
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        c.error = -1;
        return c;
    }
    std::string out(input.size() * 4 + 64, '\0');
    char *ip = const_cast<char *>(input.data());
    std::size_t il = input.size();
    char *op = out.data();
    std::size_t ol = out.size();
    errno = 0;
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<std::size_t>(-1)) c.error = errno;
    if (c.error == 0 && iconv(cd, nullptr, nullptr, &op, &ol) == static_cast<std::size_t>(-1)) c.error = errno;
    out.resize(out.size() - ol);
    c.output = out;
    EXPECT_EQ(iconv_close(cd), 0);
    return c;
}

// 香 (Big5 0xADBB), then characters BIG5-HKSCS has no code for: the fi
// ligature, a vulgar fraction and the trade mark sign, whose near forms the
// plug-in offers.
const std::string kText = "\xe9\xa6\x99 \xef\xac\x81\xc2\xbd\xe2\x84\xa2.";
const std::string kTransliterated = "\xad\xbb fi1/2TM.";

constexpr int kCycles = 300;

TEST(GconvPluginHeld, StaysLoadedBetweenCyclesInBothDirections) {
    struct Direction {
        const char *to;
        const char *from;
        std::string input;
    };
    const Direction directions[] = {
        {"BIG5-HKSCS2008//TRANSLIT", "UTF-8", kText},
        {"BIG5-HKSCS2008", "UTF-8", "\xe9\xa6\x99 HKSCS"},
        {"UTF-8", "BIG5-HKSCS2008", "\xad\xbb HKSCS"},
        {"UTF-16LE", "BIG5-HKSCS2008", "\xad\xbb HKSCS"},
    };
    for (const Direction &d : directions) {
        const Cycle first = cycle(d.to, d.from, d.input);
        ASSERT_EQ(first.error, 0) << d.to << " from " << d.from;
        for (int i = 0; i < kCycles; ++i) {
            const Cycle c = cycle(d.to, d.from, d.input);
            ASSERT_EQ(c.error, 0) << d.to << " from " << d.from << ", cycle " << i;
            ASSERT_EQ(c.output, first.output) << d.to << " from " << d.from << ", cycle " << i;
            // After the close: still there, never unloaded to be loaded again.
            ASSERT_TRUE(hktest::plugin_loaded()) << d.to << " from " << d.from << ", cycle " << i;
        }
    }
    // The modules did ask for the plug-in at its fixed path: it is their
    // load that stays.
    EXPECT_GE(hktest::fixed_path_loads(), 1u);
}

TEST(GconvPluginHeld, TransliteratesAfterManyCycles) {
    for (int i = 0; i < kCycles; ++i) {
        const Cycle c = cycle("BIG5-HKSCS2008//TRANSLIT", "UTF-8", kText);
        ASSERT_EQ(c.error, 0) << "cycle " << i;
        ASSERT_EQ(hktest::hex(c.output), hktest::hex(kTransliterated)) << "cycle " << i;
        // Strict descriptors between them, which share the module but not
        // its transliterating handles, stop at the ligature.
        const Cycle strict = cycle("BIG5-HKSCS2008", "UTF-8", kText);
        ASSERT_EQ(strict.error, EILSEQ) << "cycle " << i;
        ASSERT_EQ(hktest::hex(strict.output), hktest::hex("\xad\xbb ")) << "cycle " << i;
    }
}

}  // namespace
