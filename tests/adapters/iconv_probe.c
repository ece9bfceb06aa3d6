/* A small iconv(3) program: converts standard input to standard output the
 * way a careful caller does, but feeding the input in pieces of CHUNK bytes
 * and taking the output in pieces of ROOM bytes, so that characters are cut
 * at every place and the output runs full at every place.
 *
 *   iconv_probe FROM TO [CHUNK [ROOM]]
 *
 * Exit 0 when all was converted; 1 with "illegal input at N" or
 * "incomplete input at N" on standard error (N counts input bytes). With
 * //IGNORE in TO, illegal input is skipped and reported once at the end as
 * "illegal input skipped". */
#include <errno.h>
#include <iconv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char *read_all(size_t *len) {
    size_t cap = 1 << 16, n = 0, got;
    char *buf = malloc(cap);
    while (buf && (got = fread(buf + n, 1, cap - n, stdin)) > 0) {
        n += got;
        if (n == cap) buf = realloc(buf, cap *= 2);
    }
    *len = n;
    return buf;
}

/* Converts, taking the output ROOM bytes at a time; returns iconv's last
 * result and leaves errno as the last call left it. */
static size_t pump(iconv_t cd, char **in, size_t *inleft, size_t room) {
    char out[256];
    for (;;) {
        char *op = out;
        size_t ol = room;
        errno = 0;
        size_t r = iconv(cd, in, inleft, &op, &ol);
        int saved = errno;
        fwrite(out, 1, (size_t)(op - out), stdout);
        errno = saved;
        if (r != (size_t)-1 || errno != E2BIG) return r;
    }
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: iconv_probe FROM TO [CHUNK [ROOM]]\n");
        return 2;
    }
    size_t chunk = argc > 3 ? strtoul(argv[3], NULL, 10) : 4096;
    size_t room = argc > 4 ? strtoul(argv[4], NULL, 10) : 256;
    if (chunk == 0 || room == 0 || room > 256) return 2;
    iconv_t cd = iconv_open(argv[2], argv[1]);
    if (cd == (iconv_t)-1) {
        perror("iconv_open");
        return 2;
    }
    size_t len;
    char *data = read_all(&len);
    if (!data) return 2;

    size_t done = 0;   /* input bytes converted */
    size_t fed = 0;    /* input bytes made available so far */
    int skipped = 0, status = 0;
    while (done < len || fed < len) {
        fed = fed + chunk < len ? fed + chunk : len;
        char *ip = data + done;
        size_t il = fed - done;
        size_t r = pump(cd, &ip, &il, room);
        done = (size_t)(ip - data);
        if (r == (size_t)-1 && errno == EILSEQ) {
            if (strstr(argv[2], "//IGNORE") && il == 0) {
                skipped = 1;
                continue;
            }
            fprintf(stderr, "illegal input at %zu\n", done);
            status = 1;
            break;
        }
        if (r == (size_t)-1 && errno == EINVAL && fed == len) {
            fprintf(stderr, "incomplete input at %zu\n", done);
            status = 1;
            break;
        }
        if (r == (size_t)-1 && errno != EINVAL) {
            perror("iconv");
            status = 2;
            break;
        }
        if (fed == len && done == len) break;
    }
    /* The end of the stream: whatever is still owed, ROOM bytes at a time. */
    char out[256];
    for (;;) {
        char *op = out;
        size_t ol = room;
        size_t r = iconv(cd, NULL, NULL, &op, &ol);
        fwrite(out, 1, (size_t)(op - out), stdout);
        if (r != (size_t)-1) break;
        if (errno != E2BIG) {
            perror("iconv flush");
            status = 2;
            break;
        }
    }
    if (skipped && status == 0) fprintf(stderr, "illegal input skipped\n");
    iconv_close(cd);
    free(data);
    return status;
}
