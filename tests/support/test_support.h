// Small helpers shared by the test suites: running a conversion to the end,
// showing bytes, and reading the mapping data file independently of the
// generated table.
#ifndef HKICONV_TEST_SUPPORT_H
#define HKICONV_TEST_SUPPORT_H

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "hkiconv/icv_module.h"

namespace hktest {

// Bytes as "C3 8A CC 84", for readable assertion messages.
std::string hex(std::string_view bytes);

// Where a sequence of conversion calls ended.
struct Outcome {
    std::string output;       // everything written
    std::size_t consumed = 0; // input bytes taken
    unsigned int result = 0;  // return value of the last call
    int error = 0;            // errno after the last call (0 on success)
    bool operator==(const Outcome &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Outcome &o);

// Signature shared by _icv_iconv, _generic_iconv and hand-made wrappers.
using ConvertFn = unsigned int (*)(void *handle, const char **inbuf, unsigned int *inbytesleft,
                                   char **outbuf, unsigned int *outbytesleft);

// One call with ample room (4 KiB per input byte, at least 64 KiB).
Outcome convert_once(ConvertFn fn, void *handle, std::string_view input);

// Opens a handle through _icv_open_attr(flags), converts input in one call
// and closes it again.
Outcome convert_with_module(std::string_view input, int flags = 0);

// The forward mapping as the data file gives it: BIG5 code -> UCS-4.
const std::map<std::uint32_t, std::uint32_t> &data_file_mapping();

// Whole contents of a file ("" when it cannot be read).
std::string read_file(const std::string &path);
// Replaces a file's contents; false when it cannot be written whole.
bool write_file(const std::string &path, std::string_view bytes);
// The bundled BIG5-HKSCS sample text (samples/hkscs-sample.big5hkscs).
std::string sample_text();

// UTF-8 of one code point (any 31-bit value, one to six bytes).
std::string utf8(std::uint32_t code_point);

}  // namespace hktest

#endif
