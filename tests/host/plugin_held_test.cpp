// libhkiconv keeps the transliteration plug-in loaded across open/close
// cycles: the module loads it at every open and releases it at every close,
// and a host that opens a conversion per string (the Python codec, the
// command's pieces, a one-shot call) must not load and unload the file each
// time. The plug-in is present at its fixed path for this process
// (tests/adapters/fixed_path_plugin.h).
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "adapters/fixed_path_plugin.h"
#include "hkiconv/hkiconv.h"
#include "support/test_support.h"

namespace {

using hktest::Cycle;
using hktest::kPluginText;

Cycle open_cycle(const char *to, const char *from, int flags, const std::string &input) {
    hkiconv_attr attr = HKICONV_ATTR_INIT;
    attr.module_dir = HKICONV_MODULE_DIR;
    attr.flags = flags;
    hkiconv_t cd = hkiconv_open_attr(to, from, &attr);
    EXPECT_NE(cd, HKICONV_INVALID) << hkiconv_last_error();
    if (cd == HKICONV_INVALID) return Cycle{"", -1};
    const Cycle c = hktest::convert_then_flush(
        [cd](char **ip, std::size_t *il, char **op, std::size_t *ol) { return hkiconv(cd, ip, il, op, ol); }, input);
    EXPECT_EQ(hkiconv_close(cd), 0);
    return c;
}

Cycle one_shot(const char *to, const char *from, int flags, const std::string &input) {
    hkiconv_attr attr = HKICONV_ATTR_INIT;
    attr.module_dir = HKICONV_MODULE_DIR;
    attr.flags = flags;
    Cycle c;
    std::string out(input.size() * 4 + 64, '\0');
    std::size_t il = input.size();
    std::size_t ol = out.size();
    errno = 0;
    if (hkiconv_str_attr(to, from, input.data(), &il, out.data(), &ol, &attr) == static_cast<std::size_t>(-1))
        c.error = errno;
    out.resize(out.size() - ol);
    c.output = out;
    return c;
}

TEST(HostPluginHeld, StaysLoadedBetweenCyclesInBothDirections) {
    struct Case {
        const char *what;
        Cycle (*run)(const char *, const char *, int, const std::string &);
        const char *to;
        const char *from;
        int flags;
        std::string input;
    };
    const Case cases[] = {
        {"open", open_cycle, "BIG5-HKSCS2008", "UTF-8", HKICONV_NONID_TRANSLIT, kPluginText},
        {"open", open_cycle, "UTF-8", "BIG5-HKSCS2008", 0, "\xad\xbb HKSCS"},
        // A one-shot conversion never transliterates, but opens and closes
        // a handle all the same.
        {"one-shot", one_shot, "BIG5-HKSCS2008", "UTF-8", 0, "\xe9\xa6\x99 HKSCS"},
        {"one-shot", one_shot, "UTF-8", "BIG5-HKSCS2008", 0, "\xad\xbb HKSCS"},
    };
    for (const Case &k : cases) {
        ASSERT_NO_FATAL_FAILURE(
            hktest::expect_plugin_held(std::string(k.what) + " " + k.to + " from " + k.from,
                                       [&] { return k.run(k.to, k.from, k.flags, k.input); }));
    }
    // Every open asked for it at its fixed path: the modules' own loads.
    EXPECT_GE(hktest::fixed_path_loads(), 4u * hktest::kPluginCycles);
}

TEST(HostPluginHeld, TransliteratesAfterManyCycles) {
    // Without the flag, the same module stops at the ligature.
    hktest::expect_transliterates_every_cycle(
        [] { return open_cycle("BIG5-HKSCS2008", "UTF-8", HKICONV_NONID_TRANSLIT, kPluginText); },
        [] { return open_cycle("BIG5-HKSCS2008", "UTF-8", 0, kPluginText); });
}

}  // namespace
