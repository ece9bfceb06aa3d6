// Drives a stream conversion the way a careful caller with small buffers
// would: input arrives in random pieces, each call gets a random amount of
// output room, a call that stops with E2BIG is repeated with (eventually)
// more room, and an incomplete character at the end of the available input
// (EINVAL) is carried into the next call together with the next piece.
// The result is meant to be compared with one call that gets all input
// and ample room: a resumable converter produces the same bytes and stops
// at the same place with the same error.
//
// On the way the driver checks every call's bookkeeping: positions and
// counts move together, nothing is written past the room given, bytes left
// behind a rolled-back character are only the ones that character will
// really have, and (optionally) E2BIG and EINVAL only happen when the
// remaining room or input is really too small for one character.
//
// The conversion is a parameter, so the same driver serves _icv_iconv,
// _generic_iconv, the generic loop itself or any other pairing with the
// host calling convention.
#ifndef HKICONV_TESTS_CHUNKED_DRIVER_H
#define HKICONV_TESTS_CHUNKED_DRIVER_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_support.h"

namespace hktest {

struct ChunkPlan {
    std::uint32_t seed = 1;
    // Each piece of input made available is 1 to this many bytes.
    unsigned max_input_piece = 8;
    // Each call gets 0 to this many bytes of room (0 exercises the call
    // that cannot write at all). After a call that made no progress the
    // room doubles until something moves.
    unsigned max_output_room = 8;
    // One call with all input and ample room instead of pieces.
    bool whole = false;
    // All the input offered to every call, only the room random: for
    // conversions whose output may depend on where the input is cut (as
    // escape restoration's does, by design).
    bool whole_input = false;
    // Above 0: EINVAL is a fault unless fewer unread bytes than this are
    // left (the longest incomplete character of the source is one less).
    unsigned max_char_input = 0;
    // Above 0: E2BIG is a fault when at least this much room was left.
    unsigned max_char_output = 0;
    // Whether a call that fails may leave, beyond the bytes it reports,
    // the leading bytes of the character it rolled back (they must then be
    // the bytes that character is written as later). When false, nothing
    // beyond the reported bytes may change.
    bool allow_rollback_residue = true;
    // Finish with flush calls (no input) until the flush succeeds.
    bool flush_at_end = true;
    // Fill byte of the output buffers; it should be a byte the target
    // never writes (0xFF for UTF-8).
    unsigned char canary = 0xFF;
};

struct ChunkedRun {
    // What a caller sees: the bytes written by conversion and flush, input
    // taken when the conversion stopped, the last conversion call's result
    // and its errno (0 on success).
    Outcome outcome;
    unsigned calls = 0;  // conversion and flush calls made
    unsigned e2big_calls = 0;  // calls that stopped for room
    unsigned carried = 0;      // calls that ended in a cut character carried on
    // Contract violations seen on the way, one readable line each.
    std::vector<std::string> faults;
};

// Runs the conversion of input on handle by plan.
ChunkedRun convert_chunked(ConvertFn fn, void *handle, std::string_view input,
                           const ChunkPlan &plan);

// The plan of the single call to compare with: same checks, whole input,
// ample room.
ChunkPlan whole_plan(const ChunkPlan &like);

}  // namespace hktest

#endif
