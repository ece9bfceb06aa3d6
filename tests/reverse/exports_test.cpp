// The module's face towards the host: exactly the intended names, each of
// the right kind and size, listed in its version script, and the interface
// version read through dlsym() as a host reads it.
#include <elf.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "reverse/reverse_support.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HKICONV_GLOBALS_PADDED 1
#endif
#endif
#if !defined(HKICONV_GLOBALS_PADDED) && defined(__SANITIZE_ADDRESS__)
#define HKICONV_GLOBALS_PADDED 1
#endif
#ifndef HKICONV_GLOBALS_PADDED
#define HKICONV_GLOBALS_PADDED 0
#endif

namespace {

struct ExpectedExport {
    const char *name;
    unsigned char type;  // STT_FUNC or STT_OBJECT
    std::uint64_t size;  // bytes for data; 0 = not checked (functions)
};

// The one list of this module's interface; nothing else may be exported.
// The reverse table's size is that of the table the data file gives.
std::vector<ExpectedExport> expected_exports() {
    return {
        {"_lib_version", STT_OBJECT, sizeof(int)},
        {"_icv_open", STT_FUNC, 0},
        {"_icv_open_attr", STT_FUNC, 0},
        {"_icv_iconv", STT_FUNC, 0},
        {"_icv_close", STT_FUNC, 0},
        {"_icv_iconvctl", STT_FUNC, 0},
        {"_icv_iconvstr", STT_FUNC, 0},
        {"_generic_iconv_open", STT_FUNC, 0},
        {"_generic_iconv", STT_FUNC, 0},
        {"_generic_iconv_close", STT_FUNC, 0},
        {"unicode_comp_hk_tab", STT_OBJECT, 4 * sizeof(comp_entry)},
        {"big5hk2008_desc", STT_OBJECT, sizeof(encoding_desc)},
        {"hkscs2008_pinc_tab", STT_OBJECT, 4 * sizeof(code_pair)},
        {"pinc_hkscs2008_tab", STT_OBJECT, 4 * sizeof(code_pair)},
        {"big5hk2008_unicode_tab", STT_OBJECT, 18470 * sizeof(code_pair)},
        {"unicode_big5hk2008_tab", STT_OBJECT,
         revtest::expected_reverse().size() * sizeof(code_pair)},
        {"utf8_desc", STT_OBJECT, sizeof(encoding_desc)},
    };
}

TEST(ReverseModuleExports, ExactlyTheListedNamesWithTheirKindAndSize) {
    std::string error;
    const auto symbols = hkengine::read_dynamic_exports(HKICONV_REVERSE_MODULE_PATH, error);
    ASSERT_TRUE(error.empty()) << error;
    const auto expected = expected_exports();
    for (const ExpectedExport &e : expected) {
        const auto it = symbols.find(e.name);
        if (it == symbols.end()) {
            ADD_FAILURE() << "missing export " << e.name;
            continue;
        }
        EXPECT_EQ(it->second.type, e.type) << e.name << " has the wrong symbol type";
        if (e.size == 0) continue;
#if HKICONV_GLOBALS_PADDED
        EXPECT_GE(it->second.size, e.size) << e.name << " is too small";
        EXPECT_LE(it->second.size, e.size + std::max<std::uint64_t>(32, e.size / 4) + 32)
            << e.name << " is larger than its redzone explains";
#else
        EXPECT_EQ(it->second.size, e.size) << e.name << " has the wrong size";
#endif
    }
    for (const auto &entry : symbols) {
        const std::string &name = entry.first;
        const bool listed = std::any_of(expected.begin(), expected.end(),
                                        [&](const ExpectedExport &e) { return name == e.name; });
        EXPECT_TRUE(listed) << "unexpected export " << name;
    }
}

TEST(ReverseModuleExports, VersionScriptListsExactlyTheExports) {
    std::string error;
    const std::set<std::string> script = hkengine::read_version_script_globals(
        HKICONV_REVERSE_SOURCE_DIR "/exports.map", error);
    ASSERT_TRUE(error.empty()) << error;
    std::set<std::string> names;
    for (const ExpectedExport &e : expected_exports()) names.insert(e.name);
    EXPECT_EQ(script, names);
}

TEST(ReverseModuleExports, LoadsAndReadsVersionOne) {
    hkengine::LoadedModule &m = revtest::reverse_module();
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(*m.lib_version, 1);
    // Internal names, and the first module's wide-character functions,
    // stay hidden.
    EXPECT_EQ(m.symbol("generic_output_str"), nullptr);
    EXPECT_EQ(m.symbol("__mbtowc_dense_big5hk"), nullptr);
    EXPECT_EQ(m.symbol("pairing_iconv"), nullptr);
}

// What _icv_open sets up: the strict UTF-8 reader as the source, the
// BIG5-HKSCS writer as the target, composition on input with the module's
// four rows, no behaviour bit.
TEST(ReverseModuleOpen, StateIsTheModulesPairing) {
    hkengine::LoadedModule &m = revtest::reverse_module();
    ASSERT_TRUE(m.ok()) << m.error();
    void *h = m.open();
    ASSERT_NE(h, ICV_NO_HANDLE);
    const auto *st = static_cast<const conv_state *>(h);
    const auto *utf8 = static_cast<const encoding_desc *>(m.symbol("utf8_desc"));
    const auto *big5 = static_cast<const encoding_desc *>(m.symbol("big5hk2008_desc"));
    EXPECT_EQ(st->to_enc, big5);
    ASSERT_NE(st->from_enc, nullptr);
    EXPECT_NE(st->from_enc, utf8);  // its own reader ...
    EXPECT_NE(st->from_enc->read_char, utf8->read_char);
    EXPECT_EQ(st->from_enc->output_char, utf8->output_char);  // ... and UTF-8's other slots
    EXPECT_EQ(st->from_enc->inc_to_ucs4, utf8->inc_to_ucs4);
    EXPECT_EQ(st->from_enc->init_udata, utf8->init_udata);
    EXPECT_EQ(st->comp_mode, 0);
    EXPECT_EQ(st->comp_tab, m.comp_tab);
    EXPECT_EQ(st->comp_tab_len, 4u);
    EXPECT_EQ(st->behavior, 0);
    EXPECT_NE(st->from_enc_udata, nullptr);  // UTF-8's scratch
    EXPECT_EQ(st->to_enc_udata, nullptr);
    m.close(h);

    void *a = m.open_attr(0x4002, nullptr);
    ASSERT_NE(a, ICV_NO_HANDLE);
    EXPECT_EQ(static_cast<const conv_state *>(a)->behavior, 0x4002);
    m.close(a);
}

TEST(ReverseModuleOpen, CompositionTableHasTheFourRows) {
    const comp_entry *t = revtest::reverse_module().comp_tab;
    ASSERT_NE(t, nullptr);
    const struct {
        unsigned base, mark, pinc;
    } rows[] = {{0xEA, 0x304, 0xFFFF0000}, {0xEA, 0x30C, 0xFFFF0001}, {0xCA, 0x304, 0xFFFF0002},
                {0xCA, 0x30C, 0xFFFF0003}};
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_EQ(t[i].seq[0], rows[i].base) << i;
        EXPECT_EQ(t[i].seq[1], rows[i].mark) << i;
        EXPECT_EQ(t[i].seq[2], 0u) << i;
        EXPECT_EQ(t[i].seq[3], 0u) << i;
        EXPECT_EQ(t[i].seq_len, 2u) << i;
        EXPECT_EQ(t[i].pinc, rows[i].pinc) << i;
    }
}

}  // namespace
