// The module against the system's own BIG5-HKSCS converter, run as a black
// box through iconv(3): a text of every character of the data file must
// come out byte for byte the same.
//
// Two groups of codes are treated apart:
// - The seven codes 0xA15A 0xA1C3 0xA1C5 0xA1FE 0xA240 0xA2CC 0xA2CE are
//   characters of our table whose value is U+FFFD, so the module writes
//   EF BF BD for them without any error. The system converter has no
//   mapping for them and rejects them as illegal input; they are left out
//   of the comparison (the mapping-table tests hold the module to U+FFFD).
// - The four composed characters 0x8862 0x8864 0x88A3 0x88A5 are written by
//   the module as base letter plus combining mark (U+00CA/U+00EA followed
//   by U+0304/U+030C), not as the private-use values of their table rows.
//   The system converter writes the same two code points, so they are
//   compared like every other character and also checked on their own.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "module_access.h"
#include "support/test_support.h"

namespace {

const std::uint32_t kReplacementCodes[] = {0xA15A, 0xA1C3, 0xA1C5, 0xA1FE, 0xA240, 0xA2CC, 0xA2CE};

bool is_replacement_code(std::uint32_t code) {
    for (std::uint32_t c : kReplacementCodes)
        if (c == code) return true;
    return false;
}

std::string big5(std::uint32_t code) {
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

struct SystemResult {
    bool ok = false;
    std::string output;
};

class SystemConverter {
public:
    SystemConverter() : cd_(iconv_open("UTF-8", "BIG5-HKSCS")) {}
    ~SystemConverter() {
        if (available()) iconv_close(cd_);
    }
    SystemConverter(const SystemConverter &) = delete;
    SystemConverter &operator=(const SystemConverter &) = delete;
    bool available() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // Converts the whole input and flushes; ok only when every byte was
    // taken without error.
    SystemResult convert(const std::string &input) {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        std::vector<char> out(input.size() * 4 + 64);
        char *in = const_cast<char *>(input.data());
        std::size_t inleft = input.size();
        char *op = out.data();
        std::size_t outleft = out.size();
        SystemResult r;
        const std::size_t n = iconv(cd_, &in, &inleft, &op, &outleft);
        const std::size_t flushed = iconv(cd_, nullptr, nullptr, &op, &outleft);
        r.ok = n != static_cast<std::size_t>(-1) && flushed != static_cast<std::size_t>(-1) && inleft == 0;
        r.output.assign(out.data(), static_cast<std::size_t>(op - out.data()));
        return r;
    }

private:
    iconv_t cd_;
};

class SystemIconv : public ::testing::Test {
protected:
    void SetUp() override {
        if (!system_.available())
            GTEST_SKIP() << "the system iconv has no BIG5-HKSCS to UTF-8 conversion";
        ASSERT_TRUE(module_.ok()) << module_.error();
    }

    hktest::Outcome module_convert(const std::string &input) {
        void *h = module_.open();
        EXPECT_NE(h, ICV_NO_HANDLE);
        hktest::Outcome o = hktest::convert_once(module_.iconv, h, input);
        module_.close(h);
        return o;
    }

    SystemConverter system_;
    hkengine::LoadedModule module_{HKICONV_MODULE_PATH};
};

TEST_F(SystemIconv, EveryMappedCharacterAgrees) {
    std::string text;
    std::vector<std::uint32_t> codes;
    for (const auto &[code, value] : hktest::data_file_mapping()) {
        if (is_replacement_code(code)) continue;
        codes.push_back(code);
        text += big5(code);
        if (codes.size() % 40 == 0) text += "\n";
    }
    ASSERT_EQ(codes.size(), 18470u - 7u);

    const hktest::Outcome ours = module_convert(text);
    ASSERT_EQ(ours.result, 0u) << ours.error;
    ASSERT_EQ(ours.consumed, text.size());
    const SystemResult theirs = system_.convert(text);

    if (theirs.ok && theirs.output == ours.output) return;
    // Name the characters that differ, one conversion each.
    int shown = 0;
    for (std::uint32_t code : codes) {
        const SystemResult s = system_.convert(big5(code));
        const hktest::Outcome m = module_convert(big5(code));
        if (s.ok && s.output == m.output) continue;
        ADD_FAILURE() << std::hex << "0x" << code << ": module [" << hktest::hex(m.output) << "], system "
                      << (s.ok ? hktest::hex(s.output) : std::string("rejects it"));
        if (++shown == 20) break;
    }
    EXPECT_GT(shown, 0) << "whole-text outputs differ but no single character does";
}

TEST_F(SystemIconv, ComposedCharactersAgree) {
    const std::uint32_t composed[] = {0x8862, 0x8864, 0x88A3, 0x88A5};
    for (std::uint32_t code : composed) {
        std::string in = "a";
        in.append(big5(code)).append("b");
        const SystemResult s = system_.convert(in);
        const hktest::Outcome m = module_convert(in);
        ASSERT_TRUE(s.ok) << std::hex << "system rejects 0x" << code;
        EXPECT_EQ(hktest::hex(m.output), hktest::hex(s.output)) << std::hex << "0x" << code;
        EXPECT_EQ(m.output.size(), 6u) << "a, two-byte letter, two-byte mark, b";
    }
}

}  // namespace
