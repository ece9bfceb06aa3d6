// The bulk step for every processor: ASCII runs copied 16 bytes a store
// (SSE2, which every x86-64 processor has) or 8 bytes a word, and the
// double-byte characters that have a cell written one by one from the
// dense index. It has no block path.
#define ICV_SOURCE_FILE "BIG5-HKSCS2008%UTF-8/big5hk_utf8_baseline"
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "BIG5-HKSCS2008%UTF-8/big5hk_utf8_index.h"
#include "BIG5-HKSCS2008%UTF-8/big5hk_utf8_kernels.h"

namespace hkiconv::big5hk_utf8 {
namespace {

struct BaselineLevel {
    static constexpr bool kHasBlocks = false;
    static constexpr unsigned int kSkipAfterMiss = 8;
    static constexpr bool kMaskedStores = false;
    template <bool>
    static void blocks(const unsigned char *&, const unsigned char *, unsigned char *&) noexcept {}
};

#include "BIG5-HKSCS2008%UTF-8/big5hk_utf8_bulk.inc"

}  // namespace

template <>
BulkPositions Kernels::bulk<Level::baseline>(bool nul_stops, const unsigned char *in, const unsigned char *in_end,
                                             unsigned char *out, unsigned char *out_end) noexcept {
    return bulk_step<BaselineLevel>(nul_stops, in, in_end, out, out_end);
}

}  // namespace hkiconv::big5hk_utf8
