/* What a program that converts short strings one at a time pays through
 * iconv(3): iconv_open, one iconv call on a 20-byte string, the flush and
 * iconv_close, for each code set named, in turns, in one process. With
 * GCONV_PATH naming the adapter's directory, BIG5-HKSCS2008 goes through
 * the adapter and BIG5-HKSCS through the C library's own converter, so both
 * meet the same lookups and the same load. A code set written
 * "libhkiconv:CODE" goes through the host library instead: hkiconv_open,
 * hkiconv, the flush and hkiconv_close.
 *
 *   iconv_cycle [-w] [-p PLUGIN] SECONDS CODE...
 *
 * reads each CODE into UTF-8, or with -w writes the same text from UTF-8
 * into each CODE. With -p, the modules' loads of the transliteration
 * plug-in from its fixed path load PLUGIN instead (a file that does not
 * exist stands for the plug-in's absence), so that a cycle is measured
 * with the plug-in present and absent on one machine, nothing installed in
 * a system directory: this program's dlopen and access (the modules ask
 * whether the file is there before they load it) stand in front of the C
 * library's for every object that the process loads. Prints one line per
 * code set: "CODE CYCLES NANOSECONDS_PER_CYCLE".
 * Every cycle's output is checked against the first code set's, so that
 * no cycle that converts wrongly is timed; exit 1 when any differs or fails,
 * 2 on a usage error. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <iconv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#ifdef HKICONV_CYCLE_HOST
#include "hkiconv/hkiconv.h"
#endif

/* 香港增補字符集 HKSCS: Big5 ideographs and ASCII, 20 bytes. */
static const char kBig5[] = "\xad\xbb\xb4\xe4\xbc\x57\xb8\xc9\xa6\x72\xb2\xc5\xb6\xb0 HKSCS";
/* The same text in UTF-8, what -w writes from. */
static const char kUtf8[] = "\xe9\xa6\x99\xe6\xb8\xaf\xe5\xa2\x9e\xe8\xa3\x9c\xe5\xad\x97"
                            "\xe7\xac\xa6\xe9\x9b\x86 HKSCS";
static int writing;
enum { kMaxCodes = 8, kBatch = 64 };

static const char kFixedPlugin[] = "/usr/lib/iconv/cjkv_translit.so.1";
static const char kHostPrefix[] = "libhkiconv:";
static const char *plugin; /* -p */
static long plugin_asks;  /* loads of and questions about the fixed path, sent to plugin */

typedef void *(*dlopen_fn)(const char *, int);
typedef int (*access_fn)(const char *, int);

/* Exported (the program is linked with its symbols exported): the modules'
 * dlopen and access calls come here first. The one extra comparison is all
 * that a call that is not sent elsewhere pays. */
__attribute__((visibility("default"))) void *dlopen(const char *path, int mode) {
    static dlopen_fn real;
    if (real == NULL) real = (dlopen_fn)dlsym(RTLD_NEXT, "dlopen");
    if (plugin != NULL && path != NULL && strcmp(path, kFixedPlugin) == 0) {
        path = plugin;
        ++plugin_asks;
    }
    return real(path, mode);
}

__attribute__((visibility("default"))) int access(const char *path, int mode) {
    static access_fn real;
    if (real == NULL) real = (access_fn)dlsym(RTLD_NEXT, "access");
    if (plugin != NULL && strcmp(path, kFixedPlugin) == 0) {
        path = plugin;
        ++plugin_asks;
    }
    return real(path, mode);
}

/* One cycle through the host library; as cycle() below. */
static long host_cycle(const char *code, const char *in, size_t inleft, char *out, size_t room) {
#ifdef HKICONV_CYCLE_HOST
    hkiconv_t cd = writing ? hkiconv_open(code, "UTF-8") : hkiconv_open("UTF-8", code);
    if (cd == HKICONV_INVALID) return -1;
    char *ip = (char *)in;
    char *op = out;
    size_t ol = room;
    long n = -1;
    if (hkiconv(cd, &ip, &inleft, &op, &ol) != (size_t)-1 && inleft == 0 &&
        hkiconv(cd, NULL, NULL, &op, &ol) != (size_t)-1)
        n = (long)(op - out);
    if (hkiconv_close(cd) != 0) n = -1;
    return n;
#else
    (void)code, (void)in, (void)inleft, (void)out, (void)room;
    errno = ENOSYS;
    return -1;
#endif
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* One cycle; the output's length, or -1 when a call fails. */
static long cycle(const char *code, char *out, size_t room) {
    if (strncmp(code, kHostPrefix, sizeof kHostPrefix - 1) == 0)
        return host_cycle(code + sizeof kHostPrefix - 1, writing ? kUtf8 : kBig5,
                          writing ? sizeof kUtf8 - 1 : sizeof kBig5 - 1, out, room);
    iconv_t cd = writing ? iconv_open(code, "UTF-8") : iconv_open("UTF-8", code);
    if (cd == (iconv_t)-1) return -1;
    char *in = (char *)(writing ? kUtf8 : kBig5);
    size_t inleft = writing ? sizeof kUtf8 - 1 : sizeof kBig5 - 1;
    char *op = out;
    size_t ol = room;
    long n = -1;
    if (iconv(cd, &in, &inleft, &op, &ol) != (size_t)-1 && inleft == 0 &&
        iconv(cd, NULL, NULL, &op, &ol) != (size_t)-1)
        n = (long)(op - out);
    if (iconv_close(cd) != 0) n = -1;
    return n;
}

int main(int argc, char **argv) {
    if (argc > 1 && strcmp(argv[1], "-w") == 0) {
        writing = 1;
        --argc;
        ++argv;
    }
    if (argc > 2 && strcmp(argv[1], "-p") == 0) {
        plugin = argv[2];
        argc -= 2;
        argv += 2;
    }
    if (argc < 3 || argc - 2 > kMaxCodes) {
        fprintf(stderr, "usage: iconv_cycle [-w] [-p PLUGIN] SECONDS CODE...\n");
        return 2;
    }
    const double seconds = strtod(argv[1], NULL);
    const int codes = argc - 2;
    char expected[256], out[256];
    const long expected_len = cycle(argv[2], expected, sizeof expected);
    if (expected_len < 0) {
        fprintf(stderr, "iconv_cycle: %s: %s\n", argv[2], strerror(errno));
        return 1;
    }
    double spent[kMaxCodes] = {0};
    long cycles[kMaxCodes] = {0};
    /* Each code set's first cycle loads what it needs: not counted. */
    for (int c = 1; c < codes; ++c) {
        const long n = cycle(argv[2 + c], out, sizeof out);
        if (n != expected_len || memcmp(out, expected, (size_t)n) != 0) {
            fprintf(stderr, "iconv_cycle: %s converts otherwise than %s\n", argv[2 + c], argv[2]);
            return 1;
        }
    }
    const double end = now() + seconds;
    do {
        for (int c = 0; c < codes; ++c) {
            const double start = now();
            for (int i = 0; i < kBatch; ++i) {
                const long n = cycle(argv[2 + c], out, sizeof out);
                if (n != expected_len || memcmp(out, expected, (size_t)n) != 0) {
                    fprintf(stderr, "iconv_cycle: a cycle of %s failed or converted otherwise\n", argv[2 + c]);
                    return 1;
                }
            }
            spent[c] += now() - start;
            cycles[c] += kBatch;
        }
    } while (now() < end);
    /* -p that no module ever met would have measured nothing of it. */
    if (plugin != NULL && plugin_asks == 0) {
        fprintf(stderr, "iconv_cycle: no module asked for the plug-in at %s\n", kFixedPlugin);
        return 1;
    }
    for (int c = 0; c < codes; ++c)
        printf("%s %ld %.1f\n", argv[2 + c], cycles[c], spent[c] * 1e9 / (double)cycles[c]);
    return 0;
}
