// Faults at every allocation and in every state of the transliteration
// plug-in, through each way in: the module's open, the one-shot
// conversion, a pairing made by hand, and the host library's open. Each
// failure must give the documented result and keep nothing: no block, no
// plug-in load. (The ASan build runs this under LeakSanitizer as well.)
//
// The allocator and the loader are the link-time stand-ins of
// tests/lifecycle/interpose.h; the number of allocations of each entry is
// counted first, then each one in turn is made to fail.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hkiconv/hkiconv.h"
#include "hkiconv/icv_module.h"
#include "lifecycle/interpose.h"
#include "support/test_support.h"

namespace {

namespace ip = hktest::interpose;
using ip::Alloc;
using ip::Plugin;

const Plugin kPlugins[] = {Plugin::missing, Plugin::absent, Plugin::without_symbol, Plugin::with_symbol};

const char *plugin_name(Plugin p) {
    switch (p) {
        case Plugin::missing: return "missing";
        case Plugin::absent: return "absent";
        case Plugin::without_symbol: return "without_symbol";
        case Plugin::with_symbol: return "with_symbol";
        case Plugin::real: return "real";
    }
    return "?";
}

// Allocations one successful run of an entry makes.
unsigned count_allocations(Plugin plugin, const std::function<void()> &run) {
    ip::Scope scope;
    ip::set_plugin(plugin);
    run();
    EXPECT_EQ(ip::live_blocks(), 0u) << "a successful run kept blocks";
    EXPECT_EQ(ip::plugin_loads_open(), 0u) << "a successful run kept the plug-in loaded";
    return ip::allocations(Alloc::any);
}

// The module's open, with and without flags: each allocation failing in
// turn gives -1 with ENOMEM, and everything taken before it is given back,
// whatever the plug-in's state. A later open works again.
TEST(FaultInjection, EveryAllocationOfTheModuleOpen) {
    for (Plugin plugin : kPlugins)
        for (bool with_flags : {false, true}) {
            const auto open = [with_flags] {
                return with_flags ? _icv_open_attr(BEHAV_ILLEGAL_HEX, nullptr) : _icv_open();
            };
            const unsigned n = count_allocations(plugin, [&] { _icv_close(open()); });
            ASSERT_GE(n, 2u) << "the state and the UTF-8 scratch";
            for (unsigned k = 1; k <= n; ++k) {
                SCOPED_TRACE(std::string("plug-in ") + plugin_name(plugin) + ", allocation " +
                             std::to_string(k) + (with_flags ? ", with flags" : ""));
                ip::Scope scope;
                ip::set_plugin(plugin);
                ip::fail_allocation(Alloc::any, k);
                errno = 0;
                void *h = open();
                const int err = errno;
                EXPECT_EQ(h, ICV_NO_HANDLE);
                EXPECT_EQ(err, ENOMEM);
                EXPECT_EQ(ip::failed_allocations(), 1u);
                EXPECT_EQ(ip::live_blocks(), 0u) << ip::live_bytes() << " bytes kept";
                EXPECT_EQ(ip::plugin_loads_open(), 0u);
                EXPECT_EQ(ip::plugin_bad_closes(), 0u);
                if (h != ICV_NO_HANDLE) _icv_close(h);

                void *again = open();
                ASSERT_NE(again, ICV_NO_HANDLE) << "an open after a failed one must work";
                EXPECT_EQ(hktest::convert_once(_icv_iconv, again, "\xA4\x40").output, "\xE4\xB8\x80");
                _icv_close(again);
                EXPECT_EQ(ip::live_blocks(), 0u);
            }
        }
}

// The one-shot conversion opens a conversion of its own: when that fails
// it returns -1 with ENOMEM, writes nothing and leaves both lengths as
// they were.
TEST(FaultInjection, EveryAllocationOfTheOneShotConversion) {
    const std::string text = "A\xA4\x40\x88\x62";
    for (Plugin plugin : kPlugins) {
        const unsigned n = count_allocations(plugin, [&] {
            char out[32];
            unsigned int inleft = static_cast<unsigned int>(text.size()), outleft = sizeof out;
            EXPECT_EQ(_icv_iconvstr(text.data(), &inleft, out, &outleft, 0), 0u);
        });
        ASSERT_GE(n, 2u);
        for (unsigned k = 1; k <= n; ++k) {
            SCOPED_TRACE(std::string("plug-in ") + plugin_name(plugin) + ", allocation " +
                         std::to_string(k));
            ip::Scope scope;
            ip::set_plugin(plugin);
            ip::fail_allocation(Alloc::any, k);
            char out[32];
            std::memset(out, 0x5A, sizeof out);
            unsigned int inleft = static_cast<unsigned int>(text.size());
            unsigned int outleft = sizeof out;
            errno = 0;
            const unsigned int r = _icv_iconvstr(text.data(), &inleft, out, &outleft, 3);
            const int err = errno;
            EXPECT_EQ(r, ICV_ERROR);
            EXPECT_EQ(err, ENOMEM);
            EXPECT_EQ(inleft, text.size());
            EXPECT_EQ(outleft, sizeof out);
            EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, '\x5A'));
            EXPECT_EQ(ip::live_blocks(), 0u) << ip::live_bytes() << " bytes kept";
            EXPECT_EQ(ip::plugin_loads_open(), 0u);
        }
    }
}

// A target that cannot write the ideographic space U+3000 (BIG5 A1 40), so
// that non-identical handling and the plug-in are reached.
int no_ideographic_space(unsigned int *inc, const unsigned int *ucs4, int ucs4_len) {
    if (ucs4[0] == 0x3000) return 0;
    return utf8_desc.ucs4_to_inc(inc, ucs4, ucs4_len);
}

const encoding_desc kNarrowUtf8 = [] {
    encoding_desc d = utf8_desc;
    d.ucs4_to_inc = no_ideographic_space;
    return d;
}();

// Plug-in answers for the stand-in: none at all, lengths that are no whole
// code point, an answer longer than the room the engine gives, and a good
// answer ("_").
int refuse(unsigned int *, unsigned int *, const unsigned int *, unsigned int) { return 0; }
int odd_length(unsigned int *out, unsigned int *out_len, const unsigned int *, unsigned int) {
    out[0] = '_';
    *out_len = 3;
    return 1;
}
int too_long(unsigned int *out, unsigned int *out_len, const unsigned int *, unsigned int) {
    for (unsigned i = 0; i < ICV_TRANSLIT_MAX_CHARS; ++i) out[i] = '_';
    *out_len = (ICV_TRANSLIT_MAX_CHARS + 1) * sizeof(unsigned int);
    return 1;
}
int underscore(unsigned int *out, unsigned int *out_len, const unsigned int *, unsigned int) {
    out[0] = '_';
    *out_len = sizeof(unsigned int);
    return 1;
}

struct PluginCase {
    const char *name;
    Plugin plugin;
    icv_translit_fn fn;
    const char *expected;  // output for "x" U+3000 "y" with transliteration asked for
};

const PluginCase kPluginCases[] = {
    {"Absent", Plugin::absent, nullptr, "x\xEF\xBF\xBDy"},
    {"WithoutSymbol", Plugin::without_symbol, nullptr, "x\xEF\xBF\xBDy"},
    {"RefusesEveryAnswer", Plugin::with_symbol, refuse, "x\xEF\xBF\xBDy"},
    {"AnswerOfOddLength", Plugin::with_symbol, odd_length, "x\xEF\xBF\xBDy"},
    {"AnswerTooLong", Plugin::with_symbol, too_long, "x\xEF\xBF\xBDy"},
    {"Answers", Plugin::with_symbol, underscore, "x_y"},
};

class PluginFaults : public ::testing::TestWithParam<PluginCase> {};

// A pairing made by hand through the engine's own open and close: every
// allocation failing in turn makes _generic_iconv_open report 0, and
// _generic_iconv_close then gives everything back; with the plug-in in
// each state, a character without a target form comes out as the
// plug-in's answer when there is a usable one, else as the replacement.
TEST_P(PluginFaults, HandMadePairing) {
    const PluginCase &c = GetParam();
    const auto open = [](int flags) {
        auto *st = static_cast<conv_state *>(std::calloc(1, sizeof(conv_state)));
        st->from_enc = &big5hk2008_desc;
        st->to_enc = &kNarrowUtf8;
        st->behavior = flags;
        return st;
    };
    unsigned n;
    {
        ip::Scope scope;
        ip::set_plugin(c.plugin, c.fn);
        conv_state *st = open(BEHAV_NONID_TRANSLIT);
        ASSERT_EQ(_generic_iconv_open(st), 1);
        n = ip::allocations(Alloc::any);
        const auto convert = [](void *h, const char **in, unsigned int *inleft, char **out,
                                unsigned int *outleft) {
            return _generic_iconv(static_cast<conv_state *>(h), in, inleft, out, outleft);
        };
        EXPECT_EQ(hktest::convert_once(convert, st, "x\xA1\x40y").output, c.expected);
        st->behavior = 0;  // without transliteration the plug-in is not asked
        const unsigned before = ip::fake_transliterate_calls();
        EXPECT_EQ(hktest::convert_once(convert, st, "x\xA1\x40y").output, "x\xEF\xBF\xBDy");
        EXPECT_EQ(ip::fake_transliterate_calls(), before);
        EXPECT_EQ(ip::allocations(Alloc::any), n) << "converting allocated";
        _generic_iconv_close(st);
        std::free(st);
        EXPECT_EQ(ip::live_blocks(), 0u);
        EXPECT_EQ(ip::plugin_loads_open(), 0u);
    }
    // The state itself is the test's; the engine's open allocates the rest.
    for (unsigned k = 2; k <= n; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k));
        ip::Scope scope;
        ip::set_plugin(c.plugin, c.fn);
        conv_state *st = open(0);
        ip::fail_allocation(Alloc::any, k - 1);
        EXPECT_EQ(_generic_iconv_open(st), 0);
        EXPECT_EQ(ip::failed_allocations(), 1u);
        _generic_iconv_close(st);
        std::free(st);
        EXPECT_EQ(ip::live_blocks(), 0u) << ip::live_bytes() << " bytes kept";
        EXPECT_EQ(ip::plugin_loads_open(), 0u);
        EXPECT_EQ(ip::plugin_bad_closes(), 0u);
    }
}

// Through the module's own open: the plug-in's state never makes an open
// fail, and a call of this pairing never reaches it (every character has a
// UTF-8 form), whatever the behaviour flags ask for.
TEST_P(PluginFaults, ModuleOpenIsUnaffected) {
    const PluginCase &c = GetParam();
    ip::Scope scope;
    ip::set_plugin(c.plugin, c.fn);
    void *h = _icv_open_attr(BEHAV_NONID_TRANSLIT | BEHAV_ILLEGAL_SUBSTITUTE, nullptr);
    ASSERT_NE(h, ICV_NO_HANDLE);
    EXPECT_EQ(hktest::convert_once(_icv_iconv, h, "x\xA1\x40\x80y").output,
              "x\xE3\x80\x80\xEF\xBF\xBDy");
    EXPECT_EQ(ip::fake_transliterate_calls(), 0u);
    _icv_close(h);
    EXPECT_EQ(ip::live_blocks(), 0u);
    EXPECT_EQ(ip::plugin_loads_open(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Plugin, PluginFaults, ::testing::ValuesIn(kPluginCases),
                         [](const ::testing::TestParamInfo<PluginCase> &p) {
                             return std::string(p.param.name);
                         });

// The host library (its sources are linked into this binary, so its own
// allocations go through the stand-in; the module it loads allocates
// inside the module file, out of reach here): each allocation of an open
// failing in turn gives HKICONV_INVALID with ENOMEM and a message, keeps
// nothing, and a later open works. The first open of the process also
// registers the module, which then stays for later opens.
TEST(FaultInjection, EveryAllocationOfTheHostOpen) {
    hkiconv_attr attr = HKICONV_ATTR_INIT;
    attr.module_dir = HKICONV_MODULE_DIR;
    const auto open = [&attr] { return hkiconv_open_attr("UTF-8", "BIG5-HKSCS2008", &attr); };
    const auto fails_cleanly = [&open](unsigned k, unsigned kept) {
        ip::Scope scope;
        ip::fail_allocation(Alloc::any, k);
        errno = 0;
        hkiconv_t cd = open();
        const int err = errno;
        if (ip::failed_allocations() == 0) {  // the open makes fewer allocations
            EXPECT_NE(cd, HKICONV_INVALID) << hkiconv_last_error();
            if (cd != HKICONV_INVALID) hkiconv_close(cd);
            return false;
        }
        EXPECT_EQ(cd, HKICONV_INVALID);
        EXPECT_EQ(err, ENOMEM);
        EXPECT_NE(std::string(hkiconv_last_error()), "");
        EXPECT_EQ(ip::live_blocks(), kept) << ip::live_bytes() << " bytes kept";
        if (cd != HKICONV_INVALID) hkiconv_close(cd);
        return true;
    };
    // No module registered yet: the registry entry is the first allocation.
    EXPECT_TRUE(fails_cleanly(1, 0)) << "the first open allocates";
    {
        ip::Scope scope;
        hkiconv_t cd = open();
        ASSERT_NE(cd, HKICONV_INVALID) << hkiconv_last_error();
        EXPECT_EQ(hkiconv_close(cd), 0);
        EXPECT_EQ(ip::live_blocks(), 1u) << "the registered module";
    }
    unsigned k = 1;
    while (fails_cleanly(k, 0)) ++k;
    EXPECT_GE(k, 2u) << "a later open allocates its handle";
}

}  // namespace
