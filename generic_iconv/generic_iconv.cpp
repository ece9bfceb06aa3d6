// The generic conversion engine: preparing and releasing a state, the
// conversion loop, the output stage and the flush. It knows no encoding;
// every character goes source read -> inc -> UCS-4 -> target inc -> write
// through the descriptors of the state.
#define ICV_SOURCE_FILE "generic_iconv/generic_iconv"
#include "generic_iconv/generic_iconv.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "generic_iconv/conversion_loop.h"
#include "generic_iconv/icv_assert.h"
#include "generic_iconv/icv_export.h"

namespace hkiconv {

const unsigned int GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX[4] = {'I', 'L', '-', '-'};
const unsigned int GENERIC_NON_ID_UCS4_REPLACE_PREFIX[4] = {'N', 'I', '-', '-'};

namespace {

constexpr char kTranslitPath[] = "/usr/lib/iconv/cjkv_translit.so.1";
constexpr char kTranslitSymbol[] = "transliterate";

// Loads of the plug-in that this module's handles hold now. While there is
// one, the file is mapped under its path and dlopen only counts a
// reference. While there is none, a missing file (the common case) is told
// by one access(2), which costs a fraction of the failed open(2) and the
// error message that dlopen makes of it; the next open asks again, so a
// plug-in installed in between is loaded by it.
std::atomic<unsigned> translit_loads{0};

void *load_translit() {
    if (translit_loads.load(std::memory_order_relaxed) == 0 && access(kTranslitPath, F_OK) != 0 &&
        errno == ENOENT)
        return nullptr;
    void *handle = dlopen(kTranslitPath, RTLD_LAZY);
    if (handle != nullptr) translit_loads.fetch_add(1, std::memory_order_relaxed);
    return handle;
}

}  // namespace

void generic_output_str(conv_state *st, const unsigned int *str, unsigned int len,
                        unsigned char **outbuf, unsigned int *outbytesleft) noexcept {
    const encoding_desc *to = st->to_enc;
    if (to->save_state) to->save_state(st->to_enc_udata);
    unsigned char *const entry_out = *outbuf;
    const unsigned int entry_left = *outbytesleft;
    const unsigned int n = len / kIncBytes;
    const auto output = st->to_wchar ? to->output_wchar : to->output_char;

    for (unsigned int i = 0; i < n; ++i) {
        unsigned int values[4];
        unsigned int count = 1;
        values[0] = str[i];
        if (str[i] >= ICV_PINC_BASE && st->comp_tab != nullptr && st->comp_mode == 1) {
            count = 0;
            for (unsigned int e = 0; e < st->comp_tab_len; ++e) {
                if (st->comp_tab[e].pinc == str[i]) {
                    count = st->comp_tab[e].seq_len;
                    for (unsigned int k = 0; k < count; ++k) values[k] = st->comp_tab[e].seq[k];
                    break;
                }
            }
        }
        for (unsigned int k = 0; k < count; ++k) {
            const int written = output(st, values[k], *outbuf, *outbytesleft);
            if (written <= 0) {
                *outbuf = entry_out;
                *outbytesleft = entry_left;
                if (to->restore_state) to->restore_state(st->to_enc_udata);
                return;
            }
            *outbuf += written;
            *outbytesleft -= static_cast<unsigned int>(written);
        }
    }
}

void generic_write_held_incs(conv_state *st, const unsigned int *incs, unsigned int count,
                             unsigned char **outbuf, unsigned int *outbytesleft) noexcept {
    const unsigned int len = count * static_cast<unsigned int>(sizeof(unsigned int));
    if (st->from_enc == st->to_enc) {
        generic_output_str(st, incs, len, outbuf, outbytesleft);
        return;
    }
    unsigned int target[kTargetBufIncs];
    int target_len = 0;
    incs_to_incs(st, target, &target_len, incs, len);
    generic_output_str(st, target, static_cast<unsigned int>(target_len), outbuf, outbytesleft);
}

bool generic_write_held_escape(conv_state *st, unsigned char **outbuf,
                               unsigned int *outbytesleft) noexcept {
    generic_write_held_incs(st, st->hex_buf, static_cast<unsigned int>(st->hex_buf_len), outbuf,
                            outbytesleft);
    if (st->_errno == E2BIG) return false;
    st->hex_buf_len = 0;
    return true;
}

void incs_to_incs(conv_state *st, unsigned int *out, int *out_len, const unsigned int *in,
                  unsigned int in_len) noexcept {
    unsigned int *place = out;
    const unsigned int n = in_len / kIncBytes;
    for (unsigned int i = 0; i < n; ++i) {
        unsigned int ucs4[kUcs4BufChars];
        int ucs4_len = 0;
        int ret_len = st->from_enc->inc_to_ucs4(ucs4, &ucs4_len, in[i]);
        ICV_ASSERT(ret_len > 0);
        ret_len = st->to_enc->ucs4_to_inc(place, ucs4, ucs4_len);
        ICV_ASSERT(ret_len > 0);
        place += static_cast<unsigned int>(ret_len) / kIncBytes;
    }
    *out_len = static_cast<int>(place - out) * static_cast<int>(sizeof(unsigned int));
}

unsigned int generic_iconv_convert(conv_state *st, const unsigned char **inbuf,
                                   unsigned int *inbytesleft, unsigned char **outbuf,
                                   unsigned int *outbytesleft) noexcept {
    return run_conversion_loop<DescriptorLoopOps>(st, inbuf, inbytesleft, outbuf, outbytesleft);
}

unsigned int generic_iconv_reset(conv_state *st, unsigned char **outbuf,
                                 unsigned int *outbytesleft) noexcept {
    // A flush stops on no input.
    st->stop = 0;
    if (outbuf != nullptr && *outbuf != nullptr) {
        st->_errno = 0;
        if (st->from_enc->restore_state) st->from_enc->restore_state(st->from_enc_udata);
        if (st->hex_buf_len > 0 && !generic_write_held_escape(st, outbuf, outbytesleft)) {
            errno = E2BIG;
            return ICV_ERROR;
        }
        // Waiting composition characters go out as the loop would have
        // written them: unmapped between identical descriptors, through
        // non-identical handling where the target has no form for them.
        if (st->comp_buf_len > 0 && !generic_compose_flush(st, outbuf, outbytesleft)) {
            errno = E2BIG;
            return ICV_ERROR;
        }
        if (st->to_enc->write_reset) {
            const int written = st->to_enc->write_reset(st, *outbuf, *outbytesleft);
            if (st->_errno == E2BIG) {
                errno = E2BIG;
                return ICV_ERROR;
            }
            *outbuf += written;
            *outbytesleft -= static_cast<unsigned int>(written);
        }
    }
    st->_errno = 0;
    if (st->from_enc->init_udata) (void)st->from_enc->init_udata(&st->from_enc_udata);
    if (st->to_enc->init_udata) (void)st->to_enc->init_udata(&st->to_enc_udata);
    return 0;
}

}  // namespace hkiconv

using namespace hkiconv;

extern "C" ICV_EXPORT int _generic_iconv_open(conv_state *st) {
    ICV_ASSERT(st != NULL && st->from_enc_udata == NULL && st->to_enc_udata == NULL);
    ICV_ASSERT(!st->from_wchar || !st->to_wchar);
    ICV_ASSERT(st->from_wchar? (NULL != st->from_enc->read_wchar): 1);
    ICV_ASSERT(st->to_wchar? (NULL != st->to_enc->output_wchar): 1);

    int result = 1;
    if (st->from_enc->init_udata) result = st->from_enc->init_udata(&st->from_enc_udata) > 0 ? 1 : 0;
    if (st->to_enc->init_udata && result == 1)
        result = st->to_enc->init_udata(&st->to_enc_udata) > 0 ? 1 : 0;

    // The plug-in is optional; its absence only matters when a character
    // has no form in the target and transliteration was asked for. A failed
    // load or lookup may change errno, which must still say why preparing
    // a scratch failed (ENOMEM). While a host holds a load of its own (the
    // adapter's pooled handles, libhkiconv's handle kept per module), the
    // load here and the unload at close only count references.
    const int saved_errno = errno;
    st->translit_handle = load_translit();
    if (st->translit_handle != nullptr)
        st->translit_fn = reinterpret_cast<icv_translit_fn>(dlsym(st->translit_handle, kTranslitSymbol));
    errno = saved_errno;
    return result;
}

extern "C" ICV_EXPORT void _generic_iconv_close(conv_state *st) {
    if (st->from_enc_udata != nullptr) {
        std::free(st->from_enc_udata);
        st->from_enc_udata = nullptr;
    }
    if (st->to_enc_udata != nullptr) {
        std::free(st->to_enc_udata);
        st->to_enc_udata = nullptr;
    }
    if (st->translit_handle != nullptr) {
        dlclose(st->translit_handle);
        translit_loads.fetch_sub(1, std::memory_order_relaxed);
        st->translit_handle = nullptr;
        st->translit_fn = nullptr;
    }
}

extern "C" ICV_EXPORT unsigned int _generic_iconv(conv_state *st, const char **inbuf,
                                                  unsigned int *inbytesleft, char **outbuf,
                                                  unsigned int *outbytesleft) {
    if (st == nullptr) {
        errno = EBADF;
        return ICV_ERROR;
    }
    unsigned char *out = outbuf != nullptr ? reinterpret_cast<unsigned char *>(*outbuf) : nullptr;
    unsigned int result;
    if (inbuf == nullptr || *inbuf == nullptr) {
        result = generic_iconv_reset(st, outbuf != nullptr ? &out : nullptr, outbytesleft);
    } else {
        const auto *in = reinterpret_cast<const unsigned char *>(*inbuf);
        result = generic_iconv_convert(st, &in, inbytesleft, &out, outbytesleft);
        *inbuf = reinterpret_cast<const char *>(in);
    }
    if (outbuf != nullptr) *outbuf = reinterpret_cast<char *>(out);
    return result;
}
