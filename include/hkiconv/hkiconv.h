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
 * HKICONV_MODULE_DIR, except in a program running with privileges its
 * caller lacks (setuid, setgid, file capabilities), which ignores it; the
 * directory "hkiconv" beside the installed (or built, when run uninstalled)
 * libhkiconv.so.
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
#define HKICONV_ILLEGAL_UNHEX 0x0400      /* IL--XX in the input -> the byte XX */
#define HKICONV_NONID_DROP 0x0800         /* no target form: skipped */
#define HKICONV_NONID_HEX 0x1000          /* no target form: NI--XX escapes */
#define HKICONV_NONID_UNHEX 0x2000        /* NI--XX in the input -> the byte XX */
#define HKICONV_NONID_TRANSLIT 0x4000     /* no target form: transliterated */
/* A call's count is the number of sequences the drop, substitute and hex
 * bits replaced or left out (illegal input and characters without a target
 * form, one each); HKICONV_CTL_GET_ILLEGAL_COUNT and _UNMAPPED_COUNT split
 * it by kind, also after a failed call. Not together with the UNHEX bits. */
#define HKICONV_COUNT_REPAIRS 0x8000
/* Only for hkiconv_str: a NUL is skipped instead of ending the string. */
#define HKICONV_NUL_CONTINUE 0x0001
/* When several bits answer the same case, illegal input goes to the first of
 * DROP, SUBSTITUTE, HEX, and a character without a target form to the first
 * of DROP, HEX, TRANSLIT.
 *
 * The UNHEX bits write the byte XX itself into the output, whatever the
 * target code set: the way back for text that an escaping conversion wrote
 * earlier. A BIG5-HKSCS byte restored into UTF-8 output is not UTF-8, while
 * NI--XX escapes that a conversion from UTF-8 wrote give back the UTF-8 bytes
 * they were made from. An escape cut by the end of one call's input waits in
 * the handle and is completed by the next call, or written as text by the
 * flush. */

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
 *
 * The input pointer is taken as iconv(3) takes it, so code written for
 * iconv compiles unchanged; the input bytes are only read. C++ code may
 * pass a const char ** as well (see the end of this header).
 */
HKICONV_API size_t hkiconv(hkiconv_t cd, char **inbuf, size_t *inbytesleft,
                           char **outbuf, size_t *outbytesleft);

/* Closes a handle. Returns 0, or -1 with errno EBADF for NULL or
 * HKICONV_INVALID. */
HKICONV_API int hkiconv_close(hkiconv_t cd);

/* A description of the last failed open (or one-shot call that failed before
 * converting) on the calling thread ("" when none has failed). Valid until
 * the next such call on the same thread. */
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

/* Requests of hkiconv_ctl. The getters fill *arg, the setters read it. The
 * drop requests act on HKICONV_ILLEGAL_DROP and HKICONV_NONID_DROP together;
 * CTL_GET_DROP and CTL_GET_TRANSLIT give 0 or 1, CTL_IS_TRIVIAL gives 1 only
 * for a conversion that copies its input. */
#define HKICONV_CTL_GET_BEHAVIOR 1 /* all behaviour bits */
#define HKICONV_CTL_GET_DROP 2
#define HKICONV_CTL_GET_TRANSLIT 3
#define HKICONV_CTL_SET_BEHAVIOR 4 /* all bits replaced, unchecked */
#define HKICONV_CTL_SET_DROP 5     /* non-zero sets both drop bits, 0 clears */
#define HKICONV_CTL_SET_TRANSLIT 6
#define HKICONV_CTL_IS_TRIVIAL 7
/* With HKICONV_COUNT_REPAIRS: what the module's last call on input (the last
 * piece of a call larger than 4 GiB) repaired, also one that failed, by the
 * kind hkiconv_stop would give (0 without the flag). */
#define HKICONV_CTL_GET_ILLEGAL_COUNT 9
#define HKICONV_CTL_GET_UNMAPPED_COUNT 10

/*
 * Reads or changes the behaviour of an open conversion between conversion
 * calls; a change applies from the next character converted. Returns 0, or
 * -1 with errno:
 *   EBADF    NULL or HKICONV_INVALID;
 *   EINVAL   arg is NULL;
 *   ENOTSUP  an unknown request (arg untouched), or a module without
 *            control requests.
 */
HKICONV_API int hkiconv_ctl(hkiconv_t cd, int request, int *arg);

/* Kinds of what stopped a conversion call, for hkiconv_stop. */
#define HKICONV_STOP_NONE 0       /* the call did not fail on its input */
#define HKICONV_STOP_ILLEGAL 1    /* malformed input (EILSEQ) */
#define HKICONV_STOP_UNMAPPED 2   /* well formed, no form in the target (EILSEQ) */
#define HKICONV_STOP_INCOMPLETE 3 /* a sequence cut by the end of the input (EINVAL) */
/* What stopped the last hkiconv() call on cd: one of HKICONV_STOP_*; *length
 * (may be null) gets the length in bytes of the offending sequence, which
 * starts at the *inbuf that call left (0 for HKICONV_STOP_NONE). -1 with
 * errno EBADF for an invalid handle, ENOTSUP for a module that does not
 * report it. */
HKICONV_API int hkiconv_stop(hkiconv_t cd, size_t *length);

/*
 * Converts one whole string in one call, without a handle: the module opens
 * a private conversion, converts, flushes and closes it. Unlike hkiconv(),
 * the arrays are not moved; on return *inbytesleft is the number of input
 * bytes not converted and *outbytesleft the room left, so the converted
 * input ends at in + (given - *inbytesleft).
 *
 * Of flags only HKICONV_NUL_CONTINUE and HKICONV_ILLEGAL_SUBSTITUTE take
 * effect; other bits are ignored. Without HKICONV_NUL_CONTINUE a NUL ends
 * the string: it and what follows stay unconverted and the call succeeds.
 * With HKICONV_ILLEGAL_SUBSTITUTE illegal input and an incomplete last
 * character become U+FFFD. "//IGNORE" on tocode is refused (EINVAL), since
 * the one-shot call has no drop flag.
 *
 * A one-shot call cannot be split into several module calls, so it is
 * limited to the module's 32-bit counts: more than 4 GiB - 1 input bytes is
 * refused before anything is converted, and room beyond that is offered to
 * the module as 4 GiB - 1 bytes.
 *
 * Returns the module's count of non-reversible conversions, or (size_t)-1
 * with errno:
 *   E2BIG      output full; the counts tell how far it got, and every
 *              character counted as converted was written whole;
 *   EILSEQ     illegal input; *inbytesleft counts from the offending byte;
 *   EINVAL     the input ends inside a character (and for the reasons of
 *              hkiconv_open, or a null count pointer, or a null out with
 *              room);
 *   EOVERFLOW  more than 4 GiB - 1 input bytes (nothing converted), or the
 *              output needed more than 4 GiB - 1 bytes of room;
 *   ENOTSUP    the module has no one-shot conversion;
 *   ELIBBAD, ENOMEM as for hkiconv_open.
 * For failures before the conversion starts, hkiconv_last_error() says why.
 */
HKICONV_API size_t hkiconv_str(const char *tocode, const char *fromcode, const char *in,
                               size_t *inbytesleft, char *out, size_t *outbytesleft, int flags);
/* The same with a module directory: attr->flags is the flags word. */
HKICONV_API size_t hkiconv_str_attr(const char *tocode, const char *fromcode, const char *in,
                                    size_t *inbytesleft, char *out, size_t *outbytesleft,
                                    const hkiconv_attr *attr);

#ifdef __cplusplus
}

/* hkiconv() for input held as const char *. A template, so that a null
 * input (the flush, hkiconv(cd, nullptr, nullptr, ...)) still picks the
 * function above and no call is ambiguous. */
template <typename = void>
inline size_t hkiconv(hkiconv_t cd, const char **inbuf, size_t *inbytesleft, char **outbuf,
                      size_t *outbytesleft) {
    return hkiconv(cd, const_cast<char **>(inbuf), inbytesleft, outbuf, outbytesleft);
}
#endif

#endif
