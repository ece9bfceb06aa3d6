/* The smallest host of the module: loads it with dlopen(), converts a file
 * (or standard input) and writes UTF-8 to standard output. It shows the
 * calling convention a host follows; the hkiconv command is the real one. */
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "hkiconv/icv_module.h"

/* The exit status is 0 after a full conversion, 1 for illegal or incomplete input and 2 when the
   module, the file or the handle cannot be opened. */
int main(int argc, char **argv) {
    void *module = dlopen(HKICONV_MODULE_PATH, RTLD_NOW);
    if (!module) { fprintf(stderr, "module_host: %s\n", dlerror()); return 2; }
    /* dlsym returns the address of the version variable, so the pointer is tested for null before
       it is read. */
    const int *version = (const int *)dlsym(module, "_lib_version");
    void *(*open_fn)(void) = (void *(*)(void))dlsym(module, "_icv_open");
    unsigned int (*conv)(void *, const char **, unsigned int *, char **, unsigned int *) =
        (unsigned int (*)(void *, const char **, unsigned int *, char **, unsigned int *))dlsym(module, "_icv_iconv");
    void (*close_fn)(void *) = (void (*)(void *))dlsym(module, "_icv_close");
    if (!version || *version != 1 || !open_fn || !conv || !close_fn) {
        fprintf(stderr, "module_host: unusable module\n");
        return 2;
    }
    FILE *in = argc > 1 ? fopen(argv[1], "rb") : stdin;
    if (!in) { perror(argv[1]); return 2; }
    void *cd = open_fn();
    if (cd == ICV_NO_HANDLE) { perror("_icv_open"); return 2; }

    char inbuf[4096], outbuf[16384];
    size_t kept = 0, got;
    int status = 0;
    /* Bytes kept from the last round allow one more pass after the input ends, so that a character
       cut off there is reported. */
    while ((got = fread(inbuf + kept, 1, sizeof inbuf - kept, in)) > 0 || kept > 0) {
        const char *ip = inbuf;
        unsigned int il = (unsigned int)(kept + got);
        int at_end = got == 0;
        /* Each pass empties outbuf and calls again while the error is E2BIG; conv moves ip and il
           forward, so the next call resumes where the last one stopped. */
        for (;;) {
            char *op = outbuf;
            unsigned int ol = sizeof outbuf;
            unsigned int r = conv(cd, &ip, &il, &op, &ol);
            fwrite(outbuf, 1, (size_t)(op - outbuf), stdout);
            if (r != ICV_ERROR || errno != E2BIG) {
                /* EINVAL before the end just means that a character is split between two reads;
                   its bytes wait for the next one. */
                if (r == ICV_ERROR && (errno == EILSEQ || (errno == EINVAL && at_end))) {
                    fprintf(stderr, "module_host: %s input\n", errno == EILSEQ ? "illegal" : "incomplete");
                    status = 1;
                }
                break;
            }
        }
        if (status) break;
        kept = il;
        /* The unread tail moves to the front, where fread appends to it; the two regions may
           overlap, which rules out memcpy. */
        memmove(inbuf, ip, kept);
        if (at_end) break;
    }
    char *op = outbuf;
    unsigned int ol = sizeof outbuf;
    /* Null input asks the converter to write what it still holds, so this must come before
       close_fn. */
    conv(cd, NULL, NULL, &op, &ol);
    fwrite(outbuf, 1, (size_t)(op - outbuf), stdout);
    close_fn(cd);
    return status;
}
