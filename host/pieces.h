// Converting buffers of any size through a module whose counts are unsigned
// 32-bit values. Kept apart from the rest of the library so that tests can
// drive it with a tiny piece size and compare against one whole call.
#ifndef HKICONV_HOST_PIECES_H
#define HKICONV_HOST_PIECES_H

#include <cstddef>

namespace hkiconv_host {

using module_iconv_fn = unsigned int (*)(void *handle, const char **inbuf,
                                         unsigned int *inbytesleft, char **outbuf,
                                         unsigned int *outbytesleft);

// One iconv(3)-style call on the module handle cd, made of as many module
// calls as it takes when a count exceeds max_piece. The outcome (positions,
// counts, errno, return value) is the one a single module call with the
// whole counts would give. Returns (size_t)-1 on failure.
std::size_t convert_in_pieces(module_iconv_fn fn, void *cd, const char **inbuf,
                              std::size_t *inbytesleft, char **outbuf,
                              std::size_t *outbytesleft, unsigned int max_piece);

}  // namespace hkiconv_host

#endif
