/*
 * Runs single conversions and supplies the data they are checked against. convert_with_module()
 * opens a handle, passes it to convert_once() and closes it, so each such conversion starts on a
 * new handle. The code mapping is parsed from the data file once and then shared, and the
 * remaining helpers turn bytes, files and code points into strings.
 */
#include "support/test_support.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace hktest {

std::string hex(std::string_view bytes) {
    std::string s;
    char buf[4];
    // Reading the bytes as unsigned keeps 0xA4 from being sign-extended, so it prints as the two
    // digits A4.
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02X", c);
        if (!s.empty()) s += ' ';
        s += buf;
    }
    return s;
}

std::ostream &operator<<(std::ostream &os, const Outcome &o) {
    return os << "{output=[" << hex(o.output) << "] consumed=" << o.consumed
              << " result=" << static_cast<int>(o.result) << " errno=" << o.error << "}";
}

Outcome convert_once(ConvertFn fn, void *handle, std::string_view input) {
    // Up to 16 input bytes get 65536 bytes of room, and longer input 4096 for each byte. No flush
    // follows, so output still held back is not in the outcome.
    std::vector<char> out(std::max<std::size_t>(input.size() * 4096, 65536));
    const char *in = input.data();
    unsigned int inleft = static_cast<unsigned int>(input.size());
    char *op = out.data();
    unsigned int outleft = static_cast<unsigned int>(out.size());
    errno = 0;
    Outcome o;
    o.result = fn(handle, &in, &inleft, &op, &outleft);
    o.error = o.result == ICV_ERROR ? errno : 0;
    o.output.assign(out.data(), static_cast<std::size_t>(op - out.data()));
    o.consumed = input.size() - inleft;
    return o;
}

Outcome convert_with_module(std::string_view input, int flags) {
    void *h = _icv_open_attr(flags, nullptr);
    if (h == ICV_NO_HANDLE) throw std::runtime_error("_icv_open_attr failed");
    Outcome o = convert_once(_icv_iconv, h, input);
    _icv_close(h);
    return o;
}

const std::map<std::uint32_t, std::uint32_t> &data_file_mapping() {
    static const std::map<std::uint32_t, std::uint32_t> mapping = [] {
        std::map<std::uint32_t, std::uint32_t> m;
        std::ifstream f(HKICONV_DATA_FILE);
        if (!f) throw std::runtime_error("cannot read " HKICONV_DATA_FILE);
        std::string line;
        while (std::getline(f, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream fields(line);
            std::string code, value;
            fields >> code >> value;
            // A code listed twice keeps its last value, and fields after the second are ignored. A
            // field that is not a number makes stoul throw, and the next call parses the file
            // again.
            m[static_cast<std::uint32_t>(std::stoul(code, nullptr, 16))] =
                static_cast<std::uint32_t>(std::stoul(value, nullptr, 16));
        }
        return m;
    }();
    return mapping;
}

std::string read_file(const std::string &path) {
    // A file that cannot be opened gives an empty string, just as an empty file does.
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

bool write_file(const std::string &path, std::string_view bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(f);
}

std::string sample_text() { return read_file(HKICONV_SOURCE_DIR "/samples/hkscs-sample.big5hkscs"); }

std::string utf8(std::uint32_t v) {
    std::string s;
    if (v < 0x80) {
        s += static_cast<char>(v);
        return s;
    }
    // Surrogates and values above 0x10FFFF are encoded by the same pattern, in up to six bytes,
    // without being refused.
    int len = v < 0x800 ? 2 : v < 0x10000 ? 3 : v < 0x200000 ? 4 : v < 0x4000000 ? 5 : 6;
    static const unsigned char first[] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    // U+4E00 has length 3: 0xE0 | 4 gives E4, then the two lower groups of six bits give B8 and
    // 80.
    s += static_cast<char>(first[len] | (v >> (6 * (len - 1))));
    for (int i = len - 2; i >= 0; --i) s += static_cast<char>(0x80 | ((v >> (6 * i)) & 0x3F));
    return s;
}

}  // namespace hktest
