#define ICV_SOURCE_FILE "host/pieces"
#include "host/pieces.h"

#include <cerrno>

#include "generic_iconv/icv_assert.h"
#include "hkiconv/icv_module.h"

namespace hkiconv_host {

namespace {

unsigned int clamp(std::size_t n, unsigned int max_piece) {
    return n > max_piece ? max_piece : static_cast<unsigned int>(n);
}

// A null input asks for a flush (with an output buffer) or a reset (without).
// The module ignores the input count then, and a flush writes a few bytes at
// most, so one call with the first piece of the room is exact.
std::size_t flush_or_reset(module_iconv_fn fn, void *cd, const char **inbuf, char **outbuf,
                           std::size_t *outbytesleft, unsigned int max_piece) {
    unsigned int unused_in = 0;
    if (outbuf == nullptr || *outbuf == nullptr || outbytesleft == nullptr) {
        unsigned int r = fn(cd, inbuf, &unused_in, nullptr, nullptr);
        return r == ICV_ERROR ? static_cast<std::size_t>(-1) : r;
    }
    char *op = *outbuf;
    unsigned int ol = clamp(*outbytesleft, max_piece);
    unsigned int r = fn(cd, inbuf, &unused_in, &op, &ol);
    int saved = errno;
    *outbytesleft -= static_cast<std::size_t>(op - *outbuf);
    *outbuf = op;
    errno = saved;
    return r == ICV_ERROR ? static_cast<std::size_t>(-1) : r;
}

}  // namespace

std::size_t convert_in_pieces(module_iconv_fn fn, void *cd, const char **inbuf,
                              std::size_t *inbytesleft, char **outbuf,
                              std::size_t *outbytesleft, unsigned int max_piece) {
    ICV_ASSERT(max_piece > 0);
    if (inbuf == nullptr || *inbuf == nullptr)
        return flush_or_reset(fn, cd, inbuf, outbuf, outbytesleft, max_piece);

    std::size_t total = 0;
    for (;;) {
        const char *ip = *inbuf;
        char *op = *outbuf;
        unsigned int il = clamp(*inbytesleft, max_piece);
        unsigned int ol = clamp(*outbytesleft, max_piece);
        unsigned int r = fn(cd, &ip, &il, &op, &ol);
        int error = errno;
        auto took = static_cast<std::size_t>(ip - *inbuf);
        auto wrote = static_cast<std::size_t>(op - *outbuf);
        ICV_ASSERT(took <= *inbytesleft && wrote <= *outbytesleft);
        *inbuf = ip;
        *inbytesleft -= took;
        *outbuf = op;
        *outbytesleft -= wrote;

        if (r != ICV_ERROR) {
            total += r;
            // Success uses up the piece's input; go on only while input lies
            // beyond the piece.
            if (*inbytesleft == 0 || il != 0) {
                errno = error;
                return total;
            }
            continue;
        }
        // The module stopped at the edge of a piece, not of the caller's
        // buffer: the next piece starts where it stopped and is larger than
        // what was left of this one, so the call goes on where one whole call
        // would have.
        if (error == E2BIG && clamp(*outbytesleft, max_piece) > ol) continue;
        if (error == EINVAL && clamp(*inbytesleft, max_piece) > il) continue;
        errno = error;
        return static_cast<std::size_t>(-1);
    }
}

}  // namespace hkiconv_host
