// The driver of a pairing's fast path. It knows no encoding: it asks what
// the processor has, chooses call by call which processor level's kernels
// take the input, and ends every call it answers itself the way the engine's
// loop ends its calls. The kernels are the pairing's, one file per processor
// level (here big5hk_utf8_baseline.cpp, _avx2.cpp and _avx512.cpp); the
// pairing names them to the driver through a type, Kernels, with these
// static members (see big5hk_utf8_kernels.h for one):
//
//   bulk<Level>(nul_stops, in, in_end, out, out_end) -> BulkPositions
//       Converts from [in, in_end) into [out, out_end) what the engine's
//       per-character step would convert as "read, map, write whole", and
//       stops before anything else; nul_stops: a one-shot call, where a NUL
//       ends the string. One for each level, compiled for its processor.
//   short_bulk(nul_stops, in, in_end, out, out_end) -> BulkPositions
//       The same for spans of kShortCallMin to kShortCallEnd bytes, by the
//       windows of the short road (AVX-512).
//   short_call(st, inbuf, inbytesleft, outbuf, outbytesleft)
//       The whole of a call of kShortCallMin to kShortCallEnd bytes in the
//       pairing's plain state, through short_road() below; it lives with the
//       AVX-512 kernels so that the window it calls is a leaf of its own file.
//   loop_call(st, inbuf, inbytesleft, outbuf, outbytesleft)
//       The whole of a call in plain state through the pairing's loop.
//   one_window<nul_stops>(in, in_end, out) -> BulkPositions
//       A span that one window takes (one_window_fits), converted.
//   cut_character(rest, rest_len) -> bool, kLongestCut
//       Whether what a kernel left of a stream piece, at most kLongestCut
//       bytes, is only the start of a character that the piece's end cuts
//       off, which the loop would leave for the next call with EINVAL.
//   plain_state(st) -> bool, kSourceKeepsState
//       Whether the pairing's loop gives the generic loop's outcome for st;
//       whether the source encoding of such a state has save_state and
//       restore_state operations (a test checks the descriptor).
//   kNonIdenticalStops (optional, false when absent)
//       The loop operations' member of that name: whether a character
//       without a target form stops the call in front of it.
//   kShortCallMin, kShortCallEnd, kWindow, kWindowRoom
//       The calls and spans that take the short road, and the input and the
//       output room of one of its windows.
//   short_bulk_avx2, one_window_avx2<nul_stops>, short_call_avx2,
//   kWindowRoomAvx2 (optional: a pairing without them keeps the loop for
//   short calls below AVX-512)
//       The same for a short road on a processor with AVX2 and no AVX-512;
//       short_call_avx2 calls short_road<Kernels, Level::avx2>().
//
// Every module's pairing supplies its own Kernels and instantiates the same
// templates, which is why the driver lives with the engine.
#ifndef HKICONV_FAST_PATH_DRIVER_H
#define HKICONV_FAST_PATH_DRIVER_H

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "generic_iconv/fast_path_levels.h"
#include "generic_iconv/conversion_loop.h"
#include "generic_iconv/generic_iconv.h"

namespace hkiconv::fast_path {

// The widest level that HKICONV_ISA allows, read once when the module is
// loaded: "sse2" (the baseline kernels), "avx2" or "avx512", so that each
// level can be measured and tested on one processor. A level the processor
// lacks gives the widest it has below it; a value unset, empty or unknown
// allows every level (it is not an error: a module has no way to report one
// at load time, and the conversion is the same at every level). Ignored in
// a program that runs with raised privileges.
[[nodiscard]] inline Level allowed_level() noexcept {
#if defined(__GLIBC__)
    const char *const name = secure_getenv("HKICONV_ISA");
#else
    const char *const name = std::getenv("HKICONV_ISA");
#endif
    if (name == nullptr) return Level::avx512;
    if (std::strcmp(name, "sse2") == 0) return Level::baseline;
    if (std::strcmp(name, "avx2") == 0) return Level::avx2;
    return Level::avx512;
}

#if defined(__x86_64__) || defined(__i386__)
inline constexpr bool kHasVectorLevels = true;
// What the processor has, asked once when the module is loaded: a short
// call then reads one flag, without the guard of a value made on first use.
inline const bool kCpuHasAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();
inline const bool kCpuHasAvx512 = [] {
    __builtin_cpu_init();
    // LZCNT has no name that both compilers' __builtin_cpu_supports know.
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    const bool lzcnt = __get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_LZCNT) != 0;
    return lzcnt && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
           __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi2");
}();
// The bit instructions that the AVX2 short road is compiled with; every
// processor with AVX2 has them, but nothing says it must.
inline const bool kCpuHasAvx2Bits = [] {
    __builtin_cpu_init();
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    const bool lzcnt = __get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_LZCNT) != 0;
    return lzcnt && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("popcnt");
}();
// The levels the kernels take: what the processor has, within what
// HKICONV_ISA allows.
inline const bool kProcessorHasAvx2 = kCpuHasAvx2 && allowed_level() >= Level::avx2;
inline const bool kProcessorHasAvx512 = kCpuHasAvx512 && allowed_level() >= Level::avx512;
inline const bool kProcessorHasAvx2ShortRoad = kProcessorHasAvx2 && kCpuHasAvx2Bits;
#else
inline constexpr bool kHasVectorLevels = false;
inline constexpr bool kCpuHasAvx2 = false;
inline constexpr bool kCpuHasAvx512 = false;
inline constexpr bool kProcessorHasAvx2 = false;
inline constexpr bool kProcessorHasAvx512 = false;
inline constexpr bool kProcessorHasAvx2ShortRoad = false;
#endif

// Whether the AVX2 kernels run: the processor has them and HKICONV_ISA
// allows them.
[[nodiscard]] inline bool processor_has_avx2() noexcept { return kProcessorHasAvx2; }

// Whether the AVX-512 kernels and the short road run, likewise.
[[nodiscard]] inline bool processor_has_avx512() noexcept { return kProcessorHasAvx512; }

// Whether the pairing has a short road for AVX2 (the kernels' members named
// above), and whether this processor takes it: AVX2 allowed, and the bit
// instructions it is compiled with.
template <class Kernels>
[[nodiscard]] constexpr bool has_avx2_short_road() noexcept {
    return requires { Kernels::kWindowRoomAvx2; };
}
[[nodiscard]] inline bool processor_has_avx2_short_road() noexcept { return kProcessorHasAvx2ShortRoad; }

// Whether one window of the short road takes all of a span: kWindow bytes
// at most, with the room that kWindow bytes may need at the road's level.
template <class Kernels, Level kLevel = Level::avx512>
[[nodiscard]] constexpr bool one_window_fits(const unsigned char *in, const unsigned char *in_end,
                                             const unsigned char *out, const unsigned char *out_end) noexcept {
    if constexpr (kLevel == Level::avx512)
        return in_end - in <= Kernels::kWindow && out_end - out >= Kernels::kWindowRoom;
    else
        return in_end - in <= Kernels::kWindow && out_end - out >= Kernels::kWindowRoomAvx2;
}

// Kernels::kNonIdenticalStops where the pairing has one, else false.
template <class Kernels>
[[nodiscard]] constexpr bool non_identical_stops() noexcept {
    if constexpr (requires { Kernels::kNonIdenticalStops; })
        return Kernels::kNonIdenticalStops;
    else
        return false;
}

// The engine's operations for a pairing: its bulk step in front of the
// per-character step, which stays the descriptors' own. kWidest is the
// widest level a loop may take, when the processor has it; the baseline
// kernels run on every processor.
template <class Kernels, Level kWidest>
struct LoopOps : DescriptorLoopOps {
    static constexpr bool kHasBulk = true;
    static constexpr bool kNonIdenticalStops = non_identical_stops<Kernels>();

    // The dispatch admits no state with escape restoration on.
    [[nodiscard]] static constexpr bool unhex_enabled(const conv_state *) noexcept { return false; }

    // The plain state's source encoding may keep no state between
    // characters (Kernels::kSourceKeepsState says whether it does).
    static void restore_source_state(conv_state *st) noexcept {
        if constexpr (Kernels::kSourceKeepsState) DescriptorLoopOps::restore_source_state(st);
    }

    static void bulk(conv_state *st, const unsigned char **inbuf, unsigned int *inbytesleft,
                     unsigned char **outbuf, unsigned int *outbytesleft) noexcept {
        const unsigned char *const in = *inbuf;
        unsigned char *const out = *outbuf;
        const unsigned char *const in_end = in + *inbytesleft;
        unsigned char *const out_end = out + *outbytesleft;
        const bool nul_stops = st->via_iconvstr != 0;
        BulkPositions end{in, out};
        if constexpr (kHasVectorLevels && kWidest != Level::baseline) {
            // A block needs 16 or 32 bytes and a span to run in: shorter
            // spans take the short road's windows where the processor has
            // AVX-512 (or AVX2, where the pairing has a road for it), and the
            // lighter baseline step otherwise.
            const bool blocks = *inbytesleft >= Kernels::kShortCallEnd;
            const bool avx512 = blocks && kWidest == Level::avx512 && processor_has_avx512();
            const bool avx2 = blocks && !avx512 && processor_has_avx2();
            if (avx512) {
                end = Kernels::template bulk<Level::avx512>(nul_stops, in, in_end, out, out_end);
            } else if (kWidest == Level::avx512 && *inbytesleft >= Kernels::kShortCallMin &&
                       processor_has_avx512()) {
                end = Kernels::short_bulk(nul_stops, in, in_end, out, out_end);
            } else if (has_avx2_short_road<Kernels>() && !blocks && *inbytesleft >= Kernels::kShortCallMin &&
                       processor_has_avx2_short_road()) {
                if constexpr (has_avx2_short_road<Kernels>())
                    end = Kernels::short_bulk_avx2(nul_stops, in, in_end, out, out_end);
            } else if (avx2) {
                end = Kernels::template bulk<Level::avx2>(nul_stops, in, in_end, out, out_end);
            } else {
                end = Kernels::template bulk<Level::baseline>(nul_stops, in, in_end, out, out_end);
            }
        } else {
            end = Kernels::template bulk<Level::baseline>(nul_stops, in, in_end, out, out_end);
        }
        *inbytesleft -= static_cast<unsigned int>(end.in - in);
        *outbytesleft -= static_cast<unsigned int>(end.out - out);
        *inbuf = end.in;
        *outbuf = end.out;
    }
};

// The pairing's loop with levels up to kWidest; its contract is
// generic_iconv_convert's.
template <class Kernels, Level kWidest>
[[nodiscard]] unsigned int run_loop(conv_state *st, const unsigned char **inbuf, unsigned int *inbytesleft,
                                    unsigned char **outbuf, unsigned int *outbytesleft) noexcept {
    return run_conversion_loop<LoopOps<Kernels, kWidest>>(st, inbuf, inbytesleft, outbuf, outbytesleft);
}

// A call in plain state that the loop converts, with the caller's pointers.
template <class Kernels>
[[nodiscard]] unsigned int loop_call(conv_state *st, const char **inbuf, unsigned int *inbytesleft, char **outbuf,
                                     unsigned int *outbytesleft) noexcept {
    const auto *in = reinterpret_cast<const unsigned char *>(*inbuf);
    auto *out = reinterpret_cast<unsigned char *>(*outbuf);
    const unsigned int result = run_loop<Kernels, Level::avx512>(st, &in, inbytesleft, &out, outbytesleft);
    *inbuf = reinterpret_cast<const char *>(in);
    *outbuf = reinterpret_cast<char *>(out);
    return result;
}

// A short call in plain state; on a processor with AVX-512 (or, where the
// pairing has a road for it, AVX2), the windows of the short bulk step at
// kLevel, and the two outcomes that are most of such calls
// answered here, as the loop would answer them: all the input converted,
// or all but a character cut off by the end of a stream piece, which waits
// for the rest. Anything else (an illegal or unmapped sequence, a composed
// character, a NUL that ends a one-shot string, the end of the output) goes
// on in the loop from where the step stopped, as it would after the loop's
// own bulk step.
//
// It takes the caller's pointers as they are and, on its own way, reads and
// writes each of them once: where the next call starts then passes through
// memory only between the caller and here.
//
// At Level::avx512 it first asks whether the processor has AVX-512, and
// hands the call to the AVX2 road or the baseline one if not; at the other
// levels the caller has asked. The baseline road has no windows: the
// baseline bulk step takes the span, and the call ends here as on the
// others, without the loop's turn around it.
template <class Kernels, Level kLevel = Level::avx512>
[[nodiscard]] unsigned int short_road(conv_state *st, const char **inbuf, unsigned int *inbytesleft, char **outbuf,
                                      unsigned int *outbytesleft) noexcept;

// The short road on a processor without AVX-512; out of line, so that the
// AVX-512 road is laid out as if it were alone.
template <class Kernels>
[[nodiscard, gnu::noinline]] unsigned int short_road_below_avx512(conv_state *st, const char **inbuf,
                                                                  unsigned int *inbytesleft, char **outbuf,
                                                                  unsigned int *outbytesleft) noexcept {
    if constexpr (has_avx2_short_road<Kernels>()) {
        if (processor_has_avx2_short_road())
            return Kernels::short_call_avx2(st, inbuf, inbytesleft, outbuf, outbytesleft);
    }
    return short_road<Kernels, Level::baseline>(st, inbuf, inbytesleft, outbuf, outbytesleft);
}

template <class Kernels, Level kLevel>
[[nodiscard]] unsigned int short_road(conv_state *st, const char **inbuf, unsigned int *inbytesleft, char **outbuf,
                                      unsigned int *outbytesleft) noexcept {
    if constexpr (kLevel == Level::avx512) {
        if (!processor_has_avx512()) [[unlikely]]
            return short_road_below_avx512<Kernels>(st, inbuf, inbytesleft, outbuf, outbytesleft);
    }
    const auto *in = reinterpret_cast<const unsigned char *>(*inbuf);
    auto *out = reinterpret_cast<unsigned char *>(*outbuf);
    const unsigned char *const in_end = in + *inbytesleft;
    unsigned char *const out_end = out + *outbytesleft;
    // A stream piece that one window takes, the most common short call,
    // goes straight to it.
    const bool nul_stops = st->via_iconvstr != 0;
    BulkPositions end;
    if constexpr (kLevel == Level::avx512)
        end = !nul_stops && one_window_fits<Kernels>(in, in_end, out, out_end)
                  ? Kernels::template one_window<false>(in, in_end, out)
                  : Kernels::short_bulk(nul_stops, in, in_end, out, out_end);
    else if constexpr (kLevel == Level::avx2)
        end = !nul_stops && one_window_fits<Kernels, kLevel>(in, in_end, out, out_end)
                  ? Kernels::template one_window_avx2<false>(in, in_end, out)
                  : Kernels::short_bulk_avx2(nul_stops, in, in_end, out, out_end);
    else
        end = Kernels::template bulk<Level::baseline>(nul_stops, in, in_end, out, out_end);
    const auto in_rest = static_cast<unsigned int>(in_end - end.in);
    const auto out_rest = static_cast<unsigned int>(out_end - end.out);
    *inbuf = reinterpret_cast<const char *>(end.in);
    *inbytesleft = in_rest;
    *outbuf = reinterpret_cast<char *>(end.out);
    *outbytesleft = out_rest;
    const bool whole = in_rest == 0;
    if (whole || (in_rest <= Kernels::kLongestCut && out_rest > 0 && !st->via_iconvstr &&
                  Kernels::cut_character(end.in, in_rest))) {
        start_conversion_call(st);
        if (!whole) st->_errno = EINVAL;
        return end_conversion_call<LoopOps<Kernels, Level::avx512>>(st, in_rest, out_rest);
    }
    return Kernels::loop_call(st, inbuf, inbytesleft, outbuf, outbytesleft);
}

// The pairing's conversion call: flushes, calls the engine would refuse or
// fail on, and every state other than the pairing's plain one are the
// engine's; short calls take the short road, and the rest the loop.
template <class Kernels>
[[nodiscard]] inline unsigned int iconv_call(conv_state *st, const char **inbuf, unsigned int *inbytesleft,
                                             char **outbuf, unsigned int *outbytesleft) noexcept {
    if (st == nullptr || inbuf == nullptr || *inbuf == nullptr || outbuf == nullptr || !Kernels::plain_state(st))
        return _generic_iconv(st, inbuf, inbytesleft, outbuf, outbytesleft);
    if constexpr (kHasVectorLevels) {
        if (*inbytesleft - Kernels::kShortCallMin < Kernels::kShortCallEnd - Kernels::kShortCallMin) {
            // Chosen here, before the AVX-512 road's entry saves its
            // registers.
            if constexpr (has_avx2_short_road<Kernels>()) {
                if (!kProcessorHasAvx512) {
                    if (kProcessorHasAvx2ShortRoad)
                        return Kernels::short_call_avx2(st, inbuf, inbytesleft, outbuf, outbytesleft);
                    return short_road_below_avx512<Kernels>(st, inbuf, inbytesleft, outbuf, outbytesleft);
                }
            }
            return Kernels::short_call(st, inbuf, inbytesleft, outbuf, outbytesleft);
        }
    }
    return Kernels::loop_call(st, inbuf, inbytesleft, outbuf, outbytesleft);
}

}  // namespace hkiconv::fast_path

#endif
