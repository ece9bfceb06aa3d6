// The entry points that every pairing shares. They touch only the state and
// the engine; the pairing itself is bound by the module's own _icv_open.
#define ICV_SOURCE_FILE "generic_iconv/iconv_common_impl"
#include <cerrno>
#include <cstdlib>

#include "encodings/encoding_common.h"
#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/icv_assert.h"

extern "C" ICV_EXPORT void *_icv_open_attr(int flags, void * /*reserved*/) {
    void *handle = _icv_open();
    if (handle != ICV_NO_HANDLE) static_cast<conv_state *>(handle)->behavior = flags;
    return handle;
}

extern "C" ICV_EXPORT unsigned int _icv_iconv(void *handle, const char **inbuf,
                                              unsigned int *inbytesleft, char **outbuf,
                                              unsigned int *outbytesleft) {
    return _generic_iconv(static_cast<conv_state *>(handle), inbuf, inbytesleft, outbuf,
                          outbytesleft);
}

extern "C" ICV_EXPORT void _icv_close(void *handle) {
    if (handle == nullptr) {
        errno = EBADF;
        return;
    }
    auto *st = static_cast<conv_state *>(handle);
    _generic_iconv_close(st);
    std::free(st);
}
