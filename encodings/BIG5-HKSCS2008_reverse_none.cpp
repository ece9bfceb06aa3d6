// The reverse table of a module that converts only from BIG5-HKSCS: it maps
// nothing, and its one pair is never matched because code points below 0x80
// never reach the search.
#include "encodings/BIG5-HKSCS2008_reverse.h"

#include "encodings/encoding_common.h"

extern "C" ICV_EXPORT const code_pair unicode_big5hk2008_tab[1] = {{0, 0}};

namespace hkiconv {

const int kUnicodeBig5hk2008Pairs = 1;

}  // namespace hkiconv
