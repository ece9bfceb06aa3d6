// The dense wide-character values of the Hong Kong Big5 locale: single bytes
// keep their value, and the double-byte characters are numbered from 256 on,
// one block of 157 values per lead byte. Exported, so that callers outside
// the module can convert single characters without opening a conversion.
#ifndef HKICONV_ENCODINGS_BIG5HKSCS2008_DENSE_H
#define HKICONV_ENCODINGS_BIG5HKSCS2008_DENSE_H

#ifdef __cplusplus
extern "C" {
#endif

/* One multibyte character to its dense value. handle is not used. Stores the
 * value in *pwc unless pwc is null. Returns the character's length (1 or 2),
 * 0 for the NUL character or a null s, -1 when n is 0, when the character is
 * cut off after its lead byte (errno untouched) or when the bytes are no
 * character (errno EILSEQ). */
int __mbtowc_dense_big5hk(void *handle, unsigned int *pwc, const char *s, unsigned int n);

/* One dense value to its multibyte character, written to s (room for two
 * bytes). handle is not used. Returns the number of bytes written (1 or 2),
 * 0 for a null s, -1 for a value that stands for no character. Never sets
 * errno. */
int __wctomb_dense_big5hk(void *handle, char *s, unsigned int wc);

#ifdef __cplusplus
}
#endif

#endif
