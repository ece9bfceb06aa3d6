// The layout of a host_pieces fuzz input, shared by the fuzz target and by
// the test that runs the built command on the same corpus:
//
//   [open byte] [piece byte] [plan length n] [n plan bytes] [text...]
//
// open byte: low four bits pick a flag set (kHostFlagSets), bits 4-5 the
// spelling of the source code set, bit 6 the spelling of the target, bit 7
// a trailing "//IGNORE" on the target.
// piece byte: the largest count (16 to 31) the host library's slicing may
// hand the module at once, in the run that drives the slicing directly;
// no smaller, since one character's output (an escape) must fit a piece,
// as it always does at the real piece size of 4 GiB.
// plan bytes: as in stream_split, an input chunk length (low four bits)
// and an output room (high four bits, through kOutSizes; 15 claims a room
// beyond 32 bits over a buffer large enough for all that is left); the
// plan is used round and round.
#ifndef HKICONV_FUZZ_HOST_INPUT_H
#define HKICONV_FUZZ_HOST_INPUT_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"

namespace hkfuzz {

// Flag sets that the host library passes through to the module unchanged.
// Escape restoration is left out: where the input is cut changes its result
// by design, and the host library's slicing cuts the input.
inline constexpr int kHostFlagSets[16] = {
    0,
    BEHAV_ILLEGAL_DROP,
    BEHAV_ILLEGAL_SUBSTITUTE,
    BEHAV_ILLEGAL_HEX,
    BEHAV_ILLEGAL_DROP | BEHAV_ILLEGAL_SUBSTITUTE,
    BEHAV_ILLEGAL_SUBSTITUTE | BEHAV_ILLEGAL_HEX,
    BEHAV_NUL_CONTINUE,
    BEHAV_NUL_CONTINUE | BEHAV_ILLEGAL_SUBSTITUTE,
    BEHAV_NUL_CONTINUE | BEHAV_ILLEGAL_HEX,
    BEHAV_NONID_DROP | BEHAV_NONID_HEX | BEHAV_NONID_TRANSLIT,
    BEHAV_NONID_HEX | BEHAV_ILLEGAL_DROP,
    BEHAV_ILLEGAL_HEX | BEHAV_ILLEGAL_DROP,
    0,
    BEHAV_ILLEGAL_SUBSTITUTE,
    BEHAV_ILLEGAL_DROP,
    BEHAV_ILLEGAL_HEX,
};

inline constexpr const char *kFromNames[4] = {"BIG5-HKSCS2008", "big5hkscs", "BIG5-HKSCS:2008",
                                              "Big5HKSCS2008"};
inline constexpr const char *kToNames[2] = {"UTF-8", "utf8"};

struct HostInput {
    int flags = 0;
    const char *from = kFromNames[0];
    const char *to = kToNames[0];
    bool ignore_suffix = false;
    unsigned int max_piece = 1;
    std::string_view plan;
    std::string_view text;
};

inline HostInput parse_host_input(const std::uint8_t *data, std::size_t size) {
    Bytes bytes(data, size);
    HostInput in;
    const std::uint8_t open = bytes.take();
    in.flags = kHostFlagSets[open & 0x0Fu];
    in.from = kFromNames[(open >> 4) & 3u];
    in.to = kToNames[(open >> 6) & 1u];
    in.ignore_suffix = (open & 0x80u) != 0;
    in.max_piece = (bytes.take() & 0x0Fu) + 16u;
    in.plan = bytes.take_span(bytes.take() % 32u);
    in.text = bytes.rest();
    return in;
}

}  // namespace hkfuzz

#endif
