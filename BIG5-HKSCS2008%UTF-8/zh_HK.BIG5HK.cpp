// The dense wide-character form of BIG5-HKSCS. The numbering depends only on
// the bytes, so every well-formed pair has a value whether or not the
// mapping table knows the character, and no table is consulted.
#include "BIG5-HKSCS2008%UTF-8/zh_HK.BIG5HK.h"

#include <cerrno>

#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/encoding_common.h"

namespace {

// Each lead byte owns a block of 157 values: the trail bytes 0x40 to 0x7E
// take offsets 0 to 62 and 0xA1 to 0xFE offsets 63 to 156.
constexpr unsigned int kBlock = 157;
constexpr unsigned int kLowTrails = 0x7F - 0x40;  // 63
constexpr unsigned int kFirstDouble = 256;
constexpr unsigned int kLastDouble = kFirstDouble + (0xFE - 0x81 + 1) * kBlock - 1;  // 20,037
static_assert(kLastDouble == 20037);

[[nodiscard]] constexpr unsigned int dense_of(unsigned int lead, unsigned int trail) noexcept {
    const unsigned int offset = trail <= 0x7E ? trail - 0x40 : trail - 0xA1 + kLowTrails;
    return kFirstDouble + (lead - 0x81) * kBlock + offset;
}

}  // namespace

extern "C" ICV_EXPORT int __mbtowc_dense_big5hk(void * /*handle*/, unsigned int *pwc,
                                                const char *s, unsigned int n) {
    if (s == nullptr) return 0;  // no shift states to report
    // Nothing to look at: the first byte is not classified, so errno keeps
    // its value whatever byte lies at s.
    if (n == 0) return -1;
    const auto *bytes = reinterpret_cast<const unsigned char *>(s);
    const unsigned int b0 = bytes[0];
    if (b0 < 0x80) {
        if (pwc != nullptr) *pwc = b0;
        return b0 != 0 ? 1 : 0;
    }
    if (!hkiconv::is_big5_lead(b0)) {
        errno = EILSEQ;
        return -1;
    }
    if (n == 1) return -1;  // incomplete, not illegal: errno stays
    const unsigned int b1 = bytes[1];
    if (!hkiconv::is_big5_trail(b1)) {
        errno = EILSEQ;
        return -1;
    }
    if (pwc != nullptr) *pwc = dense_of(b0, b1);
    return 2;
}

extern "C" ICV_EXPORT int __wctomb_dense_big5hk(void * /*handle*/, char *s, unsigned int wc) {
    if (s == nullptr) return 0;
    auto *bytes = reinterpret_cast<unsigned char *>(s);
    if (wc <= 0x7F) {
        bytes[0] = static_cast<unsigned char>(wc);
        return 1;
    }
    if (wc < kFirstDouble || wc > kLastDouble) return -1;
    const unsigned int d = wc - kFirstDouble;
    const unsigned int r = d % kBlock;
    bytes[0] = static_cast<unsigned char>(0x81 + d / kBlock);
    bytes[1] = static_cast<unsigned char>(r < kLowTrails ? 0x40 + r : 0xA1 - kLowTrails + r);
    return 2;
}
