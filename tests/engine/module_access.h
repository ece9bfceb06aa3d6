// Access to the built module file as a host sees it: its dynamic symbol
// table read straight from the ELF file, and the module loaded with dlopen()
// so that conversions run through the shipped code rather than the engine
// objects the test binaries link statically.
#ifndef HKICONV_TESTS_ENGINE_MODULE_ACCESS_H
#define HKICONV_TESTS_ENGINE_MODULE_ACCESS_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "hkiconv/icv_module.h"
#include "support/test_support.h"

namespace hkengine {

// One defined, globally visible symbol of a dynamic symbol table.
struct DynamicSymbol {
    unsigned char type = 0;  // STT_FUNC, STT_OBJECT, ...
    std::uint64_t size = 0;  // st_size in bytes
};

// The defined global and weak symbols of the .dynsym of an ELF file (32- or
// 64-bit, host byte order). On a malformed or unreadable file, error says
// why and the map is empty.
std::map<std::string, DynamicSymbol> read_dynamic_exports(const std::string &path,
                                                          std::string &error);

// The names of the "global:" block of a linker version script.
std::set<std::string> read_version_script_globals(const std::string &path,
                                                       std::string &error);

// The module loaded with dlopen() and its entry points looked up with dlsym().
class LoadedModule {
public:
    explicit LoadedModule(const char *path);
    ~LoadedModule();
    LoadedModule(const LoadedModule &) = delete;
    LoadedModule &operator=(const LoadedModule &) = delete;

    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }
    void *symbol(const char *name) const;

    void *(*open)() = nullptr;
    void *(*open_attr)(int, void *) = nullptr;
    unsigned int (*iconv)(void *, const char **, unsigned int *, char **,
                          unsigned int *) = nullptr;
    void (*close)(void *) = nullptr;
    const int *lib_version = nullptr;
    const comp_entry *comp_tab = nullptr;
    const code_pair *unicode_tab = nullptr;

private:
    void *handle_ = nullptr;
    std::string error_;
};

// One conversion call with exactly room bytes of output space (up to 256).
// Bytes past the room are checked to be untouched, and the output count to
// agree with the free count: a fault makes the result's output carry a
// "<scribbled>" or "<count mismatch>" marker. (Within the room, bytes of a
// string that was rolled back may remain; they are not counted as output.)
hktest::Outcome convert_with_room(hktest::ConvertFn fn, void *handle, std::string_view input,
                                  unsigned int room);

}  // namespace hkengine

#endif
