// Internal consistency checks. They stay on in every build: a broken
// invariant in a converter means corrupted text, so the process ends rather
// than carry on. Each source file names itself by defining ICV_SOURCE_FILE
// (the path of the source inside the project, without extension) before
// including this header.
#ifndef HKICONV_ICV_ASSERT_H
#define HKICONV_ICV_ASSERT_H

#ifndef ICV_SOURCE_FILE
#error "define ICV_SOURCE_FILE before including icv_assert.h"
#endif

namespace hkiconv {
// Reports the condition, the source file and the function on stderr, then
// aborts.
[[noreturn]] void assertion_failed(const char *condition, const char *file,
                                   const char *function) noexcept;
}  // namespace hkiconv

// ICV_ASSERT_TEXT is for conditions whose established wording is not valid
// as written in C++ (or would trip warnings), so the text is given apart.
#define ICV_ASSERT_TEXT(cond, text)                                      \
    do {                                                                 \
        if (__builtin_expect(!(cond), 0))                                \
            ::hkiconv::assertion_failed(text, ICV_SOURCE_FILE, __func__); \
    } while (0)

#define ICV_ASSERT(cond) ICV_ASSERT_TEXT(cond, #cond)

#endif
