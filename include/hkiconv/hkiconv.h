/*
 * The host library: opens conversions by code-set names, finds and loads the
 * conversion module that implements them, and converts with the calling
 * conventions of iconv(3). Usable from C and C++; link with -lhkiconv.
 *
 *     hkiconv_t cd = hkiconv_open("UTF-8", "BIG5-HKSCS2008");
 *     if (cd == HKICONV_INVALID) { ... errno, hkiconv_last_error() ... }
 *     size_t r = hkiconv(cd, &in, &inleft, &out, &outleft);
 *     hkiconv(cd, NULL, NULL, &out, &outleft);   (flush at the end)
 *     hkiconv_close(cd);
 *
 * Module files are named FROM%TO.so after the canonical names of the two
 * code sets and live in one module directory. That directory is, in order
 * of precedence: the module_dir of hkiconv_attr; the environment variable
 * HKICONV_MODULE_DIR; the directory "hkiconv" beside the installed (or
 * built, when run uninstalled) libhkiconv.so.
 *
 * Each module is loaded once per process and shared by all handles opened
 * on it. A handle is used by one thread at a time; different handles may be
 * used on different threads at the same time, and opening and closing are
 * safe from any thread.
 */
#ifndef HKICONV_HKICONV_H
#define HKICONV_HKICONV_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HKICONV_API __attribute__((visibility("default")))

/* The environment variable that overrides the default module directory. */
#define HKICONV_MODULE_DIR_ENV "HKICONV_MODULE_DIR"

typedef struct hkiconv_conversion *hkiconv_t;

/* What the open calls return on failure, like iconv_open's (iconv_t)-1. */
#ifdef __cplusplus
#define HKICONV_INVALID (reinterpret_cast<hkiconv_t>(~static_cast<size_t>(0)))
#else
#define HKICONV_INVALID ((hkiconv_t)(~(size_t)0))
#endif

/* Behaviour flags for hkiconv_attr.flags. They are the module's own
 * behaviour bits and reach it unchanged, so bits defined by later modules
 * can be passed as well. */
#define HKICONV_ILLEGAL_SUBSTITUTE 0x0002 /* illegal input -> U+FFFD */
#define HKICONV_ILLEGAL_DROP 0x0100       /* illegal input is skipped */
#define HKICONV_ILLEGAL_HEX 0x0200        /* illegal input -> IL--XX escapes */

/* Optional settings of an open. Zero-fill it (or use HKICONV_ATTR_INIT) so
 * that fields added later start out as "not asked for". */
typedef struct hkiconv_attr {
    const char *module_dir; /* NULL or "": environment, then the default */
    int flags;              /* HKICONV_* behaviour bits, 0 for none */
} hkiconv_attr;
#define HKICONV_ATTR_INIT {NULL, 0}

/*
 * Opens a conversion from fromcode to tocode. Names are matched without
 * regard to case and may use the usual aliases (BIG5-HKSCS, BIG5HKSCS,
 * BIG5-HKSCS:2008, BIG5HKSCS2008 for BIG5-HKSCS2008; UTF8 for UTF-8). A
 * trailing "//IGNORE" on tocode asks for HKICONV_ILLEGAL_DROP. Only letters,
 * digits and "-_.:" are accepted in a name.
 *
 * On failure returns HKICONV_INVALID with errno set and a message for
 * hkiconv_last_error():
 *   EINVAL   no such conversion (no module file, or a name not accepted);
 *   ELIBBAD  a module file is there but unusable (not loadable, wrong
 *            _lib_version, an entry point missing);
 *   ENOMEM   out of memory;
 *   or what the module's own open reported.
 */
HKICONV_API hkiconv_t hkiconv_open(const char *tocode, const char *fromcode);
HKICONV_API hkiconv_t hkiconv_open_attr(const char *tocode, const char *fromcode,
                                        const hkiconv_attr *attr);

/*
 * Converts like iconv(3): advances *inbuf, *outbuf and the two counts over
 * what was converted and returns the number of characters converted in a
 * non-reversible way, or (size_t)-1 with errno E2BIG (output full), EILSEQ
 * (illegal input; *inbuf is left at it), EINVAL (input ends inside a
 * character; *inbuf is left at it) or EBADF (not an open handle). A null
 * inbuf or *inbuf writes out what the conversion holds back (when outbuf is
 * given) and returns it to its initial state. Counts of any size are
 * accepted; the module is called in pieces that fit its 32-bit counts.
 */
HKICONV_API size_t hkiconv(hkiconv_t cd, const char **inbuf, size_t *inbytesleft,
                           char **outbuf, size_t *outbytesleft);

/* Closes a handle. Returns 0, or -1 with errno EBADF for NULL or
 * HKICONV_INVALID. */
HKICONV_API int hkiconv_close(hkiconv_t cd);

/* A description of the last failed open on the calling thread ("" when none
 * has failed). Valid until the next open on the same thread. */
HKICONV_API const char *hkiconv_last_error(void);

/* The module directory an open without attr->module_dir would use now. */
HKICONV_API const char *hkiconv_module_dir(void);

/* Writes the canonical form of a code-set name ("//IGNORE" removed) to buf.
 * Returns 0, or -1 with errno EINVAL for a name that is not accepted and
 * ERANGE when buf is too small. */
HKICONV_API int hkiconv_canonical_name(const char *name, char *buf, size_t size);

/* Calls fn(fromcode, tocode, arg) for every module file in module_dir (NULL:
 * the default), in name order. Returns the number of conversions found, or
 * -1 with errno set when the directory cannot be read. */
HKICONV_API int hkiconv_list(const char *module_dir,
                             void (*fn)(const char *fromcode, const char *tocode, void *arg),
                             void *arg);

/*
 * Room for what later versions add: the control call (hkiconv_ctl, over the
 * module's _icv_iconvctl) and the one-shot call (hkiconv_str, over
 * _icv_iconvstr). Both are optional entry points of a module; the library
 * resolves entry points from one table, so each is one more row there and
 * one more function here.
 */

#ifdef __cplusplus
}
#endif

#endif
