// Memory with an inaccessible page on each side, for buffers that end (or
// start) exactly where access must stop: a converter that reads one byte
// past its input or writes one byte past its room dies with SIGSEGV instead
// of quietly touching a neighbour.
#ifndef HKICONV_TESTS_GUARDED_BUFFER_H
#define HKICONV_TESTS_GUARDED_BUFFER_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace hktest {

class GuardedRegion {
public:
    explicit GuardedRegion(std::size_t capacity) {
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        usable_ = (capacity + page_ - 1) / page_ * page_;
        if (usable_ == 0) usable_ = page_;
        total_ = usable_ + 2 * page_;
        void *p = mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
        base_ = static_cast<char *>(p);
        if (mprotect(base_, page_, PROT_NONE) != 0 ||
            mprotect(base_ + page_ + usable_, page_, PROT_NONE) != 0)
            throw std::runtime_error("mprotect failed");
    }
    ~GuardedRegion() { munmap(base_, total_); }
    GuardedRegion(const GuardedRegion &) = delete;
    GuardedRegion &operator=(const GuardedRegion &) = delete;

    std::size_t capacity() const { return usable_; }

    // n bytes that end right at the trailing guard page.
    char *ending(std::size_t n) {
        if (n > usable_) throw std::length_error("guarded region too small");
        return base_ + page_ + usable_ - n;
    }
    // Bytes that start right after the leading guard page.
    char *starting() { return base_ + page_; }

    // Copies bytes so that they end at the guard; returns where they start.
    const char *place_ending(std::string_view bytes) {
        char *p = ending(bytes.size());
        if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
        return p;
    }
    const char *place_starting(std::string_view bytes) {
        if (bytes.size() > usable_) throw std::length_error("guarded region too small");
        char *p = starting();
        if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
        return p;
    }

private:
    std::size_t page_ = 0;
    std::size_t usable_ = 0;
    std::size_t total_ = 0;
    char *base_ = nullptr;
};

}  // namespace hktest

#endif
