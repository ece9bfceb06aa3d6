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

struct Cycle {
    std::string output;
    int error = 0;  // of the conversion; -1 when the open failed
};

Cycle open_cycle(const char *to, const char *from, int flags, const std::string &input) {
    hkiconv_attr attr = HKICONV_ATTR_INIT;
    attr.module_dir = HKICONV_MODULE_DIR;
    attr.flags = flags;
    Cycle c;
    hkiconv_t cd = hkiconv_open_attr(to, from, &attr);
    EXPECT_NE(cd, HKICONV_INVALID) << hkiconv_last_error();
    if (cd == HKICONV_INVALID) {
        c.error = -1;
        return c;
    }
    std::string out(input.size() * 4 + 64, '\0');
    char *ip = const_cast<char *>(input.data());
    std::size_t il = input.size();
    char *op = out.data();
    std::size_t ol = out.size();
    errno = 0;
    if (hkiconv(cd, &ip, &il, &op, &ol) == static_cast<std::size_t>(-1)) c.error = errno;
    if (c.error == 0 && hkiconv(cd, nullptr, nullptr, &op, &ol) == static_cast<std::size_t>(-1))
        c.error = errno;
    out.resize(out.size() - ol);
    c.output = out;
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

// 香 (Big5 0xADBB), then characters BIG5-HKSCS has no code for: the fi
// ligature, a vulgar fraction and the trade mark sign, whose near forms the
// plug-in offers.
const std::string kText = "\xe9\xa6\x99 \xef\xac\x81\xc2\xbd\xe2\x84\xa2.";
const std::string kTransliterated = "\xad\xbb fi1/2TM.";

constexpr int kCycles = 300;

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
        {"open", open_cycle, "BIG5-HKSCS2008", "UTF-8", HKICONV_NONID_TRANSLIT, kText},
        {"open", open_cycle, "UTF-8", "BIG5-HKSCS2008", 0, "\xad\xbb HKSCS"},
        // A one-shot conversion never transliterates, but opens and closes
        // a handle all the same.
        {"one-shot", one_shot, "BIG5-HKSCS2008", "UTF-8", 0, "\xe9\xa6\x99 HKSCS"},
        {"one-shot", one_shot, "UTF-8", "BIG5-HKSCS2008", 0, "\xad\xbb HKSCS"},
    };
    for (const Case &k : cases) {
        const Cycle first = k.run(k.to, k.from, k.flags, k.input);
        ASSERT_EQ(first.error, 0) << k.what << " " << k.to << " from " << k.from;
        for (int i = 0; i < kCycles; ++i) {
            const Cycle c = k.run(k.to, k.from, k.flags, k.input);
            ASSERT_EQ(c.error, 0) << k.what << " " << k.to << " from " << k.from << ", cycle " << i;
            ASSERT_EQ(c.output, first.output) << k.what << " " << k.to << " from " << k.from << ", cycle " << i;
            // After the close: still there, never unloaded to be loaded again.
            ASSERT_TRUE(hktest::plugin_loaded()) << k.what << " " << k.to << " from " << k.from << ", cycle " << i;
        }
    }
    // Every open asked for it at its fixed path: the modules' own loads.
    EXPECT_GE(hktest::fixed_path_loads(), 4u * kCycles);
}

TEST(HostPluginHeld, TransliteratesAfterManyCycles) {
    for (int i = 0; i < kCycles; ++i) {
        const Cycle c = open_cycle("BIG5-HKSCS2008", "UTF-8", HKICONV_NONID_TRANSLIT, kText);
        ASSERT_EQ(c.error, 0) << "cycle " << i;
        ASSERT_EQ(hktest::hex(c.output), hktest::hex(kTransliterated)) << "cycle " << i;
        // Without the flag, the same module stops at the ligature.
        const Cycle strict = open_cycle("BIG5-HKSCS2008", "UTF-8", 0, kText);
        ASSERT_EQ(strict.error, EILSEQ) << "cycle " << i;
        ASSERT_EQ(hktest::hex(strict.output), hktest::hex("\xad\xbb ")) << "cycle " << i;
    }
}

}  // namespace
