// One call of a UTF-8 to BIG5-HKSCS bulk step into room bytes that guard
// bytes follow: where it stopped, what it wrote, and a failure if it wrote
// anything beyond the position it returned. The tests that compare one step
// with another compare these.
#ifndef HKICONV_TESTS_FAST_PATH_REVERSE_STEP_RUN_H
#define HKICONV_TESTS_FAST_PATH_REVERSE_STEP_RUN_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "generic_iconv/fast_path_levels.h"

namespace hkiconv_test {

using Bytes = std::vector<unsigned char>;

struct StepRun {
    std::size_t consumed;
    std::size_t produced;
    Bytes out;
    bool operator==(const StepRun &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const StepRun &r) {
    return os << "{consumed=" << r.consumed << " produced=" << r.produced << "}";
}

// step(nul_stops, in, in_end, out, out_end) -> BulkPositions; guard bytes
// past the room, more than the step's widest store; which names the step in
// a failure.
template <class Step>
StepRun run_bulk_step(Step step, const Bytes &in, std::size_t room, bool nul_stops, std::size_t guard,
                      const std::string &which) {
    Bytes out(room + guard);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i * 31 + 7);
    const Bytes before = out;
    const hkiconv::fast_path::BulkPositions end =
        step(nul_stops, in.data(), in.data() + in.size(), out.data(), out.data() + room);
    StepRun r{static_cast<std::size_t>(end.in - in.data()), static_cast<std::size_t>(end.out - out.data()), out};
    EXPECT_LE(r.produced, room);
    EXPECT_TRUE(std::equal(out.begin() + static_cast<std::ptrdiff_t>(r.produced), out.end(),
                           before.begin() + static_cast<std::ptrdiff_t>(r.produced)))
        << which << " wrote beyond the position it returned";
    return r;
}

}  // namespace hkiconv_test

#endif
