/*
 * The face of a conversion module towards its host: the records the engine
 * works on, the behaviour flags and the exported entry points.
 *
 * A host loads the module with dlopen(), checks that `_lib_version` is 1 and
 * then calls the entry points below. Tests include this header to build
 * engine pairings of their own from the exported descriptors.
 *
 * Every scalar of the records is 32 bits wide; byte counts are unsigned.
 * Lengths of arrays of internal codes and UCS-4 code points are counted in
 * bytes, four per value.
 */
#ifndef HKICONV_ICV_MODULE_H
#define HKICONV_ICV_MODULE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Internal code (inc) that means "bytes were taken but no character came of
 * them". */
#define ICV_NO_CHAR 0xFFFFFFFFu
/* Private codes of the four composed HKSCS characters start here; every value
 * from here up is treated as a private code when written. */
#define ICV_PINC_BASE 0xFFFF0000u

/* What _icv_iconv and _generic_iconv return when a call fails; the thread's
 * errno says why. */
#define ICV_ERROR 0xFFFFFFFFu
/* What the open entry points return when they fail: the all-ones pointer. */
#ifdef __cplusplus
#define ICV_NO_HANDLE (reinterpret_cast<void *>(~static_cast<__UINTPTR_TYPE__>(0)))
#else
#define ICV_NO_HANDLE ((void *)~(__UINTPTR_TYPE__)0)
#endif

/* Behaviour flag bits of conv_state.behavior. When several bits answer the
 * same case, illegal input goes to the first of DROP, SUBSTITUTE, HEX and a
 * character without a target form to the first of DROP, HEX, TRANSLIT. */
#define BEHAV_NUL_CONTINUE 0x0001
#define BEHAV_ILLEGAL_SUBSTITUTE 0x0002
#define BEHAV_ILLEGAL_DROP 0x0100
#define BEHAV_ILLEGAL_HEX 0x0200
#define BEHAV_ILLEGAL_UNHEX 0x0400
#define BEHAV_NONID_DROP 0x0800
#define BEHAV_NONID_HEX 0x1000
#define BEHAV_NONID_UNHEX 0x2000
#define BEHAV_NONID_TRANSLIT 0x4000
/* The count a call returns is the number of sequences that the drop,
 * substitute and hex bits replaced or left out, one each, instead of the
 * bytes of characters without a target form; CTL_GET_ILLEGAL_COUNT and
 * CTL_GET_UNMAPPED_COUNT split it by the kind the stop record would give.
 * Not while an escape restoration bit is set: counting and restoration
 * share the place of the escape candidate. */
#define BEHAV_COUNT_REPAIRS 0x8000

struct conv_state;

/* One row of a composition table: the code points of a sequence that one
 * private code stands for. Places of seq beyond seq_len hold 0. */
typedef struct comp_entry {
    unsigned int seq[4];
    unsigned int seq_len;
    unsigned int pinc;
} comp_entry;

/* A key and its value; mapping tables are arrays of these in strictly
 * ascending order of key. */
typedef struct code_pair {
    unsigned int key;
    unsigned int value;
} code_pair;

/* The transliteration plug-in's "transliterate": stores its answer as UCS-4
 * code points in out and the answer's length in bytes in *out_len, and
 * returns non-zero when it has an answer. out has room for
 * ICV_TRANSLIT_MAX_CHARS code points. */
#define ICV_TRANSLIT_MAX_CHARS 11
typedef int (*icv_translit_fn)(unsigned int *out, unsigned int *out_len,
                               const unsigned int *ucs4, unsigned int ucs4_len);

/*
 * An encoding as the engine sees it. A null operation slot means "absent";
 * the engine tests every optional slot before calling it.
 */
typedef struct encoding_desc {
    /* Replacement text written in place of a character when this encoding is
     * the target: UCS-4 code points, length in bytes. */
    const unsigned int *non_id_chars;
    unsigned int non_id_chars_len;
    /* "NI--" and "IL--" as UCS-4 code points, read by escape restoration on
     * the source side. */
    const unsigned int *non_id_prefix;
    unsigned int non_id_prefix_len;
    const unsigned int *illegal_prefix;
    unsigned int illegal_prefix_len;

    /* Value of an inc as a hexadecimal digit, 0 to 15, or -1. */
    int (*hex_to_int)(unsigned int inc);

    /* Optional. Allocates the scratch when *udata is null, then sets it to
     * its initial content. Returns > 0, or <= 0 with errno set (ENOMEM). */
    int (*init_udata)(void **udata);

    /* Optional. Record / return to the encoding state held in the scratch,
     * around work that may have to be undone. */
    void (*save_state)(void *udata);
    void (*restore_state)(void *udata);

    /* Reads one character from at least one byte. On success stores the inc
     * (or ICV_NO_CHAR), leaves st->_errno at 0 and returns the bytes taken.
     * Illegal input: st->_errno = EILSEQ, nothing stored, returns the bytes
     * up to and including the one that makes it illegal. Input ending inside
     * a character: st->_errno = EINVAL, nothing stored. */
    int (*read_char)(struct conv_state *st, const unsigned char *in,
                     unsigned int inbytesleft, unsigned int *inc);
    /* Optional. The same for the wide-character form: 4 bytes a character. */
    int (*read_wchar)(struct conv_state *st, const unsigned char *in,
                      unsigned int inbytesleft, unsigned int *inc);

    /* Writes one whole character and returns its byte count, or writes
     * nothing and returns <= 0 (with st->_errno = E2BIG when the room was
     * too small). */
    int (*output_char)(struct conv_state *st, unsigned int inc,
                       unsigned char *out, unsigned int outbytesleft);
    /* Optional. The same for the wide-character form. */
    int (*output_wchar)(struct conv_state *st, unsigned int inc,
                        unsigned char *out, unsigned int outbytesleft);

    /* Optional. Writes what returns the output to its initial shift state;
     * returns the byte count, st->_errno = E2BIG when it does not fit. */
    int (*write_reset)(struct conv_state *st, unsigned char *out,
                       unsigned int outbytesleft);

    /* inc to UCS-4: fills ucs4 and *ucs4_len (bytes), returns > 0; returns
     * <= 0 and stores nothing when the character has no UCS-4 value.
     * Private codes pass unchanged. */
    int (*inc_to_ucs4)(unsigned int *ucs4, int *ucs4_len, unsigned int inc);

    /* UCS-4 to incs: returns the bytes of incs stored (4 per inc), or <= 0
     * when the target has no character for them. */
    int (*ucs4_to_inc)(unsigned int *inc, const unsigned int *ucs4,
                       int ucs4_len);
} encoding_desc;

/* Everything that one open conversion keeps between calls. Created
 * zero-filled by the open entry points, released by _icv_close. */
typedef struct conv_state {
    int _errno;                  /* condition of the current character */
    int behavior;                /* BEHAV_* bits */
    unsigned int non_id_count;   /* what a successful call returns */
    int from_wchar;              /* source read in the wide form */
    int to_wchar;                /* target written in the wide form */
    int trivial;                 /* reported by a control request; 0 */
    const encoding_desc *from_enc;
    const encoding_desc *to_enc;
    icv_translit_fn translit_fn; /* the plug-in's "transliterate", or null */
    void *from_enc_udata;        /* scratch of the source encoding */
    void *to_enc_udata;          /* scratch of the target encoding */
    void *translit_handle;       /* dlopen handle of the plug-in, or null */
    int via_iconvstr;            /* one-shot mode */
    int comp_mode;               /* 0 compose on read, 1 decompose on write */
    const comp_entry *comp_tab;
    unsigned int comp_tab_len;
    unsigned int comp_buf[4];    /* incs of an open composition candidate */
    unsigned int comp_buf_len;
    unsigned int hex_buf[6];     /* incs of an open hex-escape candidate; while none
                                    waits or can, [0] is the count of unmapped
                                    repairs (BEHAV_COUNT_REPAIRS) */
    int hex_buf_len;
    /* What stopped the last conversion call on input: one ICV_STOP_* kind
     * bit and the offending sequence's length, or 0. Placed last so that no
     * field before it moves (on 64-bit systems it fills what was padding,
     * and the record keeps its size). */
    unsigned int stop;
} conv_state;

/* Module entry points. */
extern const int _lib_version;
void *_icv_open(void);
void *_icv_open_attr(int flags, void *reserved);
unsigned int _icv_iconv(void *handle, const char **inbuf,
                        unsigned int *inbytesleft, char **outbuf,
                        unsigned int *outbytesleft);
void _icv_close(void *handle);

/* Control requests of _icv_iconvctl. The getters fill *arg, the setters read
 * it; any other number fails with ENOTSUP. The drop requests act on
 * BEHAV_ILLEGAL_DROP and BEHAV_NONID_DROP together. */
#define CTL_GET_BEHAVIOR 1
#define CTL_GET_DROP 2
#define CTL_GET_TRANSLIT 3
#define CTL_SET_BEHAVIOR 4
#define CTL_SET_DROP 5
#define CTL_SET_TRANSLIT 6
#define CTL_IS_TRIVIAL 7
#define CTL_GET_STOP 8            /* *arg = what stopped the last call, or 0 */
/* With BEHAV_COUNT_REPAIRS, what the last call on input repaired (also one
 * that failed: what it took before it stopped), 0 otherwise: illegal input
 * (ICV_STOP_ILLEGAL), and characters without a UCS-4 value or a target form
 * (ICV_STOP_UNMAPPED). */
#define CTL_GET_ILLEGAL_COUNT 9
#define CTL_GET_UNMAPPED_COUNT 10
/* The value of CTL_GET_STOP: where the last conversion call failed on its
 * input (EILSEQ or EINVAL), the kind of the sequence in front of which it
 * stopped and that sequence's length in bytes (as much as the mask holds);
 * after any other outcome, 0. */
#define ICV_STOP_LENGTH_MASK 0xFF /* bytes of the offending sequence */
#define ICV_STOP_ILLEGAL 0x100    /* malformed input (EILSEQ) */
#define ICV_STOP_UNMAPPED 0x200   /* well formed, no form in the target (EILSEQ) */
#define ICV_STOP_INCOMPLETE 0x400 /* a sequence cut by the end of the input (EINVAL) */
/* Returns 0, or -1 with errno ENOTSUP for an unknown request. */
int _icv_iconvctl(void *handle, int request, int *arg);

/* Converts a whole string through a private conversion: open, convert,
 * flush, close. On return *inbytesleft and *outbytesleft are the bytes not
 * converted and the room left; the arrays themselves are not moved. Of flags
 * only BEHAV_NUL_CONTINUE (a NUL is skipped instead of ending the string) and
 * BEHAV_ILLEGAL_SUBSTITUTE are used. Returns the conversion's count, or
 * ICV_ERROR with errno set. */
unsigned int _icv_iconvstr(const char *inarray, unsigned int *inbytesleft, char *outarray,
                           unsigned int *outbytesleft, int flags);

/* Engine entry points, for pairings built by hand. */
int _generic_iconv_open(conv_state *st);
unsigned int _generic_iconv(conv_state *st, const char **inbuf,
                            unsigned int *inbytesleft, char **outbuf,
                            unsigned int *outbytesleft);
void _generic_iconv_close(conv_state *st);

/* Exported data. */
extern const comp_entry unicode_comp_hk_tab[4];
extern const encoding_desc big5hk2008_desc;
extern const encoding_desc utf8_desc;
extern const code_pair hkscs2008_pinc_tab[4];
extern const code_pair pinc_hkscs2008_tab[4];
extern const code_pair big5hk2008_unicode_tab[18470];
/* One pair (0, 0) in a module that converts only from BIG5-HKSCS; the whole
 * reverse mapping, ascending by code point, in one that converts to it. */
extern const code_pair unicode_big5hk2008_tab[];

#ifdef __cplusplus
}
#endif

#endif
