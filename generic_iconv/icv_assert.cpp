// Backs the ICV_ASSERT macros: one diagnostic line, then the process ends by SIGABRT.
#define ICV_SOURCE_FILE "generic_iconv/icv_assert"
#include "icv_assert.h"

#include <cstdio>
#include <cstdlib>

namespace hkiconv {

void assertion_failed(const char *condition, const char *file,
                      const char *function) noexcept {
    std::fprintf(stderr, "assertion \"%s\" failed: file \"%s\", function \"%s\"\n",
                 condition, file, function);
    // abort() need not flush stdio, so a buffered stderr could lose the message.
    std::fflush(stderr);
    std::abort();
}

}  // namespace hkiconv
