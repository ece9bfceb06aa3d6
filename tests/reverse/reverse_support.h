// The UTF-8 to BIG5-HKSCS-2008 module as a host loads it, the first module
// beside it for decoding, and small helpers to run conversions through
// either.
#ifndef HKICONV_TESTS_REVERSE_SUPPORT_H
#define HKICONV_TESTS_REVERSE_SUPPORT_H

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/module_access.h"
#include "hkiconv/icv_module.h"
#include "support/test_support.h"

namespace revtest {

// Loaded once for the whole process; a failed load makes every use fail.
hkengine::LoadedModule &reverse_module();  // UTF-8 -> BIG5-HKSCS2008
hkengine::LoadedModule &forward_module();  // BIG5-HKSCS2008 -> UTF-8

// A handle of a module, opened with flags and closed at scope end.
class Handle {
public:
    explicit Handle(int flags = 0, hkengine::LoadedModule &m = reverse_module());
    ~Handle();
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    bool ok() const { return h_ != ICV_NO_HANDLE && h_ != nullptr; }
    void *get() const { return h_; }
    conv_state *st() const { return static_cast<conv_state *>(h_); }
    hktest::ConvertFn fn() const { return m_.iconv; }

    // One conversion call with room free output bytes.
    hktest::Outcome call(std::string_view in, unsigned room = 1u << 16);
    // A flush with room bytes; error is the flush's errno (0 on success).
    hktest::Outcome flush(unsigned room = 256);

private:
    hkengine::LoadedModule &m_;
    void *h_;
};

// One conversion call with ample room, then a flush; the output is both,
// result and error are the conversion call's.
hktest::Outcome encode(std::string_view utf8, int flags = 0);
// The input handed over in pieces, as a stream arrives: each call gets what
// the last one left (a character cut by the end of a piece) and the next
// piece; the first failure other than EINVAL ends the run; a flush follows.
// Output, input taken and the last call's result and error, as for encode.
hktest::Outcome encode_in_pieces(std::string_view utf8, const std::vector<std::size_t> &cuts,
                                 int flags = 0);
// Every way of cutting the input once, and cutting it before every byte:
// each must give what encode gives. Returns a description of the first
// difference, or "" when there is none.
std::string split_everywhere_difference(std::string_view utf8, int flags = 0);

// The same through the first module.
hktest::Outcome decode(std::string_view big5, int flags = 0);

// UTF-8 of code points; bytes of BIG5-HKSCS codes (one byte below 0x100).
std::string u(std::initializer_list<std::uint32_t> code_points);
std::string b(std::initializer_list<std::uint32_t> codes);

// The reverse table as the module exports it, and as the data file and the
// documented choices say it must be (code point -> code).
const code_pair *reverse_table();
const std::map<std::uint32_t, std::uint32_t> &expected_reverse();

// The four composed characters 0x8862, 0x8864, 0x88A3, 0x88A5.
bool is_composed_code(std::uint32_t code);

}  // namespace revtest

#endif
