// The life of a handle: what open acquires (the state, the UTF-8 scratch,
// one load of the transliteration plug-in), that close gives all of it
// back, and that a failed open gives back what it had already taken. The
// loader and the allocator are the interposed stand-ins, so the plug-in's
// cases are played without touching the system's plug-in directory.
#include <dlfcn.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "hkiconv/icv_module.h"
#include "lifecycle/interpose.h"
#include "support/test_support.h"

namespace {

using namespace hktest::interpose;

// An errno value that nothing on these paths sets, to see whether a call
// leaves errno alone.
constexpr int kUntouchedErrno = EDOM;

struct PluginCase {
    const char *name;
    Plugin plugin;
    bool loads;       // dlopen hands out a handle
    bool has_symbol;  // dlsym finds "transliterate"
};

const PluginCase kPluginCases[] = {
    {"Absent", Plugin::absent, false, false},
    {"WithoutSymbol", Plugin::without_symbol, true, false},
    {"WithSymbol", Plugin::with_symbol, true, true},
};

class PluginLifecycle : public testing::TestWithParam<PluginCase> {};

TEST_P(PluginLifecycle, OpenLoadsThePluginAndCloseReleasesEverything) {
    const PluginCase &c = GetParam();
    Scope scope;
    set_plugin(c.plugin);

    void *h = _icv_open();
    ASSERT_NE(h, ICV_NO_HANDLE) << "the plug-in's absence or incompleteness is no error";
    ASSERT_NE(h, nullptr);
    auto *st = static_cast<conv_state *>(h);

    ASSERT_EQ(dlopen_calls(), 1u);
    EXPECT_STREQ(dlopen_call(0).path, kPluginPath);
    EXPECT_EQ(dlopen_call(0).mode, RTLD_LAZY) << "lazy binding and no other mode flag";
    EXPECT_EQ(st->translit_handle, dlopen_call(0).result);
    if (c.loads) {
        EXPECT_TRUE(is_open_plugin_load(st->translit_handle));
        ASSERT_EQ(dlsym_calls(), 1u);
        EXPECT_STREQ(last_dlsym_name(), kPluginSymbol);
        EXPECT_EQ(last_dlsym_handle(), st->translit_handle);
    } else {
        EXPECT_EQ(st->translit_handle, nullptr);
        EXPECT_EQ(dlsym_calls(), 0u) << "nothing to look up in a load that failed";
    }
    EXPECT_EQ(st->translit_fn, c.has_symbol ? &fake_transliterate : nullptr);

    // The rest of what open leaves in the state.
    EXPECT_EQ(st->from_enc, &big5hk2008_desc);
    EXPECT_EQ(st->to_enc, &utf8_desc);
    EXPECT_EQ(st->from_enc_udata, nullptr) << "BIG5-HKSCS has no scratch";
    EXPECT_NE(st->to_enc_udata, nullptr) << "UTF-8 has one";
    EXPECT_EQ(st->behavior, 0);
    EXPECT_EQ(st->comp_mode, 1);
    EXPECT_EQ(st->comp_tab, unicode_comp_hk_tab);
    EXPECT_EQ(st->comp_tab_len, 4u);
    EXPECT_EQ(live_blocks(), 2u) << "the state and the UTF-8 scratch";
    EXPECT_EQ(dlclose_calls(), 0u);

    errno = kUntouchedErrno;
    _icv_close(h);
    EXPECT_EQ(errno, kUntouchedErrno) << "closing a valid handle sets no errno";
    EXPECT_EQ(dlclose_calls(), c.loads ? 1u : 0u);
    EXPECT_EQ(plugin_loads_open(), 0u);
    EXPECT_EQ(plugin_bad_closes(), 0u);
    EXPECT_EQ(live_blocks(), 0u);
    EXPECT_EQ(frees(), 2u);
}

// Each open is a load of its own and each close releases only its own, in
// sequence and side by side.
TEST_P(PluginLifecycle, EveryHandleHoldsItsOwnLoad) {
    const PluginCase &c = GetParam();
    Scope scope;
    set_plugin(c.plugin);

    for (int round = 0; round < 2; ++round) {
        void *h = _icv_open();
        ASSERT_NE(h, ICV_NO_HANDLE);
        _icv_close(h);
    }
    EXPECT_EQ(dlopen_calls(), 2u);
    EXPECT_EQ(dlclose_calls(), c.loads ? 2u : 0u);
    EXPECT_EQ(plugin_loads_open(), 0u);

    void *a = _icv_open();
    void *b = _icv_open();
    ASSERT_NE(a, ICV_NO_HANDLE);
    ASSERT_NE(b, ICV_NO_HANDLE);
    void *load_a = static_cast<conv_state *>(a)->translit_handle;
    void *load_b = static_cast<conv_state *>(b)->translit_handle;
    EXPECT_EQ(plugin_loads_open(), c.loads ? 2u : 0u);
    if (c.loads) {
        EXPECT_NE(load_a, load_b);
    }
    _icv_close(a);
    if (c.loads) {
        EXPECT_FALSE(is_open_plugin_load(load_a));
        EXPECT_TRUE(is_open_plugin_load(load_b)) << "closing one handle released the other's load";
    }
    _icv_close(b);
    EXPECT_EQ(dlopen_calls(), 4u);
    EXPECT_EQ(dlclose_calls(), c.loads ? 4u : 0u);
    EXPECT_EQ(plugin_loads_open(), 0u);
    EXPECT_EQ(plugin_bad_closes(), 0u);
    EXPECT_EQ(live_blocks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Plugin, PluginLifecycle, testing::ValuesIn(kPluginCases),
                         [](const testing::TestParamInfo<PluginCase> &i) { return std::string(i.param.name); });

// With no file at the plug-in's path, open finds that out without a load,
// leaves errno alone, and the next open asks again: a plug-in installed in
// between is loaded by it.
TEST(PluginMissing, EveryOpenAsksAndOneAfterTheInstallLoads) {
    Scope scope;
    set_plugin(Plugin::missing);
    for (unsigned round = 1; round <= 2; ++round) {
        errno = kUntouchedErrno;
        void *h = _icv_open();
        EXPECT_EQ(errno, kUntouchedErrno) << "a missing plug-in is no error";
        ASSERT_NE(h, ICV_NO_HANDLE);
        EXPECT_EQ(static_cast<conv_state *>(h)->translit_handle, nullptr);
        EXPECT_EQ(static_cast<conv_state *>(h)->translit_fn, nullptr);
        _icv_close(h);
        EXPECT_EQ(plugin_access_calls(), round);
    }
    EXPECT_EQ(dlopen_calls(), 0u) << "no load of a file that is not there";
    EXPECT_EQ(dlclose_calls(), 0u);

    set_plugin(Plugin::with_symbol);
    void *h = _icv_open();
    ASSERT_NE(h, ICV_NO_HANDLE);
    EXPECT_EQ(plugin_access_calls(), 3u);
    ASSERT_EQ(dlopen_calls(), 1u);
    EXPECT_TRUE(is_open_plugin_load(static_cast<conv_state *>(h)->translit_handle));
    EXPECT_EQ(static_cast<conv_state *>(h)->translit_fn, &fake_transliterate);
    _icv_close(h);
    EXPECT_EQ(dlclose_calls(), 1u);
    EXPECT_EQ(live_blocks(), 0u);
}

// While a handle holds a load, the file is mapped and an open loads it
// again without asking whether it is there; once the last load is released
// the next open asks again.
TEST(PluginMissing, AHeldLoadSparesTheQuestion) {
    Scope scope;
    set_plugin(Plugin::with_symbol);
    void *a = _icv_open();
    ASSERT_NE(a, ICV_NO_HANDLE);
    EXPECT_EQ(plugin_access_calls(), 1u);
    void *b = _icv_open();
    ASSERT_NE(b, ICV_NO_HANDLE);
    EXPECT_EQ(plugin_access_calls(), 1u);
    EXPECT_EQ(dlopen_calls(), 2u);
    EXPECT_EQ(plugin_loads_open(), 2u);
    _icv_close(b);
    void *c = _icv_open();
    ASSERT_NE(c, ICV_NO_HANDLE);
    EXPECT_EQ(plugin_access_calls(), 1u) << "the first handle still holds its load";
    _icv_close(c);
    _icv_close(a);
    void *d = _icv_open();
    ASSERT_NE(d, ICV_NO_HANDLE);
    EXPECT_EQ(plugin_access_calls(), 2u);
    EXPECT_EQ(dlopen_calls(), 4u);
    _icv_close(d);
    EXPECT_EQ(plugin_loads_open(), 0u);
    EXPECT_EQ(plugin_bad_closes(), 0u);
    EXPECT_EQ(live_blocks(), 0u);
}

// A failed open: -1 with ENOMEM, and nothing it took is kept.
struct OomCase {
    const char *name;
    unsigned failing;  // which allocation of the open fails: 1 the state, 2 the scratch
    Plugin plugin;
    bool with_flags;  // through _icv_open_attr
    unsigned dlopens;
    unsigned dlcloses;
};

const OomCase kOomCases[] = {
    // No state, nothing else is tried.
    {"StatePluginPresent", 1, Plugin::with_symbol, false, 0, 0},
    {"StateWithFlags", 1, Plugin::with_symbol, true, 0, 0},
    // No scratch: the plug-in is still loaded during the attempt and must
    // be unloaded again; the state goes too.
    {"ScratchPluginWithSymbol", 2, Plugin::with_symbol, false, 1, 1},
    {"ScratchPluginWithoutSymbol", 2, Plugin::without_symbol, false, 1, 1},
    {"ScratchPluginAbsent", 2, Plugin::absent, false, 1, 0},
    {"ScratchWithFlags", 2, Plugin::with_symbol, true, 1, 1},
};

class OpenOutOfMemory : public testing::TestWithParam<OomCase> {};

TEST_P(OpenOutOfMemory, FailsWithEnomemAndKeepsNothing) {
    const OomCase &c = GetParam();
    Scope scope;
    set_plugin(c.plugin);
    fail_allocation(Alloc::any, c.failing);

    errno = 0;
    void *h = c.with_flags ? _icv_open_attr(BEHAV_ILLEGAL_SUBSTITUTE, nullptr) : _icv_open();
    const int err = errno;
    EXPECT_EQ(h, ICV_NO_HANDLE);
    EXPECT_EQ(err, ENOMEM) << "errno must still say why the open failed";
    EXPECT_EQ(failed_allocations(), 1u);
    EXPECT_EQ(dlopen_calls(), c.dlopens);
    EXPECT_EQ(dlclose_calls(), c.dlcloses);
    EXPECT_EQ(plugin_loads_open(), 0u);
    EXPECT_EQ(plugin_bad_closes(), 0u);
    EXPECT_EQ(live_blocks(), 0u) << live_bytes() << " bytes leaked";
    if (h != ICV_NO_HANDLE && h != nullptr) _icv_close(h);
}

INSTANTIATE_TEST_SUITE_P(Open, OpenOutOfMemory, testing::ValuesIn(kOomCases),
                         [](const testing::TestParamInfo<OomCase> &i) { return std::string(i.param.name); });

// Open takes exactly two blocks (a third armed failure never fires), and
// converting, however much and however chopped up, takes none.
TEST(HandleResources, OpenTakesTwoBlocksAndConvertingTakesNone) {
    Scope scope;
    set_plugin(Plugin::with_symbol);
    fail_allocation(Alloc::any, 3);

    void *h = _icv_open_attr(BEHAV_ILLEGAL_SUBSTITUTE, nullptr);
    ASSERT_NE(h, ICV_NO_HANDLE);
    EXPECT_EQ(allocations(Alloc::any), 2u);

    // An ideograph, two composed characters, plane 2, ASCII, NUL and an
    // illegal byte, repeated; converted in small pieces with little room.
    std::string text;
    for (int i = 0; i < 500; ++i) text += std::string("\xA4\x40\x88\x62\x88\xA3\x87\x45" "A\0\x80", 11);
    const char *in = text.data();
    unsigned inleft = static_cast<unsigned>(text.size());
    std::string out;
    for (int calls = 0; inleft > 0 && calls < 100000; ++calls) {
        char buf[7];
        char *op = buf;
        unsigned left = sizeof buf;
        const unsigned piece = inleft < 5 ? inleft : 5;
        unsigned piece_left = piece;
        const unsigned r = _icv_iconv(h, &in, &piece_left, &op, &left);
        inleft -= piece - piece_left;
        out.append(buf, static_cast<std::size_t>(op - buf));
        // EINVAL: the piece cut a character, which the next piece repeats
        if (r == ICV_ERROR) {
            ASSERT_TRUE(errno == E2BIG || errno == EINVAL) << "errno " << errno;
        }
    }
    ASSERT_EQ(inleft, 0u) << "the conversion stopped making progress";
    char tail[8];
    char *op = tail;
    unsigned left = sizeof tail;
    EXPECT_EQ(_icv_iconv(h, nullptr, nullptr, &op, &left), 0u);

    EXPECT_EQ(out.size(), 500u * (3 + 4 + 4 + 4 + 1 + 1 + 3));
    EXPECT_EQ(allocations(Alloc::any), 2u) << "conversion allocated";
    EXPECT_EQ(failed_allocations(), 0u);
    EXPECT_EQ(fake_transliterate_calls(), 0u) << "every character has a UTF-8 form";
    _icv_close(h);
    EXPECT_EQ(live_blocks(), 0u);
}

TEST(HandleResources, CloseOfNullHandleIsEbadfAndReleasesNothing) {
    Scope scope;
    set_plugin(Plugin::with_symbol);
    errno = 0;
    _icv_close(nullptr);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(dlclose_calls(), 0u);
    EXPECT_EQ(frees(), 0u);
}

}  // namespace
