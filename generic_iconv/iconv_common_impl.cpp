// The entry points that every pairing shares. They touch only the state and
// the engine; the pairing itself is bound by the module's own _icv_open.
#define ICV_SOURCE_FILE "generic_iconv/iconv_common_impl"
#include <cerrno>
#include <cstdlib>

#include "generic_iconv/conversion_loop.h"
#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/icv_assert.h"
#include "generic_iconv/icv_export.h"
#include "generic_iconv/pairing_entry.h"

extern "C" ICV_EXPORT void *_icv_open_attr(int flags, void * /*reserved*/) {
    void *handle = _icv_open();
    if (handle != ICV_NO_HANDLE) static_cast<conv_state *>(handle)->behavior = flags;
    return handle;
}

extern "C" ICV_EXPORT unsigned int _icv_iconv(void *handle, const char **inbuf,
                                              unsigned int *inbytesleft, char **outbuf,
                                              unsigned int *outbytesleft) {
    return hkiconv::pairing_iconv(static_cast<conv_state *>(handle), inbuf, inbytesleft, outbuf,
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

namespace {

constexpr int kDropBits = BEHAV_ILLEGAL_DROP | BEHAV_NONID_DROP;

}  // namespace

extern "C" ICV_EXPORT int _icv_iconvctl(void *handle, int request, int *arg) {
    auto *cd = static_cast<conv_state *>(handle);
    ICV_ASSERT(cd != NULL && arg != NULL);
    switch (request) {
        case CTL_GET_BEHAVIOR: *arg = cd->behavior; break;
        case CTL_GET_DROP: *arg = (cd->behavior & kDropBits) != 0 ? 1 : 0; break;
        case CTL_GET_TRANSLIT: *arg = (cd->behavior & BEHAV_NONID_TRANSLIT) != 0 ? 1 : 0; break;
        case CTL_SET_BEHAVIOR: cd->behavior = *arg; break;
        case CTL_SET_DROP:
            cd->behavior = *arg != 0 ? (cd->behavior | kDropBits) : (cd->behavior & ~kDropBits);
            break;
        case CTL_SET_TRANSLIT:
            cd->behavior = *arg != 0 ? (cd->behavior | BEHAV_NONID_TRANSLIT)
                                     : (cd->behavior & ~BEHAV_NONID_TRANSLIT);
            break;
        case CTL_IS_TRIVIAL: *arg = cd->trivial; break;
        case CTL_GET_STOP:
            // The record speaks only for a call that failed on its input; a
            // road that answers a call without the loop leaves it alone.
            *arg = cd->_errno == EILSEQ || cd->_errno == EINVAL ? static_cast<int>(cd->stop) : 0;
            break;
        case CTL_GET_ILLEGAL_COUNT:
            *arg = hkiconv::counts_repairs(cd)
                       ? static_cast<int>(cd->non_id_count - hkiconv::unmapped_repairs(cd))
                       : 0;
            break;
        case CTL_GET_UNMAPPED_COUNT:
            *arg = hkiconv::counts_repairs(cd) ? static_cast<int>(hkiconv::unmapped_repairs(cd)) : 0;
            break;
        default: errno = ENOTSUP; return -1;
    }
    return 0;
}

extern "C" ICV_EXPORT unsigned int _icv_iconvstr(const char *inarray, unsigned int *inbytesleft,
                                                 char *outarray, unsigned int *outbytesleft,
                                                 int flags) {
    // Only the NUL and substitution rules reach a one-shot conversion.
    void *handle = _icv_open_attr(flags & (BEHAV_NUL_CONTINUE | BEHAV_ILLEGAL_SUBSTITUTE), nullptr);
    if (handle == ICV_NO_HANDLE) return ICV_ERROR;
    auto *st = static_cast<conv_state *>(handle);
    st->via_iconvstr = 1;

    // The caller's arrays stay where they are; the lengths tell how far the
    // conversion got.
    const char *in = inarray;
    char *out = outarray;
    unsigned int result = _icv_iconv(handle, &in, inbytesleft, &out, outbytesleft);
    const int condition = st->_errno;
    if (condition == 0) {
        if (_icv_iconv(handle, nullptr, inbytesleft, &out, outbytesleft) == ICV_ERROR)
            result = ICV_ERROR;
    } else if (condition == EILSEQ || condition == EINVAL) {
        // The caller must learn why the conversion stopped, not how the
        // flush went.
        (void)_icv_iconv(handle, nullptr, inbytesleft, &out, outbytesleft);
        errno = condition;
    }
    // Releasing the plug-in must not disturb the error number reported.
    const int saved = errno;
    _icv_close(handle);
    errno = saved;
    return result;
}
