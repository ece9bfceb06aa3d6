// The module's face towards the host: exactly the intended names are
// exported, each with the right kind and size, and the interface version
// reads 1 through dlopen()/dlsym() as a host would read it.
#include <elf.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "hkiconv/icv_module.h"
#include "module_access.h"

// Whether this build's sanitizer pads global objects, and with them the
// sizes in the symbol table.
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

using hkengine::DynamicSymbol;

enum class Presence { required, optional };

struct ExpectedExport {
    const char *name;
    unsigned char type;       // STT_FUNC or STT_OBJECT
    std::uint64_t size;       // bytes for data; 0 = not checked (functions)
    Presence presence;
};

// The one list of the module's interface. Optional names are allowed to be
// missing, so entry points that are still being built do not break the test
// before they land; anything not listed here must not be exported.
const ExpectedExport kExports[] = {
    {"_lib_version", STT_OBJECT, sizeof(int), Presence::required},
    {"_icv_open", STT_FUNC, 0, Presence::required},
    {"_icv_open_attr", STT_FUNC, 0, Presence::required},
    {"_icv_iconv", STT_FUNC, 0, Presence::required},
    {"_icv_close", STT_FUNC, 0, Presence::required},
    {"_generic_iconv_open", STT_FUNC, 0, Presence::required},
    {"_generic_iconv", STT_FUNC, 0, Presence::required},
    {"_generic_iconv_close", STT_FUNC, 0, Presence::required},
    {"unicode_comp_hk_tab", STT_OBJECT, 4 * sizeof(comp_entry), Presence::required},
    {"big5hk2008_desc", STT_OBJECT, sizeof(encoding_desc), Presence::required},
    {"hkscs2008_pinc_tab", STT_OBJECT, 4 * sizeof(code_pair), Presence::required},
    {"pinc_hkscs2008_tab", STT_OBJECT, 4 * sizeof(code_pair), Presence::required},
    {"big5hk2008_unicode_tab", STT_OBJECT, 18470 * sizeof(code_pair), Presence::required},
    {"unicode_big5hk2008_tab", STT_OBJECT, 1 * sizeof(code_pair), Presence::required},
    {"utf8_desc", STT_OBJECT, sizeof(encoding_desc), Presence::required},
    {"_icv_iconvctl", STT_FUNC, 0, Presence::required},
    {"_icv_iconvstr", STT_FUNC, 0, Presence::required},
    {"__mbtowc_dense_big5hk", STT_FUNC, 0, Presence::optional},
    {"__wctomb_dense_big5hk", STT_FUNC, 0, Presence::optional},
};

const ExpectedExport *find_expected(const std::string &name) {
    for (const ExpectedExport &e : kExports)
        if (name == e.name) return &e;
    return nullptr;
}

class ModuleExports : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        symbols_ = hkengine::read_dynamic_exports(HKICONV_MODULE_PATH, error);
        ASSERT_TRUE(error.empty()) << error;
        ASSERT_FALSE(symbols_.empty()) << "no defined dynamic symbols in " HKICONV_MODULE_PATH;
    }
    std::map<std::string, DynamicSymbol> symbols_;
};

TEST_F(ModuleExports, EveryRequiredNameIsDefined) {
    for (const ExpectedExport &e : kExports) {
        if (e.presence != Presence::required) continue;
        EXPECT_TRUE(symbols_.count(e.name)) << "missing export " << e.name;
    }
}

TEST_F(ModuleExports, NothingElseIsExported) {
    for (const auto &[name, sym] : symbols_)
        EXPECT_NE(find_expected(name), nullptr) << "unexpected export " << name;
}

TEST_F(ModuleExports, KindAndSizeOfEachExport) {
    for (const auto &[name, sym] : symbols_) {
        const ExpectedExport *e = find_expected(name);
        if (e == nullptr) continue;  // reported by NothingElseIsExported
        EXPECT_EQ(sym.type, e->type) << name << " has the wrong symbol type";
        if (e->size != 0) {
#if HKICONV_GLOBALS_PADDED
            // AddressSanitizer (clang's) puts a redzone after every global
            // inside the symbol: at least 32 bytes, about a quarter of the
            // object for large ones, rounded up to 32. The object itself
            // must still be all there, and no more than that padding added.
            EXPECT_GE(sym.size, e->size) << name << " is too small";
            EXPECT_LE(sym.size, e->size + std::max<std::uint64_t>(32, e->size / 4) + 32)
                << name << " is larger than its redzone explains";
#else
            EXPECT_EQ(sym.size, e->size) << name << " has the wrong size";
#endif
        }
    }
}

// The version script is where new exports are added; a name there that has
// no definition is silently dropped by the linker, and a name outside the
// list above would be an unplanned interface.
TEST_F(ModuleExports, VersionScriptMatchesTheModule) {
    std::string error;
    const std::set<std::string> script = hkengine::read_version_script_globals(
        HKICONV_SOURCE_DIR "/BIG5-HKSCS2008%UTF-8/exports.map", error);
    ASSERT_TRUE(error.empty()) << error;
    for (const ExpectedExport &e : kExports) {
        if (e.presence == Presence::required) {
            EXPECT_TRUE(script.count(e.name)) << e.name << " is not in exports.map";
        }
    }
    for (const std::string &name : script) {
        EXPECT_NE(find_expected(name), nullptr) << "exports.map lists unplanned name " << name;
        EXPECT_TRUE(symbols_.count(name)) << "exports.map lists " << name
                                          << " but the module does not define it";
    }
}

TEST(ModuleLoad, LibVersionReadsOneThroughDlsym) {
    hkengine::LoadedModule module(HKICONV_MODULE_PATH);
    ASSERT_TRUE(module.ok()) << module.error();
    EXPECT_EQ(*module.lib_version, 1);
    for (const ExpectedExport &e : kExports) {
        if (e.presence == Presence::required) {
            EXPECT_NE(module.symbol(e.name), nullptr) << "dlsym cannot find " << e.name;
        }
    }
    // Internal names stay hidden from the host.
    EXPECT_EQ(module.symbol("generic_output_str"), nullptr);
    EXPECT_EQ(module.symbol("_ZN7hkiconv18generic_output_strEP10conv_statePKjjPPhPj"), nullptr);
}

}  // namespace
