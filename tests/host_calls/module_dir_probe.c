/* Prints whether the process runs in secure mode (setuid, setgid, file
 * capabilities) and the module directory the host library would use. */
#include <stdio.h>
#include <sys/auxv.h>

#include "hkiconv/hkiconv.h"

int main(void) {
    printf("secure=%lu\ndir=%s\n", getauxval(AT_SECURE), hkiconv_module_dir());
    return 0;
}
