// The BIG5-HKSCS-2008 mapping as the shipped module applies it. Every cell of
// the double-byte code space is converted through the dlopen()ed module and
// compared with the data file read independently of the generated table;
// the table itself is checked against figures that do not come from the
// data file (the empty cells, the rows fixed by value, the zone counts).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "hkiconv/icv_module.h"
#include "module_access.h"
#include "support/test_support.h"

namespace {

constexpr unsigned kPairs = 18470;

bool is_trail(unsigned b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0xA1 && b <= 0xFE); }

// The composed characters: their code and the two code points written.
struct Composed {
    std::uint32_t code;
    std::uint32_t base, mark;
    std::uint32_t private_use;  // the value of their row in the table
};
const Composed kComposed[] = {
    {0x8862, 0x00CA, 0x0304, 0xF325},
    {0x8864, 0x00CA, 0x030C, 0xF327},
    {0x88A3, 0x00EA, 0x0304, 0xF344},
    {0x88A5, 0x00EA, 0x030C, 0xF346},
};
const Composed *composed(std::uint32_t code) {
    for (const Composed &c : kComposed)
        if (c.code == code) return &c;
    return nullptr;
}

const std::uint32_t kReplacementCodes[] = {0xA15A, 0xA1C3, 0xA1C5, 0xA1FE, 0xA240, 0xA2CC, 0xA2CE};

// Cells of leads 0x87..0xFE that hold no character, lead by lead, as ranges
// of trail bytes. Written down from the published layout, not from the
// data file, so that the two are checked against each other.
struct EmptyRange {
    unsigned lead, first, last;
};
const EmptyRange kEmptyCells[] = {
    {0x87, 0x66, 0x66}, {0x87, 0xE0, 0xFE},
    {0x88, 0xAB, 0xFE},
    {0x89, 0x42, 0x42}, {0x89, 0x44, 0x45}, {0x89, 0x4A, 0x4B}, {0x89, 0xA7, 0xAA}, {0x89, 0xAF, 0xAF},
    {0x89, 0xB3, 0xB4}, {0x89, 0xC0, 0xC0}, {0x89, 0xC4, 0xC4},
    {0x8A, 0x42, 0x42}, {0x8A, 0x63, 0x63}, {0x8A, 0x75, 0x75}, {0x8A, 0xAB, 0xAB}, {0x8A, 0xB1, 0xB1},
    {0x8A, 0xBA, 0xBA}, {0x8A, 0xC8, 0xC8}, {0x8A, 0xCD, 0xCD}, {0x8A, 0xDD, 0xDE}, {0x8A, 0xF5, 0xF5},
    {0x8B, 0x54, 0x54}, {0x8B, 0xDD, 0xDD}, {0x8B, 0xFE, 0xFE},
    {0x8C, 0xA6, 0xA6}, {0x8C, 0xC6, 0xC8}, {0x8C, 0xCD, 0xCD}, {0x8C, 0xE5, 0xE5},
    {0x8D, 0x41, 0x41},
    {0x8E, 0x69, 0x69}, {0x8E, 0x6F, 0x6F}, {0x8E, 0x7E, 0x7E}, {0x8E, 0xAB, 0xAB}, {0x8E, 0xB4, 0xB4},
    {0x8E, 0xCD, 0xCD}, {0x8E, 0xD0, 0xD0},
    {0x8F, 0x57, 0x57}, {0x8F, 0x69, 0x69}, {0x8F, 0x6E, 0x6E}, {0x8F, 0xCB, 0xCC}, {0x8F, 0xFE, 0xFE},
    {0x90, 0x6D, 0x6D}, {0x90, 0x7A, 0x7A}, {0x90, 0xDC, 0xDC}, {0x90, 0xF1, 0xF1},
    {0x91, 0xBF, 0xBF},
    {0x92, 0x44, 0x44}, {0x92, 0xAF, 0xB2}, {0x92, 0xC8, 0xC8}, {0x92, 0xD1, 0xD1},
    {0x94, 0x47, 0x47}, {0x94, 0xCA, 0xCA},
    {0x95, 0xD9, 0xD9},
    {0x96, 0x44, 0x44}, {0x96, 0xED, 0xED}, {0x96, 0xFC, 0xFC},
    {0x9B, 0x61, 0x61}, {0x9B, 0x76, 0x76}, {0x9B, 0x78, 0x78}, {0x9B, 0x7B, 0x7B}, {0x9B, 0xC6, 0xC6},
    {0x9B, 0xDE, 0xDE}, {0x9B, 0xEC, 0xEC}, {0x9B, 0xF6, 0xF6},
    {0x9C, 0x42, 0x42}, {0x9C, 0x53, 0x53}, {0x9C, 0x62, 0x62}, {0x9C, 0x68, 0x68}, {0x9C, 0x6B, 0x6B},
    {0x9C, 0x77, 0x77}, {0x9C, 0xBC, 0xBD}, {0x9C, 0xD0, 0xD0},
    {0x9D, 0x57, 0x57}, {0x9D, 0x5A, 0x5A}, {0x9D, 0xC4, 0xC4},
    {0x9E, 0xA9, 0xA9}, {0x9E, 0xAC, 0xAC}, {0x9E, 0xC4, 0xC4}, {0x9E, 0xEF, 0xEF}, {0x9E, 0xF4, 0xF4},
    {0x9E, 0xFD, 0xFD},
    {0x9F, 0x4E, 0x4E}, {0x9F, 0x60, 0x60}, {0x9F, 0x66, 0x66}, {0x9F, 0xAD, 0xAD}, {0x9F, 0xB1, 0xB1},
    {0x9F, 0xC0, 0xC0}, {0x9F, 0xC8, 0xC8}, {0x9F, 0xCB, 0xCB}, {0x9F, 0xD8, 0xD8}, {0x9F, 0xDA, 0xDA},
    {0x9F, 0xE6, 0xE6}, {0x9F, 0xEA, 0xEA}, {0x9F, 0xEF, 0xEF},
    {0xA0, 0x54, 0x54}, {0xA0, 0x57, 0x57}, {0xA0, 0x5A, 0x5A}, {0xA0, 0x62, 0x63}, {0xA0, 0x72, 0x72},
    {0xA0, 0x77, 0x77}, {0xA0, 0xA5, 0xA5}, {0xA0, 0xAD, 0xAD}, {0xA0, 0xAF, 0xAF}, {0xA0, 0xD3, 0xD3},
    {0xA0, 0xD5, 0xD5}, {0xA0, 0xDF, 0xDF}, {0xA0, 0xE1, 0xE1}, {0xA0, 0xE4, 0xE4},
    {0xA3, 0xC0, 0xFE},
    {0xC6, 0xCF, 0xCF}, {0xC6, 0xD3, 0xD3}, {0xC6, 0xD5, 0xD5}, {0xC6, 0xD7, 0xD7}, {0xC6, 0xDE, 0xDF},
    {0xC8, 0xA5, 0xCC}, {0xC8, 0xF2, 0xF4},
    {0xFA, 0x5F, 0x5F}, {0xFA, 0x66, 0x66}, {0xFA, 0xBD, 0xBD}, {0xFA, 0xC5, 0xC5}, {0xFA, 0xD5, 0xD5},
    {0xFB, 0x48, 0x48}, {0xFB, 0xB8, 0xB8}, {0xFB, 0xF3, 0xF3}, {0xFB, 0xF9, 0xF9},
    {0xFC, 0x4F, 0x4F}, {0xFC, 0x6C, 0x6C}, {0xFC, 0xB9, 0xB9}, {0xFC, 0xE2, 0xE2}, {0xFC, 0xF1, 0xF1},
    {0xFD, 0xB7, 0xB8}, {0xFD, 0xBB, 0xBB}, {0xFD, 0xF1, 0xF1},
    {0xFE, 0x52, 0x52}, {0xFE, 0x6F, 0x6F}, {0xFE, 0xAA, 0xAA}, {0xFE, 0xDD, 0xDD},
};

// Number of empty cells per lead byte as the published layout counts them.
const std::map<unsigned, unsigned> kEmptyPerLead = {
    {0x87, 32}, {0x88, 84}, {0x89, 14}, {0x8A, 11}, {0x8B, 3}, {0x8C, 6}, {0x8D, 1}, {0x8E, 7},
    {0x8F, 6},  {0x90, 4},  {0x91, 1},  {0x92, 7},  {0x94, 2}, {0x95, 1}, {0x96, 3}, {0x9B, 8},
    {0x9C, 9},  {0x9D, 3},  {0x9E, 6},  {0x9F, 13}, {0xA0, 15}, {0xA3, 63}, {0xC6, 6}, {0xC8, 43},
    {0xFA, 5},  {0xFB, 4},  {0xFC, 5},  {0xFD, 4},  {0xFE, 4},
};

std::set<std::uint32_t> empty_cells() {
    std::set<std::uint32_t> cells;
    for (const EmptyRange &r : kEmptyCells)
        for (unsigned t = r.first; t <= r.last; ++t)
            if (is_trail(t)) cells.insert(r.lead << 8 | t);
    return cells;
}

// Rows whose values are fixed exactly, independently of any mapping source.
struct FixedRow {
    std::uint32_t code, value;
};
const FixedRow kFixedRows[] = {
    {0x8740, 0x43F0},  {0x8741, 0x4C32},  {0xFEFD, 0x2910D}, {0xFEFE, 0x79D4},
    {0xA15A, 0xFFFD},  {0xA1C3, 0xFFFD},  {0xA1C5, 0xFFFD},  {0xA1FE, 0xFFFD},
    {0xA240, 0xFFFD},  {0xA2CC, 0xFFFD},  {0xA2CE, 0xFFFD},  {0x8862, 0xF325},
    {0x8864, 0xF327},  {0x88A3, 0xF344},  {0x88A5, 0xF346},  {0xA145, 0x2022},
    {0xA14E, 0xFF64},  {0xA1C2, 0x203E},  {0xA1E3, 0x223C},  {0xA1F2, 0x2641},
    {0xA1F3, 0x2609},  {0xA241, 0xFF0F},  {0xA242, 0xFF3C},  {0xA244, 0x00A5},
    {0xA246, 0x00A2},  {0xA247, 0x00A3},  {0xF9FE, 0xFFED},  {0x87DC, 0x2ADFF},
    {0x8BF8, 0xF907},  {0xC94A, 0xFA0C},  {0xDDFC, 0xFA0D},  {0x8BC3, 0x2F878},
    {0x8EFD, 0x2F994}, {0x8FA8, 0x2F9B2}, {0x8FF0, 0x2F9D4}, {0x957A, 0x2F9BC},
    {0x9874, 0x2F825}, {0x9AC8, 0x2F83B}, {0x9C52, 0x2F8CD}, {0xA047, 0x2F840},
    {0xFC48, 0x2F894}, {0xFC77, 0x2F8A6},
    // The box-drawing characters that the base set has twice.
    {0xA2A4, 0x2550},  {0xF9F9, 0x2550},  {0xA2A5, 0x255E},  {0xF9E9, 0x255E},
    {0xA2A7, 0x2561},  {0xF9EB, 0x2561},  {0xA2A6, 0x256A},  {0xF9EA, 0x256A},
    {0xA27E, 0x256D},  {0xF9FA, 0x256D},  {0xA2A1, 0x256E},  {0xF9FB, 0x256E},
    {0xA2A3, 0x256F},  {0xF9FD, 0x256F},  {0xA2A2, 0x2570},  {0xF9FC, 0x2570},
};

class MappingTable : public ::testing::Test {
protected:
    static void SetUpTestSuite() { module_ = new hkengine::LoadedModule(HKICONV_MODULE_PATH); }
    static void TearDownTestSuite() {
        delete module_;
        module_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(module_->ok()) << module_->error(); }

    // The table as the module exports it.
    static std::vector<code_pair> exported_table() {
        return std::vector<code_pair>(module_->unicode_tab, module_->unicode_tab + kPairs);
    }

    static hkengine::LoadedModule *module_;
};
hkengine::LoadedModule *MappingTable::module_ = nullptr;

TEST_F(MappingTable, ExportedTableEqualsTheDataFile) {
    const auto &data = hktest::data_file_mapping();
    ASSERT_EQ(data.size(), kPairs) << "the data file does not hold 18,470 pairs";
    const std::vector<code_pair> table = exported_table();
    auto it = data.begin();
    for (unsigned i = 0; i < kPairs; ++i, ++it) {
        ASSERT_EQ(table[i].key, it->first) << "key of pair " << i;
        ASSERT_EQ(table[i].value, it->second) << "value of pair " << i << " (code 0x" << std::hex
                                              << it->first << ")";
    }
}

TEST_F(MappingTable, KeysStrictlyAscendingAndOnlyInLeads87ToFE) {
    const std::vector<code_pair> table = exported_table();
    for (unsigned i = 1; i < kPairs; ++i)
        ASSERT_LT(table[i - 1].key, table[i].key) << "pairs " << i - 1 << " and " << i;
    for (const code_pair &p : table) {
        EXPECT_GE(p.key >> 8, 0x87u) << std::hex << p.key;
        EXPECT_LE(p.key >> 8, 0xFEu) << std::hex << p.key;
        EXPECT_TRUE(is_trail(p.key & 0xFF)) << std::hex << p.key;
    }
}

// Every cell of leads 0x87..0xFE holds a pair, except exactly the listed ones.
TEST_F(MappingTable, EmptyCellsAreExactlyThePublishedOnes) {
    const std::set<std::uint32_t> empty = empty_cells();
    ASSERT_EQ(empty.size(), 370u);
    std::map<unsigned, unsigned> per_lead;
    for (std::uint32_t c : empty) ++per_lead[c >> 8];
    EXPECT_EQ(per_lead, kEmptyPerLead);

    std::set<std::uint32_t> keys;
    for (const code_pair &p : exported_table()) keys.insert(p.key);
    unsigned cells = 0;
    for (unsigned lead = 0x87; lead <= 0xFE; ++lead)
        for (unsigned trail = 0x40; trail <= 0xFE; ++trail) {
            if (!is_trail(trail)) continue;
            ++cells;
            const std::uint32_t code = lead << 8 | trail;
            EXPECT_NE(keys.count(code), empty.count(code))
                << std::hex << "cell 0x" << code << (empty.count(code) ? " should be empty" : " has no pair");
        }
    EXPECT_EQ(cells, 18840u);
}

TEST_F(MappingTable, RowsWithFixedValues) {
    const code_pair *table = module_->unicode_tab;
    const std::map<std::uint32_t, std::uint32_t> by_key = [&] {
        std::map<std::uint32_t, std::uint32_t> m;
        for (unsigned i = 0; i < kPairs; ++i) m[table[i].key] = table[i].value;
        return m;
    }();
    for (const FixedRow &row : kFixedRows) {
        const auto it = by_key.find(row.code);
        ASSERT_NE(it, by_key.end()) << std::hex << "no pair for 0x" << row.code;
        EXPECT_EQ(it->second, row.value) << std::hex << "value of 0x" << row.code;
    }
    EXPECT_EQ(table[0].key, 0x8740u);
    EXPECT_EQ(table[1].key, 0x8741u);
    EXPECT_EQ(table[kPairs - 2].key, 0xFEFDu);
    EXPECT_EQ(table[kPairs - 1].key, 0xFEFEu);
}

TEST_F(MappingTable, ZoneCounts) {
    struct Zone {
        std::uint32_t first, last;
        unsigned pairs, plane2;
    };
    const Zone zones[] = {
        {0x8740, 0xA0FE, 3846, 1422}, {0xA140, 0xA3BF, 408, 0},   {0xA440, 0xC67E, 5401, 0},
        {0xC6A1, 0xC8FE, 359, 3},     {0xC940, 0xF9D5, 7652, 0},  {0xF9D6, 0xFEFE, 804, 288},
    };
    unsigned counted = 0;
    for (const Zone &z : zones) {
        unsigned pairs = 0, plane2 = 0;
        for (const code_pair &p : exported_table()) {
            if (p.key < z.first || p.key > z.last) continue;
            ++pairs;
            if (p.value >> 16 == 2) ++plane2;
        }
        EXPECT_EQ(pairs, z.pairs) << std::hex << "zone 0x" << z.first << "-0x" << z.last;
        EXPECT_EQ(plane2, z.plane2) << std::hex << "plane-2 values in zone 0x" << z.first;
        counted += pairs;
    }
    EXPECT_EQ(counted, kPairs);
}

TEST_F(MappingTable, ValueRangesAndSharedValues) {
    unsigned bmp = 0, ext_b = 0, ext_c = 0, compat_supp = 0, other = 0;
    std::uint32_t lo = 0xFFFFFFFF, hi = 0;
    std::map<std::uint32_t, std::vector<std::uint32_t>> codes_of;
    for (const code_pair &p : exported_table()) {
        lo = std::min(lo, p.value);
        hi = std::max(hi, p.value);
        codes_of[p.value].push_back(p.key);
        if (p.value <= 0xFFFF) ++bmp;
        else if (p.value >= 0x20000 && p.value <= 0x2A6DF) ++ext_b;
        else if (p.value >= 0x2A700 && p.value <= 0x2B73F) ++ext_c;
        else if (p.value >= 0x2F800 && p.value <= 0x2FA1F) ++compat_supp;
        else ++other;
    }
    EXPECT_EQ(lo, 0xA2u);
    EXPECT_EQ(hi, 0x2F9D4u);
    EXPECT_EQ(bmp, 16757u);
    EXPECT_EQ(ext_b, 1701u);
    EXPECT_EQ(ext_c, 1u);
    EXPECT_EQ(compat_supp, 11u);
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(codes_of.size(), 18456u);

    // Only U+FFFD and the doubled box-drawing characters share a value.
    const std::vector<std::uint32_t> replacement(std::begin(kReplacementCodes), std::end(kReplacementCodes));
    EXPECT_EQ(codes_of[0xFFFD], replacement);
    unsigned shared = 0;
    for (const auto &[value, codes] : codes_of) {
        if (codes.size() < 2 || value == 0xFFFD) continue;
        ++shared;
        EXPECT_EQ(codes.size(), 2u) << std::hex << "U+" << value;
        EXPECT_GE(value, 0x2550u) << std::hex << "U+" << value << " shared by 0x" << codes[0];
        EXPECT_LE(value, 0x2570u) << std::hex << "U+" << value << " shared by 0x" << codes[0];
    }
    EXPECT_EQ(shared, 8u);
}

// Each cell followed by "A": a character is converted and exactly its two
// bytes are taken; a cell without a character stops the call before it
// with nothing written, or is replaced when substitution is asked for.
TEST_F(MappingTable, EveryCellConvertsThroughTheModule) {
    const auto &data = hktest::data_file_mapping();
    void *plain = module_->open();
    void *substituting = module_->open_attr(BEHAV_ILLEGAL_SUBSTITUTE, nullptr);
    ASSERT_NE(plain, ICV_NO_HANDLE);
    ASSERT_NE(substituting, ICV_NO_HANDLE);
    // The handle must come from the module's own code, not from the engine
    // objects that this binary also links.
    ASSERT_EQ(static_cast<conv_state *>(plain)->comp_tab, module_->comp_tab);

    unsigned mapped = 0, rejected = 0;
    for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
        for (unsigned trail = 0x40; trail <= 0xFE; ++trail) {
            if (!is_trail(trail)) continue;
            const std::uint32_t code = lead << 8 | trail;
            const std::string input{static_cast<char>(lead), static_cast<char>(trail), 'A'};

            std::string expected;
            const auto found = data.find(code);
            if (const Composed *c = composed(code)) {
                expected = hktest::utf8(c->base) + hktest::utf8(c->mark);
            } else if (found != data.end()) {
                expected = hktest::utf8(found->second);
            }
            const bool is_char = !expected.empty();
            EXPECT_EQ(is_char, found != data.end()) << std::hex << "0x" << code;

            const hktest::Outcome got = hkengine::convert_with_room(module_->iconv, plain, input, 16);
            if (is_char) {
                ++mapped;
                const hktest::Outcome want{expected + "A", 3, 0, 0};
                ASSERT_EQ(got, want) << std::hex << "cell 0x" << code;
            } else {
                ++rejected;
                const hktest::Outcome want{"", 0, ICV_ERROR, EILSEQ};
                ASSERT_EQ(got, want) << std::hex << "cell 0x" << code;
                const hktest::Outcome sub = hkengine::convert_with_room(module_->iconv, substituting, input, 16);
                const hktest::Outcome want_sub{"\xEF\xBF\xBD" "A", 3, 0, 0};
                ASSERT_EQ(sub, want_sub) << std::hex << "cell 0x" << code << " with substitution";
            }
        }
    }
    module_->close(plain);
    module_->close(substituting);
    EXPECT_EQ(mapped, kPairs);
    EXPECT_EQ(rejected, 370u + 6u * 157u);  // the empty cells and all of leads 0x81..0x86
}

// The same characters as one long text, so that they go through the
// module's handling of long runs as well and not only the character-by-
// character path that short inputs take.
TEST_F(MappingTable, AllCharactersInOneCall) {
    std::string text, expected;
    unsigned n = 0;
    for (const auto &[code, value] : hktest::data_file_mapping()) {
        text += static_cast<char>(code >> 8);
        text += static_cast<char>(code & 0xFF);
        if (const Composed *c = composed(code))
            expected += hktest::utf8(c->base) + hktest::utf8(c->mark);
        else
            expected += hktest::utf8(value);
        // ASCII runs of changing length between the characters.
        if (++n % 97 == 0) {
            const std::string run(n % 151, static_cast<char>('a' + n % 26));
            text += run;
            expected += run;
        }
    }
    void *h = module_->open();
    ASSERT_NE(h, ICV_NO_HANDLE);
    const hktest::Outcome got = hktest::convert_once(module_->iconv, h, text);
    module_->close(h);
    ASSERT_EQ(got.result, 0u) << "errno " << got.error << " after " << got.consumed << " bytes";
    ASSERT_EQ(got.consumed, text.size());
    ASSERT_EQ(got.output.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(got.output[i], expected[i]) << "first difference at output byte " << i;
}

// The composed characters come out as base letter plus combining mark, not
// as the private-use value of their table row; the replacement rows convert
// without any error.
TEST_F(MappingTable, ComposedAndReplacementRowsThroughTheModule) {
    void *h = module_->open();
    ASSERT_NE(h, ICV_NO_HANDLE);
    for (const Composed &c : kComposed) {
        const std::string in{static_cast<char>(c.code >> 8), static_cast<char>(c.code & 0xFF)};
        const hktest::Outcome got = hktest::convert_once(module_->iconv, h, in);
        EXPECT_EQ(got, (hktest::Outcome{hktest::utf8(c.base) + hktest::utf8(c.mark), 2, 0, 0}))
            << std::hex << "0x" << c.code;
        EXPECT_NE(got.output, hktest::utf8(c.private_use));
    }
    for (std::uint32_t code : kReplacementCodes) {
        const std::string in{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
        EXPECT_EQ(hktest::convert_once(module_->iconv, h, in), (hktest::Outcome{"\xEF\xBF\xBD", 2, 0, 0}))
            << std::hex << "0x" << code;
    }
    module_->close(h);
}

}  // namespace
