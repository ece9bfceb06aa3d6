/* The smallest program built against an installed hkiconv: converts standard
 * input to UTF-8 on standard output through the C API. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <hkiconv/hkiconv.h>

int main(void) {
    static char in[1 << 16], out[1 << 18];
    size_t len = fread(in, 1, sizeof in, stdin);
    hkiconv_t cd = hkiconv_open("UTF-8", "BIG5-HKSCS2008");
    if (cd == HKICONV_INVALID) {
        fprintf(stderr, "consumer: %s\n", hkiconv_last_error());
        return 2;
    }
    char *ip = in;
    char *op = out;
    size_t il = len, ol = sizeof out;
    if (hkiconv(cd, &ip, &il, &op, &ol) == (size_t)-1 ||
        hkiconv(cd, NULL, NULL, &op, &ol) == (size_t)-1) {
        fprintf(stderr, "consumer: %s\n", strerror(errno));
        return 1;
    }
    fwrite(out, 1, (size_t)(op - out), stdout);
    printf("module directory: %s\n", hkiconv_module_dir());
    return hkiconv_close(cd) == 0 ? 0 : 1;
}
