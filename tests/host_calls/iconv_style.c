/* Code written for iconv(3), with hkiconv in its place: the input pointer is
 * a plain char *, as iconv takes it, and the flush passes NULL. It must
 * compile without a cast or a warning. */
#include <stddef.h>

#include "hkiconv/hkiconv.h"

#include "iconv_style.h"

int convert_iconv_style(const char *module_dir, char *in, size_t inlen, char *out, size_t *outlen) {
    hkiconv_attr attr = HKICONV_ATTR_INIT;
    attr.module_dir = module_dir;
    hkiconv_t cd = hkiconv_open_attr("UTF-8", "BIG5-HKSCS2008", &attr);
    if (cd == HKICONV_INVALID) return -1;
    char *ip = in;
    char *op = out;
    size_t il = inlen, ol = *outlen;
    int failed = hkiconv(cd, &ip, &il, &op, &ol) == (size_t)-1 ||
                 hkiconv(cd, NULL, NULL, &op, &ol) == (size_t)-1;
    *outlen -= ol;
    hkiconv_close(cd);
    return failed ? -1 : 0;
}
