// The parts of the UTF-8 to BIG5-HKSCS bulk step that the AVX2 and the
// AVX-512 levels share: runs of eight 3-byte forms by blocks, and ASCII runs
// 32 and 128 bytes at a time. Included by each of the two kernel files
// inside its anonymous namespace and its target region, so that each level
// gets its own copy compiled for its processor.
#ifndef HKICONV_UTF8_BIG5HK_AVX2_RUNS_H
#define HKICONV_UTF8_BIG5HK_AVX2_RUNS_H

struct Avx2Runs {
    // Runs of eight 3-byte forms with a cell each, 24 bytes to 16: the
    // forms checked and their code points computed eight at a time, the
    // cells looked up one by one. Stops, without writing, at a block that
    // holds anything else, which the scalar step then takes; false when it
    // took no block.
    static constexpr bool kHasBlocks = true;
    static bool blocks(const unsigned char *&in, const unsigned char *in_end, unsigned char *&out,
                       unsigned char *out_end) noexcept {
        // Each lane's four forms as 32-bit words: lead << 16 | second << 8 | third.
        const __m256i gather = _mm256_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1,  //
                                                2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
        const __m256i form_mask = _mm256_set1_epi32(0x00F0C0C0);
        const __m256i form_bits = _mm256_set1_epi32(0x00E08080);
        const __m256i below_3_byte = _mm256_set1_epi32(0x7FF);
        const unsigned char *const start = in;
        while (in_end - in >= 32 && out_end - out >= 16) {
            const __m256i bytes = _mm256_loadu2_m128i(reinterpret_cast<const __m128i *>(in + 12),
                                                      reinterpret_cast<const __m128i *>(in));
            const __m256i w = _mm256_shuffle_epi8(bytes, gather);
            const __m256i cp = _mm256_or_si256(
                _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(w, 4), _mm256_set1_epi32(0xF000)),
                                _mm256_and_si256(_mm256_srli_epi32(w, 2), _mm256_set1_epi32(0x0FC0))),
                _mm256_and_si256(w, _mm256_set1_epi32(0x3F)));
            const __m256i good = _mm256_and_si256(_mm256_cmpeq_epi32(_mm256_and_si256(w, form_mask), form_bits),
                                                  _mm256_cmpgt_epi32(cp, below_3_byte));
            if (_mm256_movemask_epi8(good) != -1) break;
            alignas(32) std::uint32_t cps[8];
            _mm256_store_si256(reinterpret_cast<__m256i *>(cps), cp);
            alignas(16) std::uint16_t codes[8];
            unsigned int missing = 0;
            for (int k = 0; k < 8; ++k) {
                const unsigned int code = bmp_code(cps[k]);
                missing |= static_cast<unsigned int>(code == 0);
                codes[k] = static_cast<std::uint16_t>(code);
            }
            if (missing != 0) break;
            // Lead byte first.
            const __m128i swap = _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                             _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i *>(codes)), swap));
            in += 24;
            out += 16;
        }
        return in != start;
    }
    static constexpr std::ptrdiff_t kWidth = 32;
    template <bool kNulStops>
    [[nodiscard]] static unsigned int stop_mask(const unsigned char *in) noexcept {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
        unsigned int mask = static_cast<unsigned int>(_mm256_movemask_epi8(v));
        if constexpr (kNulStops)
            mask |= static_cast<unsigned int>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_setzero_si256())));
        return mask;
    }
    // Runs of ASCII by 128 bytes.
    static constexpr std::ptrdiff_t kLongRun = 128;
    // kLongRun bytes copied if they are all ASCII (without a NUL, in
    // one-shot mode); false, without writing, otherwise.
    template <bool kNulStops>
    [[nodiscard]] static bool copy_long(unsigned char *out, const unsigned char *in) noexcept {
        const auto *p = reinterpret_cast<const __m256i *>(in);
        const __m256i a = _mm256_loadu_si256(p), b = _mm256_loadu_si256(p + 1);
        const __m256i c = _mm256_loadu_si256(p + 2), d = _mm256_loadu_si256(p + 3);
        __m256i any = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d));
        if constexpr (kNulStops) {
            const __m256i least = _mm256_min_epu8(_mm256_min_epu8(a, b), _mm256_min_epu8(c, d));
            any = _mm256_or_si256(any, _mm256_cmpeq_epi8(least, _mm256_setzero_si256()));
        }
        if (_mm256_movemask_epi8(any) != 0) return false;
        auto *q = reinterpret_cast<__m256i *>(out);
        _mm256_storeu_si256(q, a);
        _mm256_storeu_si256(q + 1, b);
        _mm256_storeu_si256(q + 2, c);
        _mm256_storeu_si256(q + 3, d);
        return true;
    }
    static void copy(unsigned char *out, const unsigned char *in) noexcept {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in)));
    }
    // The bytes of a block where mask is FF, the output's own elsewhere.
    static void copy_prefix(unsigned char *out, const unsigned char *in, const unsigned char *mask) noexcept {
        const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(mask));
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
        const __m256i old = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(out));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm256_blendv_epi8(old, v, m));
    }
};

#endif
