// The step for the C library's iconv as this build makes it, for the test
// programs that drive it through iconv(3) in their own process (they define
// HKICONV_GCONV_DIR): the library is pointed at the build's step before any
// test runs, and a conversion made in one call, or strict with the skipping
// done outside it, is what the tests hold the step's answers to.
#ifndef HKICONV_TEST_GCONV_SUPPORT_H
#define HKICONV_TEST_GCONV_SUPPORT_H

#include <gtest/gtest.h>

#include <iconv.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

namespace hktest::gconv {

namespace {
// The library reads GCONV_PATH once, at its first iconv_open: set it before
// any test runs.
const bool gconv_path_set = [] {
    setenv("GCONV_PATH", HKICONV_GCONV_DIR, 1);
    return true;
}();
}  // namespace

struct Result {
    std::string output;
    std::size_t consumed = 0;
    std::size_t ret = 0;    // of the last conversion call
    int error = 0;          // errno of the call that ended the conversion, else 0
    std::size_t skips = 0;  // sequences skip() left out
};

// One iconv(3) call with ample room, then the flush. With `skip`, //IGNORE
// as a strict conversion with the skipping done outside it: at each EILSEQ,
// the skip(rest) bytes in front of which the step stopped are left out and
// counted, and the same descriptor goes on.
inline Result iconv_all(const std::string &to, const std::string &from, std::string_view input,
                        std::size_t (*skip)(std::string_view rest) = nullptr) {
    Result res;
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << to << " from " << from << ": " << errno;
    if (cd == reinterpret_cast<iconv_t>(-1)) return res;
    std::string out(input.size() * 8 + 64, '\0');
    char *ip = const_cast<char *>(input.data());
    std::size_t il = input.size();
    char *op = out.data();
    std::size_t ol = out.size();
    for (;;) {
        errno = 0;
        res.ret = iconv(cd, &ip, &il, &op, &ol);
        if (res.ret != static_cast<std::size_t>(-1)) break;
        if (skip == nullptr || errno != EILSEQ || il == 0) {
            res.error = errno;
            break;
        }
        const std::size_t n = skip(std::string_view(ip, il));
        ip += n < il ? n : il;
        il -= n < il ? n : il;
        ++res.skips;
    }
    EXPECT_NE(iconv(cd, nullptr, nullptr, &op, &ol), static_cast<std::size_t>(-1));
    res.consumed = input.size() - il;
    out.resize(out.size() - ol);
    res.output = out;
    iconv_close(cd);
    return res;
}

// The library's own conversion of UTF-8 to another charset.
inline std::string from_utf8(const std::string &to, const std::string &utf8) {
    const Result r = iconv_all(to, "UTF-8", utf8);
    EXPECT_EQ(r.error, 0) << to;
    return r.output;
}

}  // namespace hktest::gconv

#endif
