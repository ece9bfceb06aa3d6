// The transliteration plug-in: offers a near form for a character that a
// conversion's target cannot write. The engine calls "transliterate" only
// for such characters and writes the answer when the target can take every
// code point of it; otherwise the target's replacement characters stand.
//
// What it offers (translit/README.md has the list): plain ASCII for the
// fullwidth ASCII forms, the ideographic and other wide spaces, typographic
// quotes, dashes and ellipses; the narrow signs for the fullwidth signs; the
// unified ideograph for each CJK compatibility ideograph; and for the other
// characters that BIG5-HKSCS lacks, a near form made of characters it has
// (compatibility forms, letters without their diacritics, spelt-out
// ligatures and signs), generated from the mapping data.
#include <cstddef>

#include "hkiconv/icv_module.h"

namespace {

struct CodePair {
    unsigned int from;
    unsigned int to;
};

// Compatibility ideograph -> the unified ideograph it is canonically
// equivalent to, ascending by compatibility ideograph.
constexpr CodePair kCompatIdeographs[] = {
#include "compat_ideographs.inc"
};

// Punctuation and spaces, ascending by code point. Answers are at most
// three code points; unused places are 0.
struct Spelling {
    unsigned int from;
    unsigned int len;
    unsigned int to[3];
};
constexpr Spelling kSpellings[] = {
    {0x00A0, 1, {' '}},            // no-break space
    {0x2002, 1, {' '}},            // en space
    {0x2003, 1, {' '}},            // em space
    {0x2004, 1, {' '}},            // three-per-em space
    {0x2005, 1, {' '}},            // four-per-em space
    {0x2006, 1, {' '}},            // six-per-em space
    {0x2007, 1, {' '}},            // figure space
    {0x2008, 1, {' '}},            // punctuation space
    {0x2009, 1, {' '}},            // thin space
    {0x200A, 1, {' '}},            // hair space
    {0x2010, 1, {'-'}},            // hyphen
    {0x2011, 1, {'-'}},            // non-breaking hyphen
    {0x2012, 1, {'-'}},            // figure dash
    {0x2013, 1, {'-'}},            // en dash
    {0x2014, 1, {'-'}},            // em dash
    {0x2015, 1, {'-'}},            // horizontal bar
    {0x2018, 1, {'\''}},           // left single quotation mark
    {0x2019, 1, {'\''}},           // right single quotation mark
    {0x201A, 1, {'\''}},           // single low-9 quotation mark
    {0x201B, 1, {'\''}},           // single high-reversed-9 quotation mark
    {0x201C, 1, {'"'}},            // left double quotation mark
    {0x201D, 1, {'"'}},            // right double quotation mark
    {0x201E, 1, {'"'}},            // double low-9 quotation mark
    {0x201F, 1, {'"'}},            // double high-reversed-9 quotation mark
    {0x2022, 1, {'*'}},            // bullet
    {0x2026, 3, {'.', '.', '.'}},  // horizontal ellipsis
    {0x2032, 1, {'\''}},           // prime
    {0x2033, 1, {'"'}},            // double prime
    {0x2212, 1, {'-'}},            // minus sign
    {0x22EF, 3, {'.', '.', '.'}},  // midline horizontal ellipsis
    {0x3000, 1, {' '}},            // ideographic space
    {0x3001, 1, {','}},            // ideographic comma
    {0x3002, 1, {'.'}},            // ideographic full stop
    {0xFFE0, 1, {0x00A2}},         // fullwidth cent sign
    {0xFFE1, 1, {0x00A3}},         // fullwidth pound sign
    {0xFFE2, 1, {0x00AC}},         // fullwidth not sign
    {0xFFE3, 1, {0x00AF}},         // fullwidth macron
    {0xFFE4, 1, {0x00A6}},         // fullwidth broken bar
    {0xFFE5, 1, {0x00A5}},         // fullwidth yen sign
    {0xFFE6, 1, {0x20A9}},         // fullwidth won sign
};

// Characters that BIG5-HKSCS has no code for -> a near form made of
// characters it has: kBig5FormChars[start] to [start + len - 1]; len 0 is
// "write nothing" (invisible format characters). Ascending by character.
struct Big5Form {
    unsigned int from;
    unsigned int start;
    unsigned int len;
};
#include "big5_forms.inc"

template <typename Row, std::size_t N>
constexpr bool ascending(const Row (&rows)[N]) {
    for (std::size_t i = 1; i < N; ++i)
        if (!(rows[i - 1].from < rows[i].from)) return false;
    return true;
}
static_assert(ascending(kCompatIdeographs), "the compatibility table must be sorted");
static_assert(ascending(kSpellings), "the spelling table must be sorted");
static_assert(ascending(kBig5Forms), "the BIG5-HKSCS form table must be sorted");

constexpr bool forms_fit() {
    for (const Big5Form &f : kBig5Forms)
        if (f.len > ICV_TRANSLIT_MAX_CHARS || f.start + f.len > sizeof kBig5FormChars / sizeof kBig5FormChars[0])
            return false;
    return true;
}
static_assert(forms_fit(), "every BIG5-HKSCS form lies in the pool and fits the engine's buffer");

template <typename Row, std::size_t N>
const Row *find(const Row (&rows)[N], unsigned int cp) noexcept {
    std::size_t lo = 0;
    std::size_t hi = N;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (rows[mid].from == cp) return &rows[mid];
        if (rows[mid].from < cp)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

// Appends the answer for one code point at out[*n]; false when there is
// none or the buffer would overflow.
bool spell(unsigned int cp, unsigned int *out, unsigned int *n) noexcept {
    const unsigned int *from_pool = nullptr;
    unsigned int answer[3];
    unsigned int len = 1;
    if (cp >= 0xFF01 && cp <= 0xFF5E) {
        answer[0] = cp - 0xFF01 + 0x21;  // fullwidth ASCII forms
    } else if (const Spelling *s = find(kSpellings, cp)) {
        len = s->len;
        for (unsigned int i = 0; i < len; ++i) answer[i] = s->to[i];
    } else if (const CodePair *p = find(kCompatIdeographs, cp)) {
        answer[0] = p->to;
    } else if (const Big5Form *f = find(kBig5Forms, cp)) {
        from_pool = kBig5FormChars + f->start;
        len = f->len;
    } else {
        return false;
    }
    if (len > ICV_TRANSLIT_MAX_CHARS - *n) return false;
    const unsigned int *chars = from_pool != nullptr ? from_pool : answer;
    for (unsigned int i = 0; i < len; ++i) out[(*n)++] = chars[i];
    return true;
}

}  // namespace

// A character given as several code points is answered only when every one
// of them has an answer and all answers together fit the engine's buffer.
extern "C" __attribute__((visibility("default"))) int transliterate(unsigned int *out,
                                                                    unsigned int *out_len,
                                                                    const unsigned int *ucs4,
                                                                    unsigned int ucs4_len) {
    constexpr unsigned int kCp = sizeof(unsigned int);
    if (out == nullptr || out_len == nullptr || ucs4 == nullptr || ucs4_len == 0 ||
        ucs4_len % kCp != 0)
        return 0;
    unsigned int n = 0;
    for (unsigned int i = 0; i < ucs4_len / kCp; ++i)
        if (!spell(ucs4[i], out, &n)) return 0;
    *out_len = n * kCp;
    return 1;
}

// The engine calls it through this type; a changed signature must not build.
[[maybe_unused]] static constexpr icv_translit_fn kMatchesTheEngine = transliterate;
