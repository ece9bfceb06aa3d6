// Packs up to four bytes into one integer code, unpacks such a code again and looks codes up in
// sorted tables.
#define ICV_SOURCE_FILE "encodings/encoding_common"
#include "encoding_common.h"

#include "generic_iconv/icv_assert.h"

namespace hkiconv {

unsigned int mb_to_inc(const unsigned char *mb, unsigned int len) noexcept {
    ICV_ASSERT(len <= 4);
    unsigned int inc = 0;
    for (unsigned int i = 0; i < len; ++i) inc = (inc << 8) | mb[i];
    return inc;
}

// Leading zero bytes do not survive a round trip: 00 41 packs to 0x41 and comes back as one byte.
// mb needs room for four.
void inc_to_mb(unsigned char *mb, unsigned int *len, unsigned int inc) noexcept {
    unsigned int n = 1;
    if (inc & 0xFF000000u)
        n = 4;
    else if (inc & 0x00FF0000u)
        n = 3;
    else if (inc & 0x0000FF00u)
        n = 2;
    for (unsigned int i = 0; i < n; ++i)
        mb[i] = static_cast<unsigned char>(inc >> (8 * (n - 1 - i)));
    *len = n;
}

// An empty table gives hi = -1, so the loop is skipped and -1 returned.
int binsearch(unsigned int key, const code_pair *table, int count) noexcept {
    int lo = 0;
    int hi = count - 1;
    while (lo <= hi) {
        const int mid = lo + (hi - lo) / 2;
        if (key < table[mid].key)
            hi = mid - 1;
        else if (key > table[mid].key)
            lo = mid + 1;
        else
            return mid;
    }
    return -1;
}

}  // namespace hkiconv
