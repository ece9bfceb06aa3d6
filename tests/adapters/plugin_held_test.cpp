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
#include "support/gconv_support.h"

namespace {

using hktest::Cycle;
using hktest::kPluginText;

// One open-convert-flush-close cycle, as such a program makes it.
Cycle cycle(const char *to, const char *from, const std::string &input) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return Cycle{"", -1};
    const Cycle c = hktest::convert_then_flush(
        [cd](char **ip, std::size_t *il, char **op, std::size_t *ol) { return iconv(cd, ip, il, op, ol); }, input);
    EXPECT_EQ(iconv_close(cd), 0);
    return c;
}

TEST(GconvPluginHeld, StaysLoadedBetweenCyclesInBothDirections) {
    struct Direction {
        const char *to;
        const char *from;
        std::string input;
    };
    const Direction directions[] = {
        {"BIG5-HKSCS2008//TRANSLIT", "UTF-8", kPluginText},
        {"BIG5-HKSCS2008", "UTF-8", "\xe9\xa6\x99 HKSCS"},
        {"UTF-8", "BIG5-HKSCS2008", "\xad\xbb HKSCS"},
        {"UTF-16LE", "BIG5-HKSCS2008", "\xad\xbb HKSCS"},
    };
    for (const Direction &d : directions) {
        ASSERT_NO_FATAL_FAILURE(hktest::expect_plugin_held(std::string(d.to) + " from " + d.from,
                                                           [&] { return cycle(d.to, d.from, d.input); }));
    }
    // The modules did ask for the plug-in at its fixed path: it is their
    // load that stays.
    EXPECT_GE(hktest::fixed_path_loads(), 1u);
}

TEST(GconvPluginHeld, TransliteratesAfterManyCycles) {
    // Strict descriptors between them, which share the module but not its
    // transliterating handles, stop at the ligature.
    hktest::expect_transliterates_every_cycle(
        [] { return cycle("BIG5-HKSCS2008//TRANSLIT", "UTF-8", kPluginText); },
        [] { return cycle("BIG5-HKSCS2008", "UTF-8", kPluginText); });
}

}  // namespace
