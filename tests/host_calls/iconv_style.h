#ifndef HKICONV_TESTS_ICONV_STYLE_H
#define HKICONV_TESTS_ICONV_STYLE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Converts inlen bytes at in through hkiconv() as C code written for
 * iconv(3) does; *outlen is the room on entry and the output's length on
 * return. 0 on success, -1 on failure. */
int convert_iconv_style(const char *module_dir, char *in, size_t inlen, char *out, size_t *outlen);

#ifdef __cplusplus
}
#endif

#endif
