// The one conversion call that every pairing supplies itself, as it supplies
// _icv_open: _icv_iconv hands its arguments to it. A pairing without a loop
// of its own forwards them to _generic_iconv; a pairing with one chooses,
// call by call, between its own loop and the engine's.
#ifndef HKICONV_PAIRING_ENTRY_H
#define HKICONV_PAIRING_ENTRY_H

#include "hkiconv/icv_module.h"

namespace hkiconv {

[[nodiscard]] unsigned int pairing_iconv(conv_state *st, const char **inbuf,
                                         unsigned int *inbytesleft, char **outbuf,
                                         unsigned int *outbytesleft) noexcept;

}  // namespace hkiconv

#endif
