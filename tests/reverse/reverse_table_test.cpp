// The reverse table: what the data file and the documented choices make of
// it, and what the system's own converter writes for every code point.
#include <iconv.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "reverse/reverse_support.h"

namespace {

using hktest::hex;
using revtest::b;
using revtest::u;

// The map iterates in ascending code point order, so walking it in step with the exported array
// checks content and order together.
TEST(ReverseTable, IsTheDataFilesMappingTurnedAroundAscendingByCodePoint) {
    const auto &expected = revtest::expected_reverse();
    const code_pair *t = revtest::reverse_table();
    ASSERT_NE(t, nullptr);
    // The exported pointer carries no length, so the size of the expected map decides how far the
    // array is read. A wrong size therefore ends the test before the loop.
    ASSERT_EQ(expected.size(), 18451u);  // 18,470 less 7 U+FFFD, 4 composed, 8 duplicates
    std::size_t i = 0;
    for (const auto &[cp, code] : expected) {
        EXPECT_EQ(t[i].key, cp) << "pair " << i;
        EXPECT_EQ(t[i].value, code) << "pair " << i;
        if (i > 0) {
            // Strictly less also rules out a code point that is held twice.
            EXPECT_LT(t[i - 1].key, t[i].key) << "pair " << i;
        }
        ++i;
    }
}

// Big5 has eight box-drawing characters twice; the 0xF9xx code is written,
// as the system's iconv and Python's big5hkscs write it.
TEST(ReverseTable, DuplicatesWriteTheF9Code) {
    const struct {
        std::uint32_t cp, written, not_written;
    } dups[] = {{0x2550, 0xF9F9, 0xA2A4}, {0x255E, 0xF9E9, 0xA2A5}, {0x2561, 0xF9EB, 0xA2A7},
                {0x256A, 0xF9EA, 0xA2A6}, {0x256D, 0xF9FA, 0xA27E}, {0x256E, 0xF9FB, 0xA2A1},
                {0x256F, 0xF9FD, 0xA2A3}, {0x2570, 0xF9FC, 0xA2A2}};
    const auto &map = hktest::data_file_mapping();
    for (const auto &d : dups) {
        // Both codes must decode to the same code point in the data file, or the row would not be
        // a duplicate and the check below would prove nothing. For U+2550 the bytes must then be
        // F9 F9, not A2 A4.
        ASSERT_EQ(map.at(d.written), d.cp);
        ASSERT_EQ(map.at(d.not_written), d.cp);
        const hktest::Outcome o = revtest::encode(u({d.cp}));
        EXPECT_EQ(o.error, 0);
        EXPECT_EQ(hex(o.output), hex(b({d.written}))) << std::hex << d.cp;
    }
}

// U+FFFD stands for what seven codes do not name; the composed characters'
// private-use values are nothing anyone writes. None of them has a code.
TEST(ReverseTable, ReplacementCharacterAndPrivateUseValuesHaveNoCode) {
    for (std::uint32_t cp : {0xFFFDu, 0xF325u, 0xF327u, 0xF344u, 0xF346u}) {
        std::string in = "a";
        in += u({cp});
        in += 'b';
        const hktest::Outcome o = revtest::encode(in);
        // Only the leading "a" is written and taken: the call stops in front of the code point,
        // and the "b" behind it is not reached.
        EXPECT_EQ(o, (hktest::Outcome{"a", 1, ICV_ERROR, EILSEQ})) << std::hex << cp;
    }
}

// --- the system's converter ------------------------------------------------

struct Written {
    // The bytes are filled in only when ok is true, so two refusals compare equal whatever partial
    // output or errno each converter left.
    bool ok = false;
    std::string bytes;
    bool operator==(const Written &) const = default;
};

std::string show(const Written &w) { return w.ok ? hex(w.bytes) : std::string("no form"); }

// One descriptor serves every write(), so each write has to begin from the initial state, whatever
// the text before it left behind.
class SystemIconv {
public:
    SystemIconv() : cd_(iconv_open("BIG5-HKSCS", "UTF-8")) {}
    ~SystemIconv() {
        if (ok()) iconv_close(cd_);
    }
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    Written write(const std::string &utf8) {
        Written w;
        char out[16];
        // iconv() takes a pointer to non-const input but does not write through it.
        char *in = const_cast<char *>(utf8.data());
        std::size_t inleft = utf8.size();
        char *op = out;
        std::size_t outleft = sizeof out;
        // With every pointer null, this returns the descriptor to its initial state and drops what
        // a failed text may have left.
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        const std::size_t r = iconv(cd_, &in, &inleft, &op, &outleft);
        // A base letter such as U+00CA can be held back in case a combining mark follows, so its
        // bytes may appear only at the flush.
        const bool flushed = iconv(cd_, nullptr, nullptr, &op, &outleft) != static_cast<std::size_t>(-1);
        // A form exists only if the call succeeded, took the whole text and the flush succeeded
        // too.
        w.ok = r != static_cast<std::size_t>(-1) && inleft == 0 && flushed;
        if (w.ok) w.bytes.assign(out, static_cast<std::size_t>(op - out));
        return w;
    }

private:
    iconv_t cd_;
};

Written module_write(revtest::Handle &h, const std::string &utf8) {
    Written w;
    const hktest::Outcome c = h.call(utf8, 16);
    // The flush follows even a failed call, because the handle is reused and the next text must
    // not start with something held back from this one.
    const hktest::Outcome f = h.flush(16);
    w.ok = c.error == 0 && c.consumed == utf8.size() && f.error == 0;
    if (w.ok) w.bytes = c.output + f.output;
    return w;
}

std::map<std::uint32_t, std::string> listed_differences() {
    std::map<std::uint32_t, std::string> listed;
    // A list that cannot be opened reads as an empty one, and every difference then counts as
    // unlisted.
    std::ifstream f(HKICONV_SYSTEM_ICONV_DIFFERENCES);
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string cp;
        fields >> cp;
        std::string reason;
        // This takes the rest of the line with its leading blank, and a line without a reason is
        // reported as malformed.
        std::getline(fields, reason);
        // "U+XXXX" or a range "U+XXXX..U+YYYY"
        const std::size_t dots = cp.find("..");
        if (cp.rfind("U+", 0) == 0 && !reason.empty()) {
            // stoul stops at the first character that is not a hex digit, so "E000..U+E0FF" gives
            // 0xE000.
            const auto first = static_cast<std::uint32_t>(std::stoul(cp.substr(2), nullptr, 16));
            // Adding 4 steps over "..U+": in "U+E000..U+E0FF" dots is 6, and the second number
            // starts at 10.
            const auto last = dots == std::string::npos
                                  ? first
                                  : static_cast<std::uint32_t>(std::stoul(cp.substr(dots + 4), nullptr, 16));
            for (std::uint32_t c = first; c <= last; ++c) listed[c] = reason;
        } else
            ADD_FAILURE() << "malformed line in the list of differences: " << line;
    }
    return listed;
}

// Every code point, those of the table and all others, written by this
// module and by the system's converter: the same bytes, or no form in both,
// unless the difference is listed with its reason.
TEST(ReverseTable, SystemIconvWritesTheSameForEveryCodePoint) {
    SystemIconv sys;
    if (!sys.ok()) GTEST_SKIP() << "the system iconv has no UTF-8 to BIG5-HKSCS conversion";
    const std::map<std::uint32_t, std::string> listed = listed_differences();
    revtest::Handle h;
    ASSERT_TRUE(h.ok());
    std::size_t table_points = 0, unlisted = 0;
    std::map<std::uint32_t, bool> seen;
    for (std::uint32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
        // Surrogates have no well-formed UTF-8, so there is no text to compare.
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        const std::string text = hktest::utf8(cp);
        const Written mine = module_write(h, text);
        const Written theirs = sys.write(text);
        // Counted before the list is consulted, so a listed difference still adds to the total
        // compared with the table's size.
        if (mine.ok && mine.bytes.size() == 2) ++table_points;
        const bool differs = !(mine == theirs);
        const auto it = listed.find(cp);
        if (it != listed.end()) {
            seen[cp] = differs;
            continue;
        }
        // The counter goes up only for a real difference; the first 20 are printed, while the
        // check after the loop sees the full number.
        if (differs && ++unlisted <= 20)
            ADD_FAILURE() << "U+" << std::hex << std::uppercase << cp << ": this module "
                          << show(mine) << ", the system iconv " << show(theirs);
    }
    EXPECT_EQ(unlisted, 0u) << "differences not listed in " HKICONV_SYSTEM_ICONV_DIFFERENCES;
    EXPECT_EQ(table_points, revtest::expected_reverse().size())
        << "code points written as one two-byte code";
    for (const auto &[cp, reason] : listed)
        EXPECT_TRUE(seen[cp]) << "U+" << std::hex << std::uppercase << cp
                              << " is listed as a difference but is written the same:" << reason;
}

// The composed characters and their parts, as the system's converter
// writes them too.
TEST(ReverseTable, SystemIconvComposesTheSame) {
    SystemIconv sys;
    if (!sys.ok()) GTEST_SKIP() << "the system iconv has no UTF-8 to BIG5-HKSCS conversion";
    revtest::Handle h;
    ASSERT_TRUE(h.ok());
    // Covers each base with each mark, a base at the end of the text, a base before an ordinary
    // letter, two bases in a row, and a composed pair between ASCII letters.
    for (const std::string &text :
         {u({0xCA, 0x304}), u({0xCA, 0x30C}), u({0xEA, 0x304}), u({0xEA, 0x30C}), u({0xCA}),
          u({0xEA, 'x'}), u({0xCA, 0xEA, 0x30C}), u({'a', 0xEA, 0x304, 'b'})}) {
        const Written mine = module_write(h, text);
        // Without this, two refusals would both show "no form" and pass as equal.
        EXPECT_TRUE(mine.ok) << hex(text);
        EXPECT_EQ(show(mine), show(sys.write(text))) << hex(text);
    }
}

}  // namespace
