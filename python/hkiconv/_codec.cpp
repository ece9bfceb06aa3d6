// The codec's decode and encode calls as compiled functions, so that a
// bytes.decode() or str.encode() reaches libhkiconv without the ctypes
// layer: the errors "strict", "replace" and "ignore" are answered here, in
// one pass over the input; any other handler goes to the package's own
// Python functions, which give it every error with its place.
//
// The library is the one the package loaded (its dlopen handle comes from
// the package), so the extension finds libhkiconv exactly where the
// package does and has no link-time dependency on it.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <dlfcn.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// The vector steps are for x86-64; elsewhere the scalar loops do it all.
#if defined(__x86_64__)
#define CODEC_X86 1
#include <immintrin.h>
#else
#define CODEC_X86 0
#endif

// Built with the project, the library's own header; built by pip from the
// package alone, the few declarations of it the codec uses, which are the
// library's stable interface (the ctypes path declares the same).
#if __has_include("hkiconv/hkiconv.h")
#include "hkiconv/hkiconv.h"
#else
extern "C" {
typedef struct hkiconv_conversion *hkiconv_t;
typedef struct hkiconv_attr {
    const char *module_dir;
    int flags;
} hkiconv_attr;
}
#define HKICONV_INVALID (reinterpret_cast<hkiconv_t>(~static_cast<size_t>(0)))
#define HKICONV_ATTR_INIT {NULL, 0}
#define HKICONV_ILLEGAL_DROP 0x0100
#define HKICONV_NONID_DROP 0x0800
#define HKICONV_STOP_UNMAPPED 2
#endif

namespace {

constexpr const char kName[] = "big5-hkscs-2008";
constexpr const char kReason[] = "illegal multibyte sequence";
constexpr const char kIncomplete[] = "incomplete multibyte sequence";
constexpr const char kBig5[] = "BIG5-HKSCS2008";
constexpr const char kUtf8[] = "UTF-8";
constexpr size_t kFailed = static_cast<size_t>(-1);

struct Library {
    hkiconv_t (*open_attr)(const char *, const char *, const hkiconv_attr *);
    size_t (*convert)(hkiconv_t, char **, size_t *, char **, size_t *);
    int (*close)(hkiconv_t);
    const char *(*last_error)();
    int (*stop)(hkiconv_t, size_t *);
};

// Everything below is reached with the interpreter's lock held.
Library lib;
bool loaded = false;
PyObject *loader = nullptr;      // returns the library's dlopen handle
PyObject *py_decode = nullptr;   // (data, errors, final) -> (str, consumed)
PyObject *py_encode = nullptr;   // (text, errors, final) -> (bytes, consumed)
// Module calls and opens, for the tests that show each error costs one
// call and a call costs no open.
unsigned long long module_calls = 0;
unsigned long long opens = 0;

enum Errors { kStrict, kReplace, kIgnore, kOther };

Errors errors_mode(const char *errors) {
    if (errors == nullptr || std::strcmp(errors, "strict") == 0) return kStrict;
    if (std::strcmp(errors, "replace") == 0) return kReplace;
    if (std::strcmp(errors, "ignore") == 0) return kIgnore;
    return kOther;
}

bool load() {
    if (loaded) return true;
    PyObject *handle = PyObject_CallNoArgs(loader);
    if (handle == nullptr) return false;
    void *h = PyLong_AsVoidPtr(handle);
    Py_DECREF(handle);
    if (h == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_OSError, "no handle for libhkiconv");
        return false;
    }
    Library found;
    found.open_attr = reinterpret_cast<decltype(found.open_attr)>(dlsym(h, "hkiconv_open_attr"));
    found.convert = reinterpret_cast<decltype(found.convert)>(dlsym(h, "hkiconv"));
    found.close = reinterpret_cast<decltype(found.close)>(dlsym(h, "hkiconv_close"));
    found.last_error = reinterpret_cast<decltype(found.last_error)>(dlsym(h, "hkiconv_last_error"));
    found.stop = reinterpret_cast<decltype(found.stop)>(dlsym(h, "hkiconv_stop"));
    if (!found.open_attr || !found.convert || !found.close || !found.last_error || !found.stop) {
        PyErr_SetString(PyExc_OSError, "libhkiconv lacks one of the calls the codec needs");
        return false;
    }
    lib = found;
    loaded = true;
    return true;
}

// One kept conversion per direction and set of flags: a call of the codec
// costs no open. A call that finds its conversion busy (an error handler
// or a finalizer that converts again while an outer call is under way)
// opens one of its own for the time it needs it.
struct Slot {
    const char *tocode;
    const char *fromcode;
    int flags;
    hkiconv_t cd;
    bool busy;
};

// Decoding answers its errors itself, so one conversion serves every
// handler; encoding leaves "ignore" to the module.
Slot slots[] = {
    {kUtf8, kBig5, 0, nullptr, false},
    {kBig5, kUtf8, 0, nullptr, false},
    {kBig5, kUtf8, HKICONV_ILLEGAL_DROP | HKICONV_NONID_DROP, nullptr, false},
};
enum SlotIndex { kDecodeStrict, kEncodeStrict, kEncodeIgnore };

class Taken {
  public:
    explicit Taken(Slot &slot) : slot_(slot) {}
    Taken(const Taken &) = delete;
    Taken &operator=(const Taken &) = delete;
    ~Taken() {
        if (cd_ == nullptr) return;
        if (own_) {
            lib.close(cd_);
        } else {
            if (!initial_) lib.convert(cd_, nullptr, nullptr, nullptr, nullptr);
            slot_.busy = false;
        }
    }
    // The conversion is known to be in its initial state (a flush just
    // wrote what it held): no reset is needed when it is given back.
    void initial() { initial_ = true; }
    // False with the exception set.
    bool open() {
        if (!load()) return false;
        if (slot_.cd != nullptr && !slot_.busy) {
            slot_.busy = true;
            cd_ = slot_.cd;
            return true;
        }
        hkiconv_attr attr = HKICONV_ATTR_INIT;
        attr.flags = slot_.flags;
        hkiconv_t cd = lib.open_attr(slot_.tocode, slot_.fromcode, &attr);
        if (cd == nullptr || cd == HKICONV_INVALID) {
            raise_open_error(errno);
            return false;
        }
        ++opens;
        if (slot_.cd == nullptr) {
            slot_.cd = cd;
            slot_.busy = true;
        } else {
            own_ = true;
        }
        cd_ = cd;
        return true;
    }
    hkiconv_t cd() const { return cd_; }

  private:
    // The OSError the Python path raises, with the library's message.
    void raise_open_error(int err) {
        const char *why = lib.last_error();
        PyObject *text = PyUnicode_DecodeUTF8(why, static_cast<Py_ssize_t>(std::strlen(why)),
                                              "replace");
        if (text == nullptr) return;
        PyObject *exc = PyObject_CallFunction(PyExc_OSError, "iN", err,
                                              PyUnicode_FromFormat("cannot open the %s to %s conversion: %U",
                                                                   slot_.fromcode, slot_.tocode, text));
        Py_DECREF(text);
        if (exc == nullptr) return;
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc);
        Py_DECREF(exc);
    }

    Slot &slot_;
    hkiconv_t cd_ = nullptr;
    bool own_ = false;
    bool initial_ = false;
};

// The (result, consumed) pair a codec call returns, taking the reference
// to result; null with the exception set.
PyObject *result_pair(PyObject *result, Py_ssize_t consumed) {
    PyObject *count = PyLong_FromSsize_t(consumed);
    PyObject *pair = count != nullptr ? PyTuple_New(2) : nullptr;
    if (pair == nullptr) {
        Py_DECREF(result);
        Py_XDECREF(count);
        return nullptr;
    }
    PyTuple_SET_ITEM(pair, 0, result);
    PyTuple_SET_ITEM(pair, 1, count);
    return pair;
}

// An exception object with the "unmapped" attribute the Python path gives
// it, raised.
void raise_with_unmapped(PyObject *exc, bool unmapped) {
    if (exc == nullptr) return;
    if (PyObject_SetAttrString(exc, "unmapped", unmapped ? Py_True : Py_False) == 0)
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
}

// A large result is written once from start to end into memory fresh
// from the system, and faulting it in four-kilobyte pages costs more than
// writing it; in huge pages, where the system gives them on request,
// almost nothing. They are asked for, as the result grows, only up to
// where it is certain to reach (its first certain bytes of the size
// allocated), so that no more memory is touched than is written, and only
// for results of many megabytes. advised is how far they were asked for.
void advise_huge(void *data, size_t size, size_t certain, size_t &advised) {
#if defined(MADV_HUGEPAGE)
    constexpr size_t kHuge = 2u << 20;
    constexpr size_t kLarge = 8u << 20;
    if (size < kLarge) return;
    auto start = reinterpret_cast<uintptr_t>(data);
    uintptr_t from = advised ? start + advised : (start + kHuge - 1) & ~(kHuge - 1);
    uintptr_t to = (start + (certain < size ? certain : size)) & ~(kHuge - 1);
    if (to <= from) return;
    // Advice only: a refusal changes nothing.
    (void)madvise(reinterpret_cast<void *>(from), to - from, MADV_HUGEPAGE);
    advised = to - start;
#else
    (void)data;
    (void)size;
    (void)certain;
    (void)advised;
#endif
}

// ---------------------------------------------------------------- decode

constexpr size_t kOutRoom = 1 << 14;

// The width class of a text whose UTF-8 has top as its largest byte (the
// module writes shortest forms only).
Py_UCS4 maxchar_of(unsigned char top) {
    if (top < 0x80) return 0x7F;
    if (top < 0xC4) return 0xFF;
    if (top < 0xF0) return 0xFFFF;
    return 0x10FFFF;
}

template <typename Char>
size_t fill_scalar(Char *dst, const unsigned char *s, size_t n) {
    size_t i = 0;
    Char *d = dst;
    while (i < n) {
        unsigned c = s[i];
        if (c < 0x80) {
            // Runs of ASCII eight at a time.
            while (i + 8 <= n) {
                uint64_t w;
                std::memcpy(&w, s + i, 8);
                if (w & 0x8080808080808080ull) break;
                for (size_t k = 0; k < 8; ++k) d[k] = static_cast<Char>(s[i + k]);
                d += 8;
                i += 8;
            }
            while (i < n && s[i] < 0x80) *d++ = static_cast<Char>(s[i++]);
        } else if (c < 0xE0) {
            *d++ = static_cast<Char>(((c & 0x1F) << 6) | (s[i + 1] & 0x3Fu));
            i += 2;
        } else if (c < 0xF0) {
            *d++ = static_cast<Char>(((c & 0x0F) << 12) | ((s[i + 1] & 0x3Fu) << 6) |
                                     (s[i + 2] & 0x3Fu));
            i += 3;
        } else {
            *d++ = static_cast<Char>(((c & 0x07) << 18) | ((s[i + 1] & 0x3Fu) << 12) |
                                     ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu));
            i += 4;
        }
    }
    return static_cast<size_t>(d - dst);
}

#if CODEC_X86
// Text of two-byte width from UTF-8 without four-byte forms, 32 bytes a
// step with AVX-512: every byte is decoded as if it led a character, and
// the lanes of the bytes that do lead are kept. Ideographs and ASCII come
// in short runs of each, which a loop over characters keeps mispredicting.
// Each step writes 32 characters' room, so it runs while room remains;
// the scalar loop takes the rest. Returns the characters written.
__attribute__((target("avx512f,avx512bw,avx512vbmi2"))) size_t
fill_ucs2_avx512(uint16_t *dst, size_t room, const unsigned char *s, size_t n) {
    size_t i = 0;
    uint16_t *d = dst;
    const __m512i low6 = _mm512_set1_epi16(0x3F);
    const __m512i top2 = _mm512_set1_epi16(0xC0);
    const __m512i continuation = _mm512_set1_epi16(0x80);
    const __m512i two_limit = _mm512_set1_epi16(0xE0);
    while (i + 34 <= n && static_cast<size_t>(d - dst) + 32 <= room) {
        __m512i c = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + i)));
        __m512i b1 = _mm512_and_si512(
            _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + i + 1))), low6);
        __m512i b2 = _mm512_and_si512(
            _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + i + 2))), low6);
        __mmask32 lead = _mm512_cmpneq_epi16_mask(_mm512_and_si512(c, top2), continuation);
        __mmask32 ascii = _mm512_cmplt_epu16_mask(c, continuation);
        __mmask32 two = _mm512_cmplt_epu16_mask(c, two_limit);
        __m512i three_v = _mm512_or_si512(
            _mm512_or_si512(_mm512_slli_epi16(_mm512_and_si512(c, _mm512_set1_epi16(0x0F)), 12),
                            _mm512_slli_epi16(b1, 6)),
            b2);
        __m512i two_v = _mm512_or_si512(_mm512_slli_epi16(_mm512_and_si512(c, _mm512_set1_epi16(0x1F)), 6), b1);
        __m512i v = _mm512_mask_mov_epi16(three_v, two, two_v);
        v = _mm512_mask_mov_epi16(v, ascii, c);
        _mm512_storeu_si512(d, _mm512_maskz_compress_epi16(lead, v));
        d += __builtin_popcount(lead);
        i += 32;
    }
    // The rest, from the first byte that leads a character.
    while (i < n && (s[i] & 0xC0) == 0x80) ++i;
    return static_cast<size_t>(d - dst) + fill_scalar(d, s + i, n - i);
}

// The byte shuffles that keep the words of an eight-lane mask's set lanes,
// in order, at the front of a 128-bit vector: AVX2 has no compression.
struct WordCompress {
    alignas(16) unsigned char shuffle[256][16];
    constexpr WordCompress() : shuffle() {
        for (int mask = 0; mask < 256; ++mask) {
            int k = 0;
            for (int lane = 0; lane < 8; ++lane) {
                if (mask & (1 << lane)) {
                    shuffle[mask][2 * k] = static_cast<unsigned char>(2 * lane);
                    shuffle[mask][2 * k + 1] = static_cast<unsigned char>(2 * lane + 1);
                    ++k;
                }
            }
            for (; k < 8; ++k) shuffle[mask][2 * k] = shuffle[mask][2 * k + 1] = 0x80;
        }
    }
};
constexpr WordCompress kWordCompress;

// The AVX-512 step's work with AVX2, 16 bytes a step.
__attribute__((target("avx2,bmi2"))) size_t fill_ucs2_avx2(uint16_t *dst, size_t room,
                                                          const unsigned char *s, size_t n) {
    size_t i = 0;
    uint16_t *d = dst;
    const __m256i low6 = _mm256_set1_epi16(0x3F);
    const __m256i top2 = _mm256_set1_epi16(0xC0);
    const __m256i continuation = _mm256_set1_epi16(0x80);
    while (i + 18 <= n && static_cast<size_t>(d - dst) + 16 <= room) {
        __m256i c = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i)));
        __m256i b1 = _mm256_and_si256(
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i + 1))), low6);
        __m256i b2 = _mm256_and_si256(
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i + 2))), low6);
        // Words below 0x100: signed comparisons are exact.
        __m256i is_continuation = _mm256_cmpeq_epi16(_mm256_and_si256(c, top2), continuation);
        __m256i ascii = _mm256_cmpgt_epi16(continuation, c);
        __m256i two = _mm256_cmpgt_epi16(_mm256_set1_epi16(0xE0), c);
        __m256i three_v = _mm256_or_si256(
            _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(c, _mm256_set1_epi16(0x0F)), 12),
                            _mm256_slli_epi16(b1, 6)),
            b2);
        __m256i two_v = _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(c, _mm256_set1_epi16(0x1F)), 6), b1);
        __m256i v = _mm256_blendv_epi8(three_v, two_v, two);
        v = _mm256_blendv_epi8(v, c, ascii);
        unsigned lead = ~_pext_u32(static_cast<unsigned>(_mm256_movemask_epi8(is_continuation)), 0x55555555u) & 0xFFFFu;
        unsigned low = lead & 0xFF, high = lead >> 8;
        __m128i lo = _mm_shuffle_epi8(_mm256_castsi256_si128(v),
                                      _mm_load_si128(reinterpret_cast<const __m128i *>(kWordCompress.shuffle[low])));
        __m128i hi = _mm_shuffle_epi8(_mm256_extracti128_si256(v, 1),
                                      _mm_load_si128(reinterpret_cast<const __m128i *>(kWordCompress.shuffle[high])));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d), lo);
        d += __builtin_popcount(low);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d), hi);
        d += __builtin_popcount(high);
        i += 16;
    }
    while (i < n && (s[i] & 0xC0) == 0x80) ++i;
    return static_cast<size_t>(d - dst) + fill_scalar(d, s + i, n - i);
}

// The masks that keep the words of an eight-lane mask's set lanes, in
// order, at the front of a 128-bit vector without a byte shuffle (SSE2
// has none): each kept lane moves down by the number of lanes before it
// that are not kept, in steps of one, two and four lanes, the smaller
// steps first, so that no step lands on a lane still to be kept.
// Entry t of a mask marks the lanes that take the lane 2^t above them.
struct WordSteps {
    alignas(16) uint16_t step[256][3][8];
    unsigned char count[256];
    constexpr WordSteps() : step(), count() {
        for (int mask = 0; mask < 256; ++mask) {
            int at[8] = {}, down[8] = {}, kept = 0;
            for (int lane = 0; lane < 8; ++lane) {
                if (mask & (1 << lane)) {
                    at[kept] = lane;
                    down[kept] = lane - kept;
                    ++kept;
                }
            }
            count[mask] = static_cast<unsigned char>(kept);
            for (int t = 0; t < 3; ++t) {
                for (int k = 0; k < kept; ++k) {
                    if (down[k] & (1 << t)) {
                        at[k] -= 1 << t;
                        step[mask][t][at[k]] = 0xFFFF;
                    }
                }
            }
        }
    }
};
constexpr WordSteps kWordSteps;

// The AVX2 step's work with SSE2 alone, 16 bytes a step: each byte is
// decoded as if it led a character, as the low and the high byte of its
// character apart (the byte lanes take all 16 at once), and the words of
// the bytes that do lead are kept by kWordSteps; a block of ASCII is only
// widened. Writes up to eight characters' room past what it converts.
size_t fill_ucs2_sse2(uint16_t *dst, size_t room, const unsigned char *s, size_t n) {
    size_t i = 0;
    uint16_t *d = dst;
    const __m128i low6 = _mm_set1_epi8(0x3F);
    const __m128i top2 = _mm_set1_epi8(static_cast<char>(0xC0));
    while (i + 18 <= n && static_cast<size_t>(d - dst) + 24 <= room) {
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
        if (_mm_movemask_epi8(c) == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d), _mm_unpacklo_epi8(c, _mm_setzero_si128()));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 8), _mm_unpackhi_epi8(c, _mm_setzero_si128()));
            d += 16;
            i += 16;
            continue;
        }
        __m128i n1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i + 1));
        __m128i n2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i + 2));
        unsigned lead = ~static_cast<unsigned>(_mm_movemask_epi8(
                            _mm_cmpeq_epi8(_mm_and_si128(c, top2), _mm_set1_epi8(static_cast<char>(0x80))))) &
                        0xFFFFu;
        // As signed bytes ASCII is not negative, and the leads of
        // two-byte forms (like continuation bytes) are below -32. The
        // 16-bit shifts carry bits across bytes, which the masks drop.
        __m128i ascii = _mm_cmpgt_epi8(c, _mm_set1_epi8(-1));
        __m128i two = _mm_cmpgt_epi8(_mm_set1_epi8(-32), c);
        __m128i n1_low = _mm_and_si128(n1, low6);
        __m128i lo_two = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(c, 6), top2), n1_low);
        __m128i lo_three = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(n1, 6), top2), _mm_and_si128(n2, low6));
        __m128i hi_two = _mm_and_si128(_mm_srli_epi16(c, 2), _mm_set1_epi8(0x07));
        __m128i hi_three = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(c, 4), _mm_set1_epi8(static_cast<char>(0xF0))),
                                        _mm_and_si128(_mm_srli_epi16(n1_low, 2), _mm_set1_epi8(0x0F)));
        __m128i lo = _mm_or_si128(_mm_and_si128(two, lo_two), _mm_andnot_si128(two, lo_three));
        lo = _mm_or_si128(_mm_and_si128(ascii, c), _mm_andnot_si128(ascii, lo));
        __m128i hi = _mm_andnot_si128(ascii, _mm_or_si128(_mm_and_si128(two, hi_two), _mm_andnot_si128(two, hi_three)));
        for (int half = 0; half < 2; ++half) {
            __m128i v = half ? _mm_unpackhi_epi8(lo, hi) : _mm_unpacklo_epi8(lo, hi);
            unsigned mask = (lead >> (8 * half)) & 0xFF;
            const auto *step = reinterpret_cast<const __m128i *>(kWordSteps.step[mask]);
            for (int t = 0; t < 3; ++t) {
                __m128i take = _mm_load_si128(step + t);
                __m128i above = t == 0 ? _mm_srli_si128(v, 2) : t == 1 ? _mm_srli_si128(v, 4) : _mm_srli_si128(v, 8);
                v = _mm_or_si128(_mm_andnot_si128(take, v), _mm_and_si128(take, above));
            }
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d), v);
            d += kWordSteps.count[mask];
        }
        i += 16;
    }
    while (i < n && (s[i] & 0xC0) == 0x80) ++i;
    return static_cast<size_t>(d - dst) + fill_scalar(d, s + i, n - i);
}

// kWordSteps for the four 32-bit lanes of a 128-bit vector: steps of one
// and two lanes.
struct LaneSteps {
    alignas(16) uint32_t step[16][2][4];
    unsigned char count[16];
    constexpr LaneSteps() : step(), count() {
        for (int mask = 0; mask < 16; ++mask) {
            int at[4] = {}, down[4] = {}, kept = 0;
            for (int lane = 0; lane < 4; ++lane) {
                if (mask & (1 << lane)) {
                    at[kept] = lane;
                    down[kept] = lane - kept;
                    ++kept;
                }
            }
            count[mask] = static_cast<unsigned char>(kept);
            for (int t = 0; t < 2; ++t) {
                for (int k = 0; k < kept; ++k) {
                    if (down[k] & (1 << t)) {
                        at[k] -= 1 << t;
                        step[mask][t][at[k]] = 0xFFFFFFFFu;
                    }
                }
            }
        }
    }
};
constexpr LaneSteps kLaneSteps;

// UTF-8 to four-byte text (any text with a character beyond the first
// plane) with SSE2, at every level, as fill_ucs2_sse2 does it: the low,
// middle and high bytes of each byte's character in byte lanes, made into
// 32-bit lanes and kept by kLaneSteps four at a time. Writes up to four
// characters' room past what it converts.
size_t fill_ucs4_sse2(Py_UCS4 *dst, size_t room, const unsigned char *s, size_t n) {
    size_t i = 0;
    Py_UCS4 *d = dst;
    const __m128i zero = _mm_setzero_si128();
    const __m128i low6 = _mm_set1_epi8(0x3F);
    const __m128i top2 = _mm_set1_epi8(static_cast<char>(0xC0));
    const __m128i top4 = _mm_set1_epi8(static_cast<char>(0xF0));
    const __m128i low4 = _mm_set1_epi8(0x0F);
    while (i + 19 <= n && static_cast<size_t>(d - dst) + 24 <= room) {
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
        if (_mm_movemask_epi8(c) == 0) {
            __m128i lo = _mm_unpacklo_epi8(c, zero), hi = _mm_unpackhi_epi8(c, zero);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d), _mm_unpacklo_epi16(lo, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 4), _mm_unpackhi_epi16(lo, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 8), _mm_unpacklo_epi16(hi, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 12), _mm_unpackhi_epi16(hi, zero));
            d += 16;
            i += 16;
            continue;
        }
        __m128i n1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i + 1));
        __m128i n2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i + 2));
        __m128i n3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i + 3));
        unsigned lead = ~static_cast<unsigned>(_mm_movemask_epi8(
                            _mm_cmpeq_epi8(_mm_and_si128(c, top2), _mm_set1_epi8(static_cast<char>(0x80))))) &
                        0xFFFFu;
        // As signed bytes: ASCII is not negative, leads of two-byte forms
        // are below -32 (0xE0) and those of three-byte ones below -16.
        __m128i ascii = _mm_cmpgt_epi8(c, _mm_set1_epi8(-1));
        __m128i two = _mm_cmpgt_epi8(_mm_set1_epi8(-32), c);
        __m128i three = _mm_cmpgt_epi8(_mm_set1_epi8(-16), c);
        __m128i n1_low = _mm_and_si128(n1, low6);
        __m128i n2_low = _mm_and_si128(n2, low6);
        // The low byte of a form ending at y after x, and the middle one
        // of a form whose last three bytes begin with x, y.
        __m128i lo_two = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(c, 6), top2), n1_low);
        __m128i lo_three = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(n1, 6), top2), n2_low);
        __m128i lo_four = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(n2, 6), top2), _mm_and_si128(n3, low6));
        __m128i mid_two = _mm_and_si128(_mm_srli_epi16(c, 2), _mm_set1_epi8(0x07));
        __m128i mid_three = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(c, 4), top4),
                                         _mm_and_si128(_mm_srli_epi16(n1_low, 2), low4));
        __m128i mid_four = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(n1, 4), top4),
                                        _mm_and_si128(_mm_srli_epi16(n2_low, 2), low4));
        __m128i high_four = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(c, 2), _mm_set1_epi8(0x1C)),
                                         _mm_and_si128(_mm_srli_epi16(n1_low, 4), _mm_set1_epi8(0x03)));
        __m128i lo = _mm_or_si128(_mm_and_si128(three, lo_three), _mm_andnot_si128(three, lo_four));
        lo = _mm_or_si128(_mm_and_si128(two, lo_two), _mm_andnot_si128(two, lo));
        lo = _mm_or_si128(_mm_and_si128(ascii, c), _mm_andnot_si128(ascii, lo));
        __m128i mid = _mm_or_si128(_mm_and_si128(three, mid_three), _mm_andnot_si128(three, mid_four));
        mid = _mm_andnot_si128(ascii, _mm_or_si128(_mm_and_si128(two, mid_two), _mm_andnot_si128(two, mid)));
        // Only four-byte leads have a high byte (two-byte leads are also
        // below -16).
        __m128i high = _mm_andnot_si128(_mm_or_si128(three, ascii), high_four);
        __m128i words[2] = {_mm_unpacklo_epi8(lo, mid), _mm_unpackhi_epi8(lo, mid)};
        __m128i tops[2] = {_mm_unpacklo_epi8(high, zero), _mm_unpackhi_epi8(high, zero)};
        for (int quarter = 0; quarter < 4; ++quarter) {
            __m128i v = quarter & 1 ? _mm_unpackhi_epi16(words[quarter >> 1], tops[quarter >> 1])
                                    : _mm_unpacklo_epi16(words[quarter >> 1], tops[quarter >> 1]);
            unsigned mask = (lead >> (4 * quarter)) & 0xF;
            const auto *step = reinterpret_cast<const __m128i *>(kLaneSteps.step[mask]);
            __m128i take = _mm_load_si128(step);
            v = _mm_or_si128(_mm_andnot_si128(take, v), _mm_and_si128(take, _mm_srli_si128(v, 4)));
            take = _mm_load_si128(step + 1);
            v = _mm_or_si128(_mm_andnot_si128(take, v), _mm_and_si128(take, _mm_srli_si128(v, 8)));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d), v);
            d += kLaneSteps.count[mask];
        }
        i += 16;
    }
    while (i < n && (s[i] & 0xC0) == 0x80) ++i;
    return static_cast<size_t>(d - dst) + fill_scalar(d, s + i, n - i);
}

#else
size_t fill_ucs2_avx512(uint16_t *dst, size_t, const unsigned char *s, size_t n) {
    return fill_scalar(dst, s, n);
}
size_t fill_ucs2_avx2(uint16_t *dst, size_t, const unsigned char *s, size_t n) {
    return fill_scalar(dst, s, n);
}
size_t fill_ucs2_sse2(uint16_t *dst, size_t, const unsigned char *s, size_t n) {
    return fill_scalar(dst, s, n);
}
size_t fill_ucs4_sse2(Py_UCS4 *dst, size_t, const unsigned char *s, size_t n) {
    return fill_scalar(dst, s, n);
}
#endif

// Which steps are taken: those the processor has, up to the level
// HKICONV_ISA (the modules' variable) asks for. SSE2, which every x86-64
// processor has, takes the rest, and four-byte text at every level.
bool use_avx512 = false;
bool use_avx2 = false;

void choose_level() {
#if CODEC_X86
    __builtin_cpu_init();
    use_avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
    use_avx512 = __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi2") &&
                 __builtin_cpu_supports("bmi2");
    const char *isa = secure_getenv("HKICONV_ISA");
    if (isa != nullptr && (std::strcmp(isa, "sse2") == 0 || std::strcmp(isa, "avx2") == 0))
        use_avx512 = false;
    if (isa != nullptr && std::strcmp(isa, "sse2") == 0) use_avx2 = false;
#endif
}

// The characters of UTF-8 s[0, n) (its bytes that are no continuation)
// and its largest byte, at least top: what a piece of the module's output
// needs of the text before it is written there.
struct Survey {
    size_t count;
    unsigned char top;
};

Survey survey(const unsigned char *s, size_t n, unsigned char top) {
    size_t i = 0;
    size_t continuations = 0;
#if CODEC_X86
    // Short pieces (the replacement of each error, one at a time) are
    // surveyed by the loop below alone.
    if (n >= 16) {
        const __m128i zero = _mm_setzero_si128();
        __m128i high = _mm_set1_epi8(static_cast<char>(top));
        while (i + 16 <= n) {
            // Counts per byte lane, summed before they can wrap.
            __m128i counts = zero;
            for (size_t end = i + 16 * 255 < n ? i + 16 * 255 : n; i + 16 <= end; i += 16) {
                __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
                high = _mm_max_epu8(high, v);
                counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xC0))),
                                                             _mm_set1_epi8(static_cast<char>(0x80))));
            }
            __m128i sums = _mm_sad_epu8(counts, zero);
            continuations += static_cast<size_t>(_mm_cvtsi128_si32(sums)) +
                             static_cast<size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
        }
        high = _mm_max_epu8(high, _mm_srli_si128(high, 8));
        high = _mm_max_epu8(high, _mm_srli_si128(high, 4));
        high = _mm_max_epu8(high, _mm_srli_si128(high, 2));
        high = _mm_max_epu8(high, _mm_srli_si128(high, 1));
        top = static_cast<unsigned char>(_mm_cvtsi128_si32(high) & 0xFF);
    }
#endif
    for (; i < n; ++i) {
        continuations += (s[i] & 0xC0) == 0x80;
        top = s[i] > top ? s[i] : top;
    }
    return {n - continuations, top};
}

// The decoded text, built in one pass. Output that fits in the first
// buffer becomes a text of exactly its size; past that the text is made
// as long as the input (no input byte gives more than one character) and
// as wide as what came so far, widened when a wider character comes, and
// cut to its length at the end: the pages never written are never
// touched, so the text is the only large copy beside the input.
constexpr size_t kFirst = 1 << 14;
// U+FFFD, the replacement character, in UTF-8, many times over.
struct Replacements {
    static constexpr size_t kCount = 1024;
    char text[3 * kCount];
    constexpr Replacements() : text() {
        for (size_t i = 0; i < kCount; ++i) {
            text[3 * i] = '\xEF';
            text[3 * i + 1] = '\xBF';
            text[3 * i + 2] = '\xBD';
        }
    }
};
constexpr Replacements kReplacements;

struct Builder {
    size_t capacity;  // the most characters the input can give
    char first[kFirst];
    size_t first_size = 0;
    PyObject *text = nullptr;
    size_t length = 0;
    unsigned char top = 0;
    // Characters certain to follow what is put next (the caller's count),
    // and the bytes of the text from its start up to which huge pages
    // were asked for.
    size_t ahead = 0;
    size_t advised = 0;

    explicit Builder(size_t input) : capacity(input) {}
    ~Builder() { Py_XDECREF(text); }

    bool put(const char *p, size_t n) {
        if (text == nullptr && first_size + n <= kFirst) {
            std::memcpy(first + first_size, p, n);
            first_size += n;
            return true;
        }
        if (text == nullptr) {
            if (!write(first, first_size)) return false;
            first_size = 0;
        }
        return write(p, n);
    }

    bool write(const char *p, size_t n) {
        const auto *s = reinterpret_cast<const unsigned char *>(p);
        Survey found = survey(s, n, top);
        size_t count = found.count;
        unsigned char t = found.top;
        if (length + count > capacity) {
            PyErr_Format(PyExc_SystemError, "%s: %s: more characters than input bytes", __FILE__,
                         __func__);
            return false;
        }
        if (text == nullptr || maxchar_of(t) > maxchar_of(top)) {
            PyObject *wider = PyUnicode_New(static_cast<Py_ssize_t>(capacity), maxchar_of(t));
            if (wider == nullptr) return false;
            advised = 0;
            advise(wider, length + count + ahead);
            if (text != nullptr && length &&
                PyUnicode_CopyCharacters(wider, 0, text, 0, static_cast<Py_ssize_t>(length)) < 0) {
                Py_DECREF(wider);
                return false;
            }
            Py_XSETREF(text, wider);
        }
        top = t;
        advise(text, length + count + ahead);
        switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            length += fill_scalar(PyUnicode_1BYTE_DATA(text) + length, s, n);
            break;
        case PyUnicode_2BYTE_KIND:
            length += use_avx512 ? fill_ucs2_avx512(PyUnicode_2BYTE_DATA(text) + length,
                                                    capacity - length, s, n)
                      : use_avx2 ? fill_ucs2_avx2(PyUnicode_2BYTE_DATA(text) + length,
                                                  capacity - length, s, n)
                                 : fill_ucs2_sse2(PyUnicode_2BYTE_DATA(text) + length,
                                                  capacity - length, s, n);
            break;
        default:
            length += fill_ucs4_sse2(PyUnicode_4BYTE_DATA(text) + length, capacity - length, s, n);
            break;
        }
        return true;
    }

    // Huge pages for the first chars characters of into, which are
    // certain to be written.
    void advise(PyObject *into, size_t chars) {
        auto kind = static_cast<size_t>(PyUnicode_KIND(into));
        advise_huge(PyUnicode_DATA(into), capacity * kind, (chars < capacity ? chars : capacity) * kind, advised);
    }

    // The text, or null with the exception set.
    PyObject *finish() {
        if (text == nullptr) {
            capacity = survey(reinterpret_cast<const unsigned char *>(first), first_size, 0).count;
            if (!write(first, first_size)) return nullptr;
        }
        // A failed resize leaves the text as it was, for the destructor.
        if (length < capacity && PyUnicode_Resize(&text, static_cast<Py_ssize_t>(length)) < 0)
            return nullptr;
        PyObject *done = text;
        text = nullptr;
        return done;
    }
};

// Errors the module reported, by their first two bytes (the second 256 at
// the end of the input): in a run of errors, one that begins like one
// already reported is answered without asking the module again, since a
// sequence's fate depends on its bytes alone.
struct Memo {
    static constexpr int kSize = 8;
    struct Entry {
        unsigned short first, second;
        unsigned char length;
    } entries[kSize];
    int used = 0;
    int next = 0;

    static unsigned short second_of(const char *in, size_t pos, size_t n) {
        return pos + 1 < n ? static_cast<unsigned char>(in[pos + 1]) : 256;
    }
    size_t find(const char *in, size_t pos, size_t n) const {
        unsigned short a = static_cast<unsigned char>(in[pos]);
        unsigned short b = second_of(in, pos, n);
        for (int i = 0; i < used; ++i)
            if (entries[i].first == a && entries[i].second == b) return entries[i].length;
        return 0;
    }
    void add(const char *in, size_t pos, size_t n, size_t length) {
        if (length > 2) return;
        entries[next] = {static_cast<unsigned char>(in[pos]), second_of(in, pos, n),
                         static_cast<unsigned char>(length)};
        next = (next + 1) % kSize;
        used = used < kSize ? used + 1 : used;
    }
};

// Converts in[0, n) through cd (opened without behaviour bits), giving the
// module's output to sink; answers the errors itself: "strict" raises,
// "replace" writes U+FFFD and "ignore" skips. Returns the bytes consumed
// (fewer than n only without final, in front of a character cut off by
// the end), or -1 with the exception set.
Py_ssize_t run_decode(hkiconv_t cd, PyObject *object, const char *in, size_t n, bool final,
                      Errors mode, Builder &sink) {
    char out[kOutRoom];
    Memo memo;
    size_t pos = 0;
    while (pos < n) {
        char *ip = const_cast<char *>(in + pos);
        size_t left = n - pos;
        int err;
        for (;;) {
            char *op = out;
            size_t room = sizeof out;
            ++module_calls;
            size_t r = lib.convert(cd, &ip, &left, &op, &room);
            err = r == kFailed ? errno : 0;
            size_t wrote = sizeof out - room;
            // Each character or error left takes at most two bytes
            // (perhaps one cut off at the end); ignored errors give none.
            sink.ahead = mode == kIgnore || left < 2 ? 0 : (left - 1) / 2;
            if (wrote && !sink.put(out, wrote)) return -1;
            if (err != E2BIG) break;
        }
        pos = n - left;
        if (err == 0) break;
        if (err == EINVAL && !final) break;
        size_t bad_end;
        const char *reason = kReason;
        size_t length = 0;
        int kind = 0;
        if (err == EILSEQ || err == EINVAL) {
            kind = lib.stop(cd, &length);
            if (kind <= 0) length = 0;
        }
        if (err == EILSEQ) {
            length = length < 1 ? 1 : (length > left ? left : length);
            bad_end = pos + length;
        } else if (err == EINVAL) {
            bad_end = n;
            reason = kIncomplete;
        } else {
            PyErr_SetObject(PyExc_OSError,
                            Py_BuildValue("(is)", err, "BIG5-HKSCS-2008 conversion failed"));
            return -1;
        }
        lib.convert(cd, nullptr, nullptr, nullptr, nullptr);
        if (mode == kStrict) {
            PyObject *bytes = object;
            if (bytes == nullptr) {
                bytes = PyBytes_FromStringAndSize(in, static_cast<Py_ssize_t>(n));
                if (bytes == nullptr) return -1;
            } else {
                Py_INCREF(bytes);
            }
            PyObject *exc = PyObject_CallFunction(PyExc_UnicodeDecodeError, "sOnns", kName, bytes,
                                                  static_cast<Py_ssize_t>(pos),
                                                  static_cast<Py_ssize_t>(bad_end), reason);
            Py_DECREF(bytes);
            raise_with_unmapped(exc, kind == HKICONV_STOP_UNMAPPED);
            return -1;
        }
        if (err == EILSEQ) memo.add(in, pos, n, length);
        size_t errors = 0;
        for (;;) {
            ++errors;
            pos = bad_end;
            size_t again = pos < n ? memo.find(in, pos, n) : 0;
            if (again == 0 || again > n - pos) break;
            bad_end = pos + again;
        }
        // The run's replacements written together, not one by one.
        for (size_t done = 0; mode == kReplace && done < errors;) {
            size_t some = errors - done < kReplacements.kCount ? errors - done : kReplacements.kCount;
            if (!sink.put(kReplacements.text, 3 * some)) return -1;
            done += some;
        }
    }
    return static_cast<Py_ssize_t>(pos);
}

// The arguments (first, errors="strict", final=True), given by position or
// by name. False with the exception set.
bool parse_args(const char *function, const char *first_name, PyObject *const *args,
                Py_ssize_t nargs, PyObject *kwnames, PyObject **values) {
    const char *names[3] = {first_name, "errors", "final"};
    if (nargs > 3) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most 3 arguments (%zd given)", function,
                     nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];
    Py_ssize_t named = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < named; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        int which = -1;
        for (int i = 0; i < 3; ++i)
            if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) which = i;
        if (which < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         function, key);
            return false;
        }
        if (values[which] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function,
                         names[which]);
            return false;
        }
        values[which] = args[nargs + k];
    }
    if (values[0] == nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", function,
                     first_name);
        return false;
    }
    return true;
}

// The errors argument: kOther also for anything not a str, which the
// Python path then reports as it does.
bool errors_of(PyObject *errors, Errors *mode) {
    *mode = kStrict;
    if (errors == nullptr || errors == Py_None) return true;
    if (!PyUnicode_Check(errors)) {
        *mode = kOther;
        return true;
    }
    const char *name = PyUnicode_AsUTF8(errors);
    if (name == nullptr) return false;
    *mode = errors_mode(name);
    return true;
}

PyObject *call_python(PyObject *fallback, PyObject **values) {
    PyObject *errors = values[1] != nullptr ? values[1] : nullptr;
    PyObject *final = values[2] != nullptr ? values[2] : Py_True;
    if (errors == nullptr) return PyObject_CallFunction(fallback, "OsO", values[0], "strict", final);
    return PyObject_CallFunctionObjArgs(fallback, values[0], errors, final, nullptr);
}

PyObject *decode_buffer(Errors mode, PyObject *data, const Py_buffer &view, bool final) {
    Taken taken(slots[kDecodeStrict]);
    if (!taken.open()) return nullptr;
    size_t n = static_cast<size_t>(view.len);
    Builder builder(n);
    Py_ssize_t used = run_decode(taken.cd(), PyBytes_CheckExact(data) ? data : nullptr,
                                 static_cast<const char *>(view.buf), n, final, mode, builder);
    if (used < 0) return nullptr;
    PyObject *text = builder.finish();
    if (text == nullptr) return nullptr;
    return result_pair(text, used);
}

PyObject *decode(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *values[3] = {nullptr, nullptr, nullptr};
    if (!parse_args("decode", "data", args, nargs, kwnames, values)) return nullptr;
    Errors mode;
    if (!errors_of(values[1], &mode)) return nullptr;
    int final = values[2] == nullptr ? 1 : PyObject_IsTrue(values[2]);
    if (final < 0) return nullptr;
    Py_buffer view;
    // Anything but a contiguous buffer goes to the Python path, which
    // copies it or says what is wrong with it.
    if (mode == kOther || PyObject_GetBuffer(values[0], &view, PyBUF_SIMPLE) < 0) {
        PyErr_Clear();
        return call_python(py_decode, values);
    }
    PyObject *result = decode_buffer(mode, values[0], view, final != 0);
    PyBuffer_Release(&view);
    return result;
}

// ---------------------------------------------------------------- encode

// Characters written as UTF-8 for one module call; lone surrogates are
// written as their own three bytes, which the module finds illegal.
constexpr Py_ssize_t kChunkChars = 1 << 12;

template <typename Char>
size_t to_utf8(const Char *s, Py_ssize_t n, unsigned char *out) {
    unsigned char *o = out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = s[i];
        if (c < 0x80) {
            *o++ = static_cast<unsigned char>(c);
        } else if (c < 0x800) {
            *o++ = static_cast<unsigned char>(0xC0 | (c >> 6));
            *o++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *o++ = static_cast<unsigned char>(0xE0 | (c >> 12));
            *o++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            *o++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else {
            *o++ = static_cast<unsigned char>(0xF0 | (c >> 18));
            *o++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
            *o++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            *o++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        }
    }
    return static_cast<size_t>(o - out);
}

#if CODEC_X86
#if defined(__GNUC__) && !defined(__clang__)
// The compiler's AVX-512 intrinsics start their results from an undefined
// vector, which it then takes for a value used uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Two-byte text as UTF-8, 16 characters a step with AVX-512: each
// character is written as its one to three bytes in a lane of four, and
// the bytes that belong to it are kept. Writes up to 64 bytes past the
// end of the UTF-8 of the characters it converts, so the buffer has that
// room.
__attribute__((target("avx512f,avx512bw,avx512vbmi2,bmi2"))) size_t
ucs2_to_utf8_avx512(const uint16_t *s, Py_ssize_t n, unsigned char *out) {
    Py_ssize_t i = 0;
    unsigned char *o = out;
    const __m512i low6 = _mm512_set1_epi32(0x3F);
    const __m512i mark = _mm512_set1_epi32(0x80);
    while (i + 16 <= n) {
        __m512i c = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + i)));
        __mmask16 wide = _mm512_cmpge_epu32_mask(c, _mm512_set1_epi32(0x80));
        __mmask16 wider = _mm512_cmpge_epu32_mask(c, _mm512_set1_epi32(0x800));
        __m512i last = _mm512_or_si512(_mm512_and_si512(c, low6), mark);
        __m512i middle = _mm512_or_si512(_mm512_and_si512(_mm512_srli_epi32(c, 6), low6), mark);
        __m512i two = _mm512_or_si512(_mm512_or_si512(_mm512_srli_epi32(c, 6), _mm512_set1_epi32(0xC0)),
                                      _mm512_slli_epi32(last, 8));
        __m512i three = _mm512_or_si512(
            _mm512_or_si512(_mm512_or_si512(_mm512_srli_epi32(c, 12), _mm512_set1_epi32(0xE0)),
                            _mm512_slli_epi32(middle, 8)),
            _mm512_slli_epi32(last, 16));
        __m512i v = _mm512_mask_mov_epi32(c, wide, two);
        v = _mm512_mask_mov_epi32(v, wider, three);
        uint64_t keep = 0x1111111111111111ull | _pdep_u64(wide, 0x2222222222222222ull) |
                        _pdep_u64(wider, 0x4444444444444444ull);
        _mm512_storeu_si512(o, _mm512_maskz_compress_epi8(keep, v));
        o += __builtin_popcountll(keep);
        i += 16;
    }
    return static_cast<size_t>(o - out) + to_utf8(s + i, n - i, o);
}

// The byte shuffles that keep, of four characters written as four bytes
// each, the bytes that belong to them: keyed by which are at least two
// bytes long (low four bits) and which three (high four), with the length
// kept.
struct ByteCompress {
    alignas(16) unsigned char shuffle[256][16];
    unsigned char length[256];
    constexpr ByteCompress() : shuffle(), length() {
        for (int key = 0; key < 256; ++key) {
            int k = 0;
            for (int lane = 0; lane < 4; ++lane) {
                int bytes = 1 + ((key >> lane) & 1) + ((key >> (lane + 4)) & 1);
                for (int b = 0; b < bytes; ++b) shuffle[key][k++] = static_cast<unsigned char>(4 * lane + b);
            }
            length[key] = static_cast<unsigned char>(k);
            for (; k < 16; ++k) shuffle[key][k] = 0x80;
        }
    }
};
constexpr ByteCompress kByteCompress;

// The AVX-512 step's work with AVX2, eight characters a step. Writes up to
// 16 bytes past the end of the UTF-8 it converts.
__attribute__((target("avx2"))) size_t ucs2_to_utf8_avx2(const uint16_t *s, Py_ssize_t n,
                                                         unsigned char *out) {
    Py_ssize_t i = 0;
    unsigned char *o = out;
    const __m256i low6 = _mm256_set1_epi32(0x3F);
    const __m256i mark = _mm256_set1_epi32(0x80);
    while (i + 8 <= n) {
        __m256i c = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i)));
        __m256i wide = _mm256_cmpgt_epi32(c, _mm256_set1_epi32(0x7F));
        __m256i wider = _mm256_cmpgt_epi32(c, _mm256_set1_epi32(0x7FF));
        __m256i last = _mm256_or_si256(_mm256_and_si256(c, low6), mark);
        __m256i middle = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(c, 6), low6), mark);
        __m256i two = _mm256_or_si256(_mm256_or_si256(_mm256_srli_epi32(c, 6), _mm256_set1_epi32(0xC0)),
                                      _mm256_slli_epi32(last, 8));
        __m256i three = _mm256_or_si256(
            _mm256_or_si256(_mm256_or_si256(_mm256_srli_epi32(c, 12), _mm256_set1_epi32(0xE0)),
                            _mm256_slli_epi32(middle, 8)),
            _mm256_slli_epi32(last, 16));
        __m256i v = _mm256_blendv_epi8(c, two, wide);
        v = _mm256_blendv_epi8(v, three, wider);
        unsigned w = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(wide)));
        unsigned r = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(wider)));
        unsigned low = (w & 0xF) | ((r & 0xF) << 4), high = (w >> 4) | ((r >> 4) << 4);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(o),
                         _mm_shuffle_epi8(_mm256_castsi256_si128(v),
                                          _mm_load_si128(reinterpret_cast<const __m128i *>(kByteCompress.shuffle[low]))));
        o += kByteCompress.length[low];
        _mm_storeu_si128(reinterpret_cast<__m128i *>(o),
                         _mm_shuffle_epi8(_mm256_extracti128_si256(v, 1),
                                          _mm_load_si128(reinterpret_cast<const __m128i *>(kByteCompress.shuffle[high]))));
        o += kByteCompress.length[high];
        i += 8;
    }
    return static_cast<size_t>(o - out) + to_utf8(s + i, n - i, o);
}

// Where each of four characters' bytes begin, after the first, and their
// total, one a byte, keyed by which are ASCII (low four bits) and which
// are at most two bytes long (high four).
struct Offsets {
    uint32_t packed[256];
    constexpr Offsets() : packed() {
        for (int key = 0; key < 256; ++key) {
            uint32_t at = 0, v = 0;
            for (int lane = 0; lane < 4; ++lane) {
                at += static_cast<uint32_t>(3 - ((key >> lane) & 1) - ((key >> (lane + 4)) & 1));
                v |= at << (8 * lane);
            }
            packed[key] = v;
        }
    }
};
constexpr Offsets kOffsets;

// The AVX2 step's work with SSE2 alone, eight characters a step: the
// first two bytes of each character and its third are made in 16-bit
// lanes, interleaved into a lane of four bytes per character, and each
// lane is written whole where its character begins, the next one
// overwriting what is not its own; sixteen ASCII characters are only
// narrowed (eight, or any block that ASCII text and Chinese share, would
// cost more in mispredicted branches than it saves). Writes up to 3 bytes past the end of the UTF-8 it converts.
// Eight characters of the first plane, in the words of c, as UTF-8 at o;
// returns the end of their bytes.
inline unsigned char *put_eight(__m128i c, unsigned char *o) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i low6 = _mm_set1_epi16(0x3F);
    const __m128i mark = _mm_set1_epi16(0x80);
    // Unsigned comparisons by saturation: a word is at most k where it
    // minus k saturates to zero.
    __m128i ascii = _mm_cmpeq_epi16(_mm_subs_epu16(c, _mm_set1_epi16(0x7F)), zero);
    __m128i up_to_two = _mm_cmpeq_epi16(_mm_subs_epu16(c, _mm_set1_epi16(0x7FF)), zero);
    __m128i c6 = _mm_srli_epi16(c, 6);
    __m128i last = _mm_or_si128(_mm_and_si128(c, low6), mark);
    __m128i middle = _mm_or_si128(_mm_and_si128(c6, low6), mark);
    __m128i first = _mm_or_si128(_mm_srli_epi16(c, 12), _mm_set1_epi16(0xE0));
    first = _mm_or_si128(_mm_andnot_si128(up_to_two, first),
                         _mm_and_si128(up_to_two, _mm_or_si128(c6, _mm_set1_epi16(0xC0))));
    first = _mm_or_si128(_mm_andnot_si128(ascii, first), _mm_and_si128(ascii, c));
    __m128i second = _mm_or_si128(_mm_andnot_si128(up_to_two, middle), _mm_and_si128(up_to_two, last));
    __m128i front = _mm_or_si128(first, _mm_slli_epi16(second, 8));
    unsigned key = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(ascii, up_to_two)));
    for (int half = 0; half < 2; ++half) {
        __m128i v = half ? _mm_unpackhi_epi16(front, last) : _mm_unpacklo_epi16(front, last);
        auto a = static_cast<uint64_t>(_mm_cvtsi128_si64(v));
        auto b = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
        unsigned four = half ? ((key >> 4) & 0x0F) | ((key >> 8) & 0xF0) : (key & 0x0F) | ((key >> 4) & 0xF0);
        uint32_t at = kOffsets.packed[four];
        uint32_t bytes[4] = {static_cast<uint32_t>(a), static_cast<uint32_t>(a >> 32),
                             static_cast<uint32_t>(b), static_cast<uint32_t>(b >> 32)};
        std::memcpy(o, &bytes[0], 4);
        std::memcpy(o + (at & 0xFF), &bytes[1], 4);
        std::memcpy(o + ((at >> 8) & 0xFF), &bytes[2], 4);
        std::memcpy(o + ((at >> 16) & 0xFF), &bytes[3], 4);
        o += at >> 24;
    }
    return o;
}

size_t ucs2_to_utf8_sse2(const uint16_t *s, Py_ssize_t n, unsigned char *out) {
    Py_ssize_t i = 0;
    unsigned char *o = out;
    while (i + 8 <= n) {
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
        if (i + 16 <= n) {
            __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i + 8));
            __m128i high = _mm_and_si128(_mm_or_si128(c, next), _mm_set1_epi16(static_cast<short>(0xFF80)));
            if (_mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) == 0xFFFF) {
                _mm_storeu_si128(reinterpret_cast<__m128i *>(o), _mm_packus_epi16(c, next));
                o += 16;
                i += 16;
                continue;
            }
        }
        o = put_eight(c, o);
        i += 8;
    }
    return static_cast<size_t>(o - out) + to_utf8(s + i, n - i, o);
}

// Four characters of any plane, in the 32-bit lanes of c, as UTF-8 at o,
// each one's bytes made in its lane; returns the end of their bytes.
inline unsigned char *put_four(__m128i c, unsigned char *o) {
    const __m128i low6 = _mm_set1_epi32(0x3F);
    const __m128i mark = _mm_set1_epi32(0x80);
    // Characters are below 2^31: signed comparisons are exact.
    __m128i ascii = _mm_cmplt_epi32(c, _mm_set1_epi32(0x80));
    __m128i up_to_two = _mm_cmplt_epi32(c, _mm_set1_epi32(0x800));
    __m128i up_to_three = _mm_cmplt_epi32(c, _mm_set1_epi32(0x10000));
    __m128i t0 = _mm_or_si128(_mm_and_si128(c, low6), mark);
    __m128i t1 = _mm_or_si128(_mm_and_si128(_mm_srli_epi32(c, 6), low6), mark);
    __m128i t2 = _mm_or_si128(_mm_and_si128(_mm_srli_epi32(c, 12), low6), mark);
    __m128i two = _mm_or_si128(_mm_or_si128(_mm_srli_epi32(c, 6), _mm_set1_epi32(0xC0)), _mm_slli_epi32(t0, 8));
    __m128i three = _mm_or_si128(_mm_or_si128(_mm_srli_epi32(c, 12), _mm_set1_epi32(0xE0)),
                                 _mm_or_si128(_mm_slli_epi32(t1, 8), _mm_slli_epi32(t0, 16)));
    __m128i four = _mm_or_si128(_mm_or_si128(_mm_srli_epi32(c, 18), _mm_set1_epi32(0xF0)),
                                _mm_or_si128(_mm_slli_epi32(t2, 8),
                                             _mm_or_si128(_mm_slli_epi32(t1, 16), _mm_slli_epi32(t0, 24))));
    __m128i v = _mm_or_si128(_mm_and_si128(up_to_three, three), _mm_andnot_si128(up_to_three, four));
    v = _mm_or_si128(_mm_and_si128(up_to_two, two), _mm_andnot_si128(up_to_two, v));
    v = _mm_or_si128(_mm_and_si128(ascii, c), _mm_andnot_si128(ascii, v));
    // Four bytes less one for each limit the character is under.
    __m128i length = _mm_add_epi32(_mm_add_epi32(_mm_set1_epi32(4), ascii), _mm_add_epi32(up_to_two, up_to_three));
    auto a = static_cast<uint64_t>(_mm_cvtsi128_si64(v));
    auto b = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
    auto la = static_cast<uint64_t>(_mm_cvtsi128_si64(length));
    auto lb = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(length, length)));
    uint32_t bytes[4] = {static_cast<uint32_t>(a), static_cast<uint32_t>(a >> 32), static_cast<uint32_t>(b),
                         static_cast<uint32_t>(b >> 32)};
    std::memcpy(o, &bytes[0], 4);
    o += static_cast<uint32_t>(la);
    std::memcpy(o, &bytes[1], 4);
    o += la >> 32;
    std::memcpy(o, &bytes[2], 4);
    o += static_cast<uint32_t>(lb);
    std::memcpy(o, &bytes[3], 4);
    o += lb >> 32;
    return o;
}

// Four-byte text (any text with a character beyond the first plane) as
// UTF-8 with SSE2, at every level: eight characters of the first plane at
// a time as two-byte text is written, narrowed to words (each kept to its
// low 16 bits, sign extended, so that the signed packing keeps it as it
// is), and eight that are not four at a time by put_four. A lone
// surrogate is written as its own three bytes, as the scalar loop writes
// it. Writes up to 3 bytes past the end of the UTF-8 it converts.
size_t ucs4_to_utf8_sse2(const Py_UCS4 *s, Py_ssize_t n, unsigned char *out) {
    Py_ssize_t i = 0;
    unsigned char *o = out;
    while (i + 8 <= n) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i + 4));
        __m128i planes = _mm_srli_epi32(_mm_or_si128(a, b), 16);
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(planes, _mm_setzero_si128())) == 0xFFFF) {
            o = put_eight(_mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16),
                                          _mm_srai_epi32(_mm_slli_epi32(b, 16), 16)),
                          o);
        } else {
            o = put_four(a, o);
            o = put_four(b, o);
        }
        i += 8;
    }
    return static_cast<size_t>(o - out) + to_utf8(s + i, n - i, o);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#else
size_t ucs4_to_utf8_sse2(const Py_UCS4 *s, Py_ssize_t n, unsigned char *out) { return to_utf8(s, n, out); }
size_t ucs2_to_utf8_avx512(const uint16_t *s, Py_ssize_t n, unsigned char *out) { return to_utf8(s, n, out); }
size_t ucs2_to_utf8_avx2(const uint16_t *s, Py_ssize_t n, unsigned char *out) { return to_utf8(s, n, out); }
size_t ucs2_to_utf8_sse2(const uint16_t *s, Py_ssize_t n, unsigned char *out) { return to_utf8(s, n, out); }
#endif

size_t chars_in(const unsigned char *s, size_t n) {
    size_t count = 0;
    for (size_t i = 0; i < n; ++i) count += (s[i] & 0xC0) != 0x80;
    return count;
}

size_t utf8_length(unsigned char lead) {
    return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// The output of one encode call, grown should the module ever need more
// room than two bytes a character.
struct Output {
    PyObject *bytes = nullptr;
    size_t size = 0;
    size_t room = 0;
    size_t advised = 0;

    ~Output() { Py_XDECREF(bytes); }

    bool make(size_t want) {
        bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(want));
        room = want;
        return bytes != nullptr;
    }
    bool grow() {
        size_t want = room * 2 + 64;
        if (_PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(want)) < 0) return false;
        room = want;
        advised = 0;
        return true;
    }
    char *at() { return PyBytes_AS_STRING(bytes) + size; }

    // One module call on [*ip, *ip + *left), or the flush with ip null,
    // repeated while the output is full. Returns 0 or the errno.
    int call(hkiconv_t cd, char **ip, size_t *left, int *failed) {
        for (;;) {
            char *op = at();
            size_t free_room = room - size;
            ++module_calls;
            size_t r = ip ? lib.convert(cd, ip, left, &op, &free_room)
                          : lib.convert(cd, nullptr, nullptr, &op, &free_room);
            int err = r == kFailed ? errno : 0;
            size = room - free_room;
            if (err != E2BIG) return err;
            if (!grow()) {
                *failed = 1;
                return 0;
            }
        }
    }
};

// Characters the module found without a code in this call. A character's
// fate does not depend on what is around it, except for the two marks that
// compose with a preceding U+00CA or U+00EA, which are never kept.
struct Found {
    static constexpr int kSize = 8;
    Py_UCS4 chars[kSize];
    int used = 0;
    int next = 0;

    void add(Py_UCS4 ch) {
        if (ch == 0x0304 || ch == 0x030C || has(ch)) return;
        chars[next] = ch;
        next = (next + 1) % kSize;
        used = used < kSize ? used + 1 : used;
    }
    bool has(Py_UCS4 ch) const {
        for (int i = 0; i < used; ++i)
            if (chars[i] == ch) return true;
        return false;
    }
};

PyObject *encode_text(PyObject *text, Errors mode, bool final) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    Py_ssize_t limit = length;
    if (!final && length) {
        Py_UCS4 last = PyUnicode_READ(kind, data, length - 1);
        if (last == 0xCA || last == 0xEA) --limit;
    }
    Taken taken(slots[mode == kIgnore ? kEncodeIgnore : kEncodeStrict]);
    if (!taken.open()) return nullptr;
    hkiconv_t cd = taken.cd();
    Output out;
    if (!out.make(2 * static_cast<size_t>(limit) + 16)) return nullptr;
    bool ascii = PyUnicode_IS_ASCII(text);
    unsigned char buffer[4 * kChunkChars + 64];
    int failed = 0;
    Found found;
    for (Py_ssize_t c = 0; c < limit;) {
        Py_ssize_t chunk = ascii ? limit - c : (limit - c < kChunkChars ? limit - c : kChunkChars);
        const unsigned char *utf8;
        size_t bytes;
        if (ascii) {
            utf8 = static_cast<const unsigned char *>(data) + c;
            bytes = static_cast<size_t>(chunk);
        } else {
            switch (kind) {
            case PyUnicode_1BYTE_KIND:
                bytes = to_utf8(PyUnicode_1BYTE_DATA(text) + c, chunk, buffer);
                break;
            case PyUnicode_2BYTE_KIND:
                bytes = use_avx512 ? ucs2_to_utf8_avx512(PyUnicode_2BYTE_DATA(text) + c, chunk, buffer)
                        : use_avx2 ? ucs2_to_utf8_avx2(PyUnicode_2BYTE_DATA(text) + c, chunk, buffer)
                                   : ucs2_to_utf8_sse2(PyUnicode_2BYTE_DATA(text) + c, chunk, buffer);
                break;
            default:
                bytes = ucs4_to_utf8_sse2(PyUnicode_4BYTE_DATA(text) + c, chunk, buffer);
                break;
            }
            utf8 = buffer;
        }
        char *ip = reinterpret_cast<char *>(const_cast<unsigned char *>(utf8));
        size_t left = bytes;
        // The characters before counted_byte of the chunk: each error
        // counts only what the module took since the last one.
        size_t counted_byte = 0;
        Py_ssize_t counted = c;
        while (left) {
            // Each character left gives at least a byte, unless ignored.
            if (mode != kIgnore)
                advise_huge(PyBytes_AS_STRING(out.bytes), out.room,
                            out.size + left / 4 + static_cast<size_t>(limit - c - chunk), out.advised);
            int err = out.call(cd, &ip, &left, &failed);
            if (failed) return nullptr;
            if (err == 0) break;
            if (err != EILSEQ) {
                PyErr_SetObject(PyExc_OSError,
                                Py_BuildValue("(is)", err, "BIG5-HKSCS-2008 conversion failed"));
                return nullptr;
            }
            size_t at_byte = static_cast<size_t>(reinterpret_cast<unsigned char *>(ip) - utf8);
            Py_ssize_t bad = ascii ? c + static_cast<Py_ssize_t>(at_byte)
                                   : counted + static_cast<Py_ssize_t>(chars_in(utf8 + counted_byte,
                                                                                at_byte - counted_byte));
            size_t stopped = 0;
            int why = lib.stop(cd, &stopped);
            // What the module held for the next character is written
            // ahead of the error's answer, which composes with nothing.
            if (out.call(cd, nullptr, nullptr, &failed) != 0 || failed) {
                if (!failed)
                    PyErr_SetString(PyExc_OSError,
                                    "the hkiconv conversion failed to write what it held");
                return nullptr;
            }
            if (mode == kStrict) {
                raise_with_unmapped(PyObject_CallFunction(PyExc_UnicodeEncodeError, "sOnns", kName,
                                                          text, bad, bad + 1, kReason),
                                    why == HKICONV_STOP_UNMAPPED);
                return nullptr;
            }
            Py_UCS4 ch = PyUnicode_READ(kind, data, bad);
            if (mode == kReplace) found.add(ch);
            Py_ssize_t end = c + chunk;
            for (;;) {
                if (mode == kReplace) {
                    if (out.size == out.room && !out.grow()) return nullptr;
                    *out.at() = '?';
                    ++out.size;
                }
                size_t skip = utf8_length(static_cast<unsigned char>(*ip));
                skip = skip > left ? left : skip;
                ip += skip;
                left -= skip;
                at_byte += skip;
                ++bad;
                // A run of characters already found without a code is
                // answered without asking the module again.
                if (mode != kReplace || bad >= end || !found.has(PyUnicode_READ(kind, data, bad)))
                    break;
            }
            counted_byte = at_byte;
            counted = bad;
        }
        c += chunk;
    }
    if (out.call(cd, nullptr, nullptr, &failed) != 0 || failed) {
        if (!failed)
            PyErr_SetString(PyExc_OSError, "the hkiconv conversion failed to write what it held");
        return nullptr;
    }
    taken.initial();
    if (_PyBytes_Resize(&out.bytes, static_cast<Py_ssize_t>(out.size)) < 0) return nullptr;
    PyObject *bytes = out.bytes;
    out.bytes = nullptr;
    return result_pair(bytes, limit);
}

PyObject *encode(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *values[3] = {nullptr, nullptr, nullptr};
    if (!parse_args("encode", "text", args, nargs, kwnames, values)) return nullptr;
    Errors mode;
    if (!errors_of(values[1], &mode)) return nullptr;
    int final = values[2] == nullptr ? 1 : PyObject_IsTrue(values[2]);
    if (final < 0) return nullptr;
    // Not a str, and the other handlers: the Python path, which says what
    // is wrong or asks the handler.
    if (mode == kOther || !PyUnicode_Check(values[0])) return call_python(py_encode, values);
    return encode_text(values[0], mode, final != 0);
}

PyObject *setup(PyObject *, PyObject *args) {
    PyObject *load_fn, *dec, *enc;
    if (!PyArg_ParseTuple(args, "OOO:setup", &load_fn, &dec, &enc)) return nullptr;
    Py_INCREF(load_fn);
    Py_INCREF(dec);
    Py_INCREF(enc);
    Py_XSETREF(loader, load_fn);
    Py_XSETREF(py_decode, dec);
    Py_XSETREF(py_encode, enc);
    Py_RETURN_NONE;
}

PyObject *counts(PyObject *, PyObject *) {
    return Py_BuildValue("(KK)", opens, module_calls);
}

PyMethodDef methods[] = {
    {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decode)),
     METH_FASTCALL | METH_KEYWORDS,
     "decode(data, errors='strict', final=True) -> (str, bytes consumed)"},
    {"encode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(encode)),
     METH_FASTCALL | METH_KEYWORDS,
     "encode(text, errors='strict', final=True) -> (bytes, characters consumed)"},
    {"setup", setup, METH_VARARGS,
     "setup(load, decode, encode): the call that loads libhkiconv and gives its dlopen "
     "handle, and the Python functions for the other error handlers"},
    {"counts", counts, METH_NOARGS, "counts() -> (conversions opened, module calls made)"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {
    PyModuleDef_HEAD_INIT, "_codec",
    "The big5-hkscs-2008 codec's decode and encode, compiled.", -1, methods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__codec() {
    choose_level();
    return PyModule_Create(&module);
}
