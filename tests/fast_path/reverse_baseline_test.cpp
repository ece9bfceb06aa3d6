// The UTF-8 to BIG5-HKSCS baseline step's blocks of 3-byte forms against
// the same step without them: a call of 64 bytes or more takes the blocks,
// the short calls' step does not, and both must stop at the same place with
// the same output and write nothing beyond it, whatever odd byte or form
// breaks a run of Chinese text at whatever place, with any output room.
#define ICV_SOURCE_FILE "tests/fast_path/reverse_baseline_test"
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "UTF-8%BIG5-HKSCS2008/utf8_big5hk_index.h"
#include "UTF-8%BIG5-HKSCS2008/utf8_big5hk_kernels.h"
#include "tests/fast_path/reverse_step_run.h"

namespace {

using hkiconv_test::Bytes;
using hkiconv_test::StepRun;
using hkiconv::utf8_big5hk::Kernels;

void push_3_byte(Bytes &s, std::uint32_t cp) {
    s.push_back(static_cast<unsigned char>(0xE0 | (cp >> 12)));
    s.push_back(static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
}

std::vector<Bytes> broken_runs() {
    // Thirty characters with a code, two of them with a second byte below
    // A0 (whose lead E0 makes an overlong form).
    std::vector<std::uint32_t> cps;
    for (std::uint32_t cp = 0x4E00; cps.size() < 28; cp += 37)
        if (hkiconv::utf8_big5hk::bmp_code(cp) != 0) cps.push_back(cp);
    cps.insert(cps.begin() + 7, 0x3001);
    cps.insert(cps.begin() + 13, 0x3002);
    std::vector<Bytes> inputs;
    for (std::size_t prefix = 0; prefix < 3; ++prefix) {
        Bytes text(prefix, 'a');
        for (std::uint32_t cp : cps) push_3_byte(text, cp);
        const std::size_t cjk_end = text.size();
        text.insert(text.end(), 70, 'z');
        inputs.push_back(text);
        // Each place of the run broken: in a lead place by ASCII, a
        // continuation, the lead of overlong forms and surrogates, a
        // 2-byte and a 4-byte lead, a byte no form has; in a continuation
        // place by ASCII, a NUL, a lead, a byte no form has.
        static const unsigned char kInLead[] = {0x41, 0x00, 0x80, 0xE0, 0xED, 0xC2, 0xF0, 0xFF};
        static const unsigned char kInContinuation[] = {0x41, 0x00, 0xE4, 0xC2, 0xC0, 0xFF};
        for (std::size_t n = prefix; n < cjk_end; ++n) {
            const bool lead = (n - prefix) % 3 == 0;
            for (unsigned char b : lead ? std::vector<unsigned char>(std::begin(kInLead), std::end(kInLead))
                                        : std::vector<unsigned char>(std::begin(kInContinuation),
                                                                     std::end(kInContinuation))) {
                Bytes odd = text;
                odd[n] = b;
                inputs.push_back(odd);
            }
        }
        // Whole forms after k characters: overlong (one of a character
        // with a code), without a code, a surrogate, a 2-byte and a 4-byte
        // form.
        const std::vector<Bytes> forms = {{0xE0, 0x80, 0x80}, {0xE0, 0x9F, 0xBF}, {0xE0, 0x82, 0xA2},
                                          {0xEA, 0xB0, 0x80}, {0xED, 0xA0, 0x80}, {0xC2, 0xA2},
                                          {0xF0, 0xA0, 0x95, 0x87}};
        for (std::size_t k = 0; k <= 12; ++k) {
            for (const Bytes &f : forms) {
                Bytes input = text;
                input.insert(input.begin() + static_cast<std::ptrdiff_t>(prefix + 3 * k), f.begin(), f.end());
                inputs.push_back(input);
            }
        }
    }
    return inputs;
}

TEST(ReverseBaseline, BlocksStopWhereTheScalarStepStops) {
    unsigned int compared = 0;
    for (const Bytes &input : broken_runs()) {
        ASSERT_GE(input.size(), 64u);
        std::vector<std::size_t> rooms = {2 * input.size()};
        for (std::size_t room = 0; room <= 64; ++room) rooms.push_back(room);
        for (std::size_t room : rooms) {
            for (bool nul_stops : {false, true}) {
                SCOPED_TRACE("room=" + std::to_string(room) + " nul_stops=" + std::to_string(nul_stops));
                const StepRun blocks = hkiconv_test::run_bulk_step(Kernels::bulk<hkiconv::fast_path::Level::baseline>, input,
                                                                    room, nul_stops, 32, "the step with blocks");
                const StepRun scalar =
                    hkiconv_test::run_bulk_step(Kernels::short_bulk, input, room, nul_stops, 32, "the short step");
                ASSERT_EQ(blocks, scalar);
                ++compared;
            }
        }
    }
    EXPECT_GT(compared, 50000u);
}

}  // namespace
