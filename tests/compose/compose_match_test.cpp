// Matching a candidate against a composition table: table order decides,
// rows shorter than the candidate are passed over.
#include <gtest/gtest.h>

#include <vector>

#include "generic_iconv/generic_iconv.h"

namespace {

using hkiconv::ComposeMatch;
using hkiconv::compose_match;

// Row 0 is a longer spelling of row 1's sequence; rows 2 and 3 share a
// start but differ in length and order.
const comp_entry kTable[] = {
    {{'a', 'b', 'c', 0}, 3, 0xFFFF0010},
    {{'a', 'b', 0, 0}, 2, 0xFFFF0011},
    {{'x', 0, 0, 0}, 1, 0xFFFF0012},
    {{'x', 'y', 0, 0}, 2, 0xFFFF0013},
    {{'p', 'q', 'r', 's'}, 4, 0xFFFF0014},
};

struct Case {
    std::vector<unsigned int> cand;
    ComposeMatch want;
    unsigned int row;  // checked unless the result is none
};

TEST(ComposeMatch, TableOrderDecides) {
    const Case cases[] = {
        {{'a'}, ComposeMatch::open, 0},
        // row 1 would be complete, but row 0 comes first and is open
        {{'a', 'b'}, ComposeMatch::open, 0},
        {{'a', 'b', 'c'}, ComposeMatch::complete, 0},
        {{'a', 'c'}, ComposeMatch::none, 0},
        {{'a', 'b', 'd'}, ComposeMatch::none, 0},
        // row 2 is complete and comes before the longer row 3
        {{'x'}, ComposeMatch::complete, 2},
        // row 2 is shorter than the candidate and passed over
        {{'x', 'y'}, ComposeMatch::complete, 3},
        {{'p', 'q', 'r'}, ComposeMatch::open, 4},
        {{'p', 'q', 'r', 's'}, ComposeMatch::complete, 4},
        {{'b'}, ComposeMatch::none, 0},
        {{0}, ComposeMatch::none, 0},
    };
    for (const Case &c : cases) {
        unsigned int row = 99;
        const ComposeMatch m = compose_match(c.cand.data(), static_cast<unsigned int>(c.cand.size()),
                                             kTable, 5, &row);
        EXPECT_EQ(m, c.want) << "candidate of " << c.cand.size() << " starting " << c.cand[0];
        if (c.want != ComposeMatch::none) {
            EXPECT_EQ(row, c.row) << c.cand.size();
        }
    }
}

TEST(ComposeMatch, OnlyTheGivenRowsAreSearched) {
    const unsigned int cand[] = {'x'};
    unsigned int row = 99;
    EXPECT_EQ(compose_match(cand, 1, kTable, 2, &row), ComposeMatch::none);
}

TEST(ComposeMatch, ModuleTable) {
    const struct {
        unsigned int base, mark, pinc;
    } rows[] = {{0xEA, 0x304, 0xFFFF0000}, {0xEA, 0x30C, 0xFFFF0001}, {0xCA, 0x304, 0xFFFF0002},
                {0xCA, 0x30C, 0xFFFF0003}};
    for (const auto &r : rows) {
        const unsigned int cand[] = {r.base, r.mark};
        unsigned int row = 99;
        ASSERT_EQ(compose_match(cand, 2, unicode_comp_hk_tab, 4, &row), ComposeMatch::complete);
        EXPECT_EQ(unicode_comp_hk_tab[row].pinc, r.pinc);
        EXPECT_EQ(compose_match(cand, 1, unicode_comp_hk_tab, 4, &row), ComposeMatch::open);
    }
    const unsigned int lone_mark[] = {0x304};
    unsigned int row = 0;
    EXPECT_EQ(compose_match(lone_mark, 1, unicode_comp_hk_tab, 4, &row), ComposeMatch::none);
    const unsigned int other[] = {0xCA, 0x301};
    EXPECT_EQ(compose_match(other, 2, unicode_comp_hk_tab, 4, &row), ComposeMatch::none);
}

using ComposeMatchDeathTest = ::testing::Test;

TEST_F(ComposeMatchDeathTest, RegisteredTableWithoutRowsEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const unsigned int cand[] = {'a'};
    unsigned int row = 0;
    EXPECT_DEATH((void)compose_match(cand, 1, kTable, 0, &row),
                 "buf_len && comp_len && inc.*generic_iconv/generic_iconv.*compose_match");
}

}  // namespace
