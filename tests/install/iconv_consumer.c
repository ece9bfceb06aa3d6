/* A program that uses the C library's own iconv, as any program does:
 * converts standard input from BIG5-HKSCS2008 to UTF-8 on standard output
 * through iconv_open("UTF-8", "BIG5-HKSCS2008"), with no hkiconv library
 * and nothing in the environment. With --secure it first checks that it
 * runs as a setuid program does (the C library then ignores GCONV_PATH),
 * so that a test of that case cannot pass as an ordinary run. */
#include <errno.h>
#include <iconv.h>
#include <stdio.h>
#include <string.h>
#include <sys/auxv.h>

int main(int argc, char **argv) {
    if (argc > 1 && strcmp(argv[1], "--secure") == 0 && getauxval(AT_SECURE) == 0) {
        fprintf(stderr, "iconv_consumer: not running in secure mode (setuid)\n");
        return 3;
    }
    iconv_t cd = iconv_open("UTF-8", "BIG5-HKSCS2008");
    if (cd == (iconv_t)-1) {
        fprintf(stderr, "iconv_consumer: iconv_open: %s\n", strerror(errno));
        return 2;
    }
    static char in[1 << 16], out[1 << 18];
    size_t len = fread(in, 1, sizeof in, stdin);
    char *ip = in, *op = out;
    size_t il = len, ol = sizeof out;
    if (iconv(cd, &ip, &il, &op, &ol) == (size_t)-1 || iconv(cd, NULL, NULL, &op, &ol) == (size_t)-1) {
        fprintf(stderr, "iconv_consumer: iconv: %s\n", strerror(errno));
        return 1;
    }
    fwrite(out, 1, (size_t)(op - out), stdout);
    return iconv_close(cd) == 0 ? 0 : 1;
}
