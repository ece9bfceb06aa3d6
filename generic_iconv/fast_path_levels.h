// The words that a fast path's driver (fast_path_driver.h) and its kernels
// share: the processor levels that have kernels of their own, and where a
// kernel stopped. Kernel files include this and not the driver, which
// brings the engine's loop with it.
#ifndef HKICONV_FAST_PATH_LEVELS_H
#define HKICONV_FAST_PATH_LEVELS_H

namespace hkiconv::fast_path {

// The processor levels that have kernels of their own, narrowest first.
enum class Level { baseline, avx2, avx512 };

// Where a kernel stopped.
struct BulkPositions {
    const unsigned char *in;
    unsigned char *out;
};

}  // namespace hkiconv::fast_path

#endif
