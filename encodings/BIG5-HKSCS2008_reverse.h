// The reverse table of BIG5-HKSCS (UCS-4 to BIG5-HKSCS code) belongs to the
// module rather than to the encoding: a module that only reads BIG5-HKSCS
// links the one-pair table of BIG5-HKSCS2008_reverse_none.cpp, a module that
// writes it links the table generated from the data file. The writer
// searches whichever table is linked, over its own number of pairs.
#ifndef HKICONV_ENCODINGS_BIG5HKSCS2008_REVERSE_H
#define HKICONV_ENCODINGS_BIG5HKSCS2008_REVERSE_H

#include "hkiconv/icv_module.h"

namespace hkiconv {

// Number of pairs of unicode_big5hk2008_tab in this module.
extern const int kUnicodeBig5hk2008Pairs;

}  // namespace hkiconv

#endif
