/* The open-convert-close cycle of a short string through iconv(3), both
 * directions, our BIG5-HKSCS2008 against the C library's own BIG5-HKSCS, in
 * turns in one process (so both meet the same lookups, loads and caches):
 *
 *   GCONV_PATH=<build>/lib/hkiconv/gconv gconv_cycle SECONDS
 *
 * (or no GCONV_PATH with the Debian packages installed). Prints one line per
 * direction: nanoseconds per cycle for each and the ratio ours/theirs. Run it
 * with the transliteration plug-in absent and present at its fixed path: the
 * module loads it at every open of a handle, which the step must not turn
 * into a load per iconv_open. Every cycle's output is checked against the
 * C library's; exit 1 when one differs or fails. */
#include <iconv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* 香港增補字符集 HKSCS, 20 bytes of Big5 and its UTF-8. */
static const char kBig5[] = "\xad\xbb\xb4\xe4\xbc\x57\xb8\xc9\xa6\x72\xb2\xc5\xb6\xb0 HKSCS";
static const char kUtf8[] = "\xe9\xa6\x99\xe6\xb8\xaf\xe5\xa2\x9e\xe8\xa3\x9c\xe5\xad\x97"
                            "\xe7\xac\xa6\xe9\x9b\x86 HKSCS";
enum { kBatch = 64 };

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* One cycle; 0 when it converted `in` to exactly `want`. */
static int cycle(const char *to, const char *from, const char *in, const char *want) {
    iconv_t cd = iconv_open(to, from);
    if (cd == (iconv_t)-1) return -1;
    char out[128];
    char *ip = (char *)in, *op = out;
    size_t il = strlen(in), ol = sizeof out;
    int bad = iconv(cd, &ip, &il, &op, &ol) == (size_t)-1 || il != 0 ||
              iconv(cd, NULL, NULL, &op, &ol) == (size_t)-1;
    bad = bad || (size_t)(op - out) != strlen(want) || memcmp(out, want, strlen(want)) != 0;
    if (iconv_close(cd) != 0) bad = 1;
    return bad ? -1 : 0;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: gconv_cycle SECONDS\n");
        return 2;
    }
    const double seconds = strtod(argv[1], NULL);
    struct {
        const char *name, *to_ours, *from_ours, *to_sys, *from_sys, *in, *want;
    } runs[2] = {
        {"read  (BIG5-HKSCS to UTF-8)", "UTF-8", "BIG5-HKSCS2008", "UTF-8", "BIG5-HKSCS", kBig5, kUtf8},
        {"write (UTF-8 to BIG5-HKSCS)", "BIG5-HKSCS2008", "UTF-8", "BIG5-HKSCS", "UTF-8", kUtf8, kBig5},
    };
    for (int r = 0; r < 2; ++r) {
        double spent[2] = {0, 0};
        long cycles = 0;
        const double end = now() + seconds;
        while (now() < end) {
            /* In turns, so that both meet the same state of the machine. */
            for (int side = 0; side < 2; ++side) {
                const double t0 = now();
                for (int i = 0; i < kBatch; ++i) {
                    const int bad = side == 0
                        ? cycle(runs[r].to_ours, runs[r].from_ours, runs[r].in, runs[r].want)
                        : cycle(runs[r].to_sys, runs[r].from_sys, runs[r].in, runs[r].want);
                    if (bad) {
                        fprintf(stderr, "gconv_cycle: %s failed (%s)\n", runs[r].name,
                                side == 0 ? "BIG5-HKSCS2008" : "BIG5-HKSCS");
                        return 1;
                    }
                }
                spent[side] += now() - t0;
            }
            cycles += kBatch;
        }
        const double ours = spent[0] / (double)cycles * 1e9, sys = spent[1] / (double)cycles * 1e9;
        printf("%s: BIG5-HKSCS2008 %.0f ns, BIG5-HKSCS %.0f ns, ratio %.2f\n", runs[r].name, ours,
               sys, ours / sys);
    }
    return 0;
}
