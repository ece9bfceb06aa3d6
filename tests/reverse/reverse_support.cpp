/*
 * Runs conversions through either loaded module and sets whole input against cut input. A Handle
 * refers to a module and owns one descriptor opened from it; call() and flush() drive that
 * descriptor and report what was written and taken. encode() and decode() make one call and a
 * flush, while encode_in_pieces() spreads the input over several calls on one Handle, so anything
 * carried between calls shows in its output. The expected reverse mapping is built from the data
 * file, independently of the module's exported table, so that tests can compare the two.
 */
#include "reverse/reverse_support.h"

#include <cerrno>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace revtest {

hkengine::LoadedModule &reverse_module() {
    static hkengine::LoadedModule m(HKICONV_REVERSE_MODULE_PATH);
    return m;
}

hkengine::LoadedModule &forward_module() {
    static hkengine::LoadedModule m(HKICONV_MODULE_PATH);
    return m;
}

// A module that failed to load throws here, but a descriptor that could not be opened does not, so
// callers test ok() before converting.
Handle::Handle(int flags, hkengine::LoadedModule &m) : m_(m), h_(ICV_NO_HANDLE) {
    if (!m_.ok()) throw std::runtime_error(m_.error());
    h_ = m_.open_attr(flags, nullptr);
}

Handle::~Handle() {
    if (ok()) m_.close(h_);
}

hktest::Outcome Handle::call(std::string_view in, unsigned room) {
    // One byte more than the module is told of, so that room 0 still passes a real pointer.
    std::vector<char> out(room + 1);
    const char *ip = in.data();
    unsigned inleft = static_cast<unsigned>(in.size());
    char *op = out.data();
    unsigned outleft = room;
    errno = 0;
    hktest::Outcome o;
    o.result = m_.iconv(h_, &ip, &inleft, &op, &outleft);
    // errno means something only after a failure; a successful call may leave any value in it.
    o.error = o.result == ICV_ERROR ? errno : 0;
    o.output.assign(out.data(), static_cast<std::size_t>(op - out.data()));
    o.consumed = in.size() - inleft;
    return o;
}

hktest::Outcome Handle::flush(unsigned room) {
    std::vector<char> out(room + 1);
    char *op = out.data();
    unsigned outleft = room;
    errno = 0;
    hktest::Outcome o;
    // Null input pointers ask for output still held back, and leave no input to count.
    o.result = m_.iconv(h_, nullptr, nullptr, &op, &outleft);
    o.error = o.result == ICV_ERROR ? errno : 0;
    o.output.assign(out.data(), static_cast<std::size_t>(op - out.data()));
    return o;
}

namespace {

hktest::Outcome call_and_flush(hkengine::LoadedModule &m, std::string_view in, int flags) {
    Handle h(flags, m);
    if (!h.ok()) throw std::runtime_error("open failed");
    // Eight output bytes for each input byte plus 64: 3 bytes of input get room for 88.
    hktest::Outcome o = h.call(in, static_cast<unsigned>(in.size() * 8 + 64));
    const hktest::Outcome f = h.flush();
    o.output += f.output;
    return o;
}

}  // namespace

hktest::Outcome encode(std::string_view utf8, int flags) {
    return call_and_flush(reverse_module(), utf8, flags);
}

hktest::Outcome encode_in_pieces(std::string_view utf8, const std::vector<std::size_t> &cuts,
                                 int flags) {
    Handle h(flags);
    if (!h.ok()) throw std::runtime_error("open failed");
    hktest::Outcome total;
    std::size_t start = 0;  // first byte not yet taken
    std::vector<std::size_t> ends = cuts;
    // The input's end is the last cut, so the bytes after the caller's cuts are handed over too.
    ends.push_back(utf8.size());
    for (std::size_t end : ends) {
        // Cuts out of order can lie behind start, where end - start would wrap around to a huge
        // length.
        if (end < start) continue;
        const std::string_view piece = utf8.substr(start, end - start);
        if (piece.empty()) continue;
        const hktest::Outcome o = h.call(piece, static_cast<unsigned>(piece.size() * 8 + 64));
        total.output += o.output;
        // Only bytes taken move start. With E4 B8 80 cut at 1, a first call that takes nothing and
        // reports EINVAL leaves start at 0, and the second piece is all three bytes.
        start += o.consumed;
        total.consumed = start;
        total.result = o.result;
        total.error = o.error;
        if (o.error != 0 && o.error != EINVAL) break;
    }
    total.output += h.flush().output;
    return total;
}

std::string split_everywhere_difference(std::string_view utf8, int flags) {
    const hktest::Outcome whole = encode(utf8, flags);
    std::vector<std::size_t> every;
    for (std::size_t k = 1; k < utf8.size(); ++k) every.push_back(k);
    // Three bytes of input give the plans {1,2}, {1} and {2}.
    std::vector<std::vector<std::size_t>> plans = {every};
    for (std::size_t k = 1; k < utf8.size(); ++k) plans.push_back({k});
    // The count of characters without a code is the last call's own, so
    // it is compared only for the single call.
    const auto same = [&](hktest::Outcome a) {
        // Only two successes have their counts evened out; a failure against a success still
        // differs.
        if (a.result != ICV_ERROR && whole.result != ICV_ERROR) a.result = whole.result;
        return a == whole;
    };
    for (const auto &cuts : plans) {
        const hktest::Outcome split = encode_in_pieces(utf8, cuts, flags);
        if (same(split)) continue;
        std::ostringstream why;
        why << "input [" << hktest::hex(utf8) << "] flags 0x" << std::hex << flags << std::dec
            << " cut at";
        for (std::size_t c : cuts) why << ' ' << c;
        why << ": " << split << ", in one call: " << whole;
        return why.str();
    }
    return "";
}

hktest::Outcome decode(std::string_view big5, int flags) {
    return call_and_flush(forward_module(), big5, flags);
}

std::string u(std::initializer_list<std::uint32_t> code_points) {
    std::string s;
    for (std::uint32_t c : code_points) s += hktest::utf8(c);
    return s;
}

std::string b(std::initializer_list<std::uint32_t> codes) {
    std::string s;
    for (std::uint32_t c : codes) {
        // 0x8862 becomes the bytes 88 62, and 0x41 the single byte 41.
        if (c > 0xFF) s += static_cast<char>(c >> 8);
        s += static_cast<char>(c & 0xFF);
    }
    return s;
}

const std::map<std::uint32_t, std::uint32_t> &expected_reverse() {
    static const std::map<std::uint32_t, std::uint32_t> m = [] {
        std::map<std::uint32_t, std::uint32_t> r;
        for (const auto &[code, value] : hktest::data_file_mapping()) {
            if (value == 0xFFFD || is_composed_code(code)) continue;
            // Of two codes for one code point, the 0xF9xx one is written.
            const auto it = r.find(value);
            // The order of the codes does not matter: for U+2550, 0xF9F9 replaces an earlier
            // 0xA2A4, and 0xA2A4 never replaces an earlier 0xF9F9.
            if (it == r.end() || (code >> 8) == 0xF9) r[value] = code;
        }
        return r;
    }();
    return m;
}

const code_pair *reverse_table() {
    return static_cast<const code_pair *>(reverse_module().symbol("unicode_big5hk2008_tab"));
}

bool is_composed_code(std::uint32_t code) {
    // Each is a base letter with a combining mark, 0x8862 being U+00CA U+0304, so no single code
    // point leads back to it.
    return code == 0x8862 || code == 0x8864 || code == 0x88A3 || code == 0x88A5;
}

}  // namespace revtest
