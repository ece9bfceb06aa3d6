/*
 * Gives the engine tests two views of a built module: its bytes on disk and its behaviour once
 * loaded. The disk view parses the ELF section headers into a map of exported symbols and pulls
 * the global names out of a linker version script, so a test can compare the two sets. The loaded
 * view resolves the entry points and tables with dlsym() and drives a conversion through a guarded
 * output buffer. The file readers clear the caller's error string first and describe a failure
 * there, so it has to be checked before the returned container.
 */
#include "module_access.h"

#include <dlfcn.h>
#include <elf.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace hkengine {
namespace {

template <typename T>
bool read_at(const std::vector<char> &file, std::uint64_t offset, T &out) {
    // The offset is compared first so that the unsigned subtraction cannot wrap. With a 100-byte
    // file, offset 98 and a 4-byte T, 2 bytes remain and the read is refused.
    if (offset > file.size() || file.size() - offset < sizeof(T)) return false;
    // Copied rather than cast, since an offset in the file need not be aligned for T.
    std::memcpy(&out, file.data() + offset, sizeof(T));
    return true;
}

// The section headers locate .dynsym and, through sh_link, its string
// table; nothing else of the file is trusted.
template <typename Ehdr, typename Shdr, typename Sym, unsigned char (*sym_type)(unsigned char),
          unsigned char (*sym_bind)(unsigned char)>
std::map<std::string, DynamicSymbol> parse(const std::vector<char> &file, std::string &error) {
    std::map<std::string, DynamicSymbol> symbols;
    Ehdr eh;
    if (!read_at(file, 0, eh)) {
        error = "file too short for an ELF header";
        return symbols;
    }
    // The loop below steps by sizeof(Shdr), so a file with another entry size would be read at the
    // wrong places.
    if (eh.e_shentsize != sizeof(Shdr) || eh.e_shnum == 0) {
        error = "no usable section header table";
        return symbols;
    }
    std::vector<Shdr> sections(eh.e_shnum);
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        if (!read_at(file, eh.e_shoff + std::uint64_t{i} * sizeof(Shdr), sections[i])) {
            error = "section header outside the file";
            return symbols;
        }
    }
    const Shdr *dynsym = nullptr;
    for (const Shdr &s : sections)
        if (s.sh_type == SHT_DYNSYM) dynsym = &s;
    if (dynsym == nullptr) {
        error = "no .dynsym section";
        return symbols;
    }
    if (dynsym->sh_link >= sections.size() || dynsym->sh_entsize != sizeof(Sym)) {
        error = "malformed .dynsym section";
        return symbols;
    }
    const Shdr &strtab = sections[dynsym->sh_link];
    // Integer division, so a partial entry at the end of the section is ignored.
    const std::uint64_t count = dynsym->sh_size / sizeof(Sym);
    for (std::uint64_t i = 0; i < count; ++i) {
        Sym sym;
        if (!read_at(file, dynsym->sh_offset + i * sizeof(Sym), sym)) {
            error = "symbol outside the file";
            // Earlier iterations may have stored names; clearing keeps a failed parse from
            // returning a partial list.
            symbols.clear();
            return symbols;
        }
        const unsigned char bind = sym_bind(sym.st_info);
        // Undefined entries are imports, or the reserved null symbol at index 0. Weak definitions
        // count as exports just like global ones.
        if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
        if (sym.st_name >= strtab.sh_size || strtab.sh_offset + strtab.sh_size > file.size()) {
            error = "symbol name outside the string table";
            symbols.clear();
            return symbols;
        }
        const char *name = file.data() + strtab.sh_offset + sym.st_name;
        const std::size_t max_len = static_cast<std::size_t>(strtab.sh_size - sym.st_name);
        const std::size_t len = strnlen(name, max_len);
        // strnlen() returns the limit when it meets no NUL. In a 10-byte table a name at offset 7
        // has 3 bytes left, so "ab" plus its NUL gives 2 and passes, while "abc" gives 3 and is
        // rejected.
        if (len == max_len) {
            error = "unterminated symbol name";
            symbols.clear();
            return symbols;
        }
        symbols[std::string(name, len)] = DynamicSymbol{sym_type(sym.st_info), sym.st_size};
    }
    return symbols;
}

// The ELF macros cannot be template arguments, so these functions wrap them for parse().
unsigned char type32(unsigned char info) { return static_cast<unsigned char>(ELF32_ST_TYPE(info)); }
unsigned char bind32(unsigned char info) { return static_cast<unsigned char>(ELF32_ST_BIND(info)); }
unsigned char type64(unsigned char info) { return static_cast<unsigned char>(ELF64_ST_TYPE(info)); }
unsigned char bind64(unsigned char info) { return static_cast<unsigned char>(ELF64_ST_BIND(info)); }

}  // namespace

std::map<std::string, DynamicSymbol> read_dynamic_exports(const std::string &path,
                                                          std::string &error) {
    error.clear();
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        error = "cannot open " + path;
        return {};
    }
    const std::vector<char> file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The length test comes first because it also covers the later read of file[EI_CLASS].
    if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) {
        error = path + " is not an ELF file";
        return {};
    }
    switch (file[EI_CLASS]) {
        case ELFCLASS32: return parse<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym, type32, bind32>(file, error);
        case ELFCLASS64: return parse<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym, type64, bind64>(file, error);
        default: error = "unknown ELF class"; return {};
    }
}

std::set<std::string> read_version_script_globals(const std::string &path, std::string &error) {
    error.clear();
    std::set<std::string> names;
    std::ifstream f(path);
    if (!f) {
        error = "cannot open " + path;
        return names;
    }
    std::stringstream text;
    text << f.rdbuf();
    std::string all = text.str();
    // Comments of either style are not names.
    for (std::size_t p; (p = all.find("/*")) != std::string::npos;) {
        // An unclosed comment is erased through to the end of the text.
        const std::size_t e = all.find("*/", p + 2);
        all.erase(p, e == std::string::npos ? std::string::npos : e + 2 - p);
    }
    for (std::size_t p; (p = all.find('#')) != std::string::npos;) {
        // The newline itself stays, so the text on either side of the comment is not joined.
        const std::size_t e = all.find('\n', p);
        all.erase(p, e == std::string::npos ? std::string::npos : e - p);
    }
    const std::size_t g = all.find("global:");
    if (g == std::string::npos) {
        error = "no global: block in " + path;
        return names;
    }
    std::size_t end = all.find("local:", g);
    if (end == std::string::npos) end = all.find('}', g);
    // The 7 is the length of "global:". From "global: a; b; local: *;" the block is " a; b; ",
    // which splits into a, b and a blank tail that is skipped.
    std::istringstream block(all.substr(g + 7, end == std::string::npos ? std::string::npos : end - g - 7));
    std::string entry;
    while (std::getline(block, entry, ';')) {
        const std::size_t b = entry.find_first_not_of(" \t\r\n");
        if (b == std::string::npos) continue;
        const std::size_t e = entry.find_last_not_of(" \t\r\n");
        names.insert(entry.substr(b, e - b + 1));
    }
    return names;
}

hktest::Outcome convert_with_room(hktest::ConvertFn fn, void *handle, std::string_view input,
                                  unsigned int room) {
    constexpr unsigned int kMaxRoom = 256;
    constexpr char kFill = '\x5A';
    char out[kMaxRoom + 16];
    std::memset(out, kFill, sizeof out);
    if (room > kMaxRoom) room = kMaxRoom;
    const char *in = input.data();
    unsigned int inleft = static_cast<unsigned int>(input.size());
    char *op = out;
    unsigned int outleft = room;
    // Cleared so that a value left by an earlier call cannot show up as this conversion's error.
    errno = 0;
    hktest::Outcome o;
    o.result = fn(handle, &in, &inleft, &op, &outleft);
    o.error = o.result == ICV_ERROR ? errno : 0;
    const std::size_t written = static_cast<std::size_t>(op - out);
    o.output.assign(out, written);
    o.consumed = input.size() - inleft;
    // Written and remaining bytes must add up to the room offered: 4 written of 16 must leave 12.
    // The marker text makes the outcome differ from the expected one, so the caller's ordinary
    // comparison fails.
    if (written + outleft != room) o.output += "<count mismatch>";
    // Everything from room onward must still hold the fill byte. At least 16 such bytes exist even
    // when room is at its maximum.
    for (std::size_t i = room; i < sizeof out; ++i)
        if (out[i] != kFill) {
            o.output += "<scribbled>";
            break;
        }
    return o;
}

LoadedModule::LoadedModule(const char *path) {
    // RTLD_NOW makes unresolved functions fail here instead of at their first call; RTLD_LOCAL
    // keeps the module's names out of the lookup for libraries loaded later.
    handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        // Read once and kept, because dlerror() clears its message and a second call would return
        // null.
        const char *why = dlerror();
        error_ = std::string("dlopen failed: ") + (why ? why : "?");
        return;
    }
    // Records only the first missing name; the remaining lookups still run.
    const auto need = [this](const char *name) {
        void *p = symbol(name);
        if (p == nullptr && error_.empty()) error_ = std::string("missing symbol ") + name;
        return p;
    };
    open = reinterpret_cast<void *(*)()>(need("_icv_open"));
    open_attr = reinterpret_cast<void *(*)(int, void *)>(need("_icv_open_attr"));
    iconv = reinterpret_cast<unsigned int (*)(void *, const char **, unsigned int *, char **,
                                              unsigned int *)>(need("_icv_iconv"));
    close = reinterpret_cast<void (*)(void *)>(need("_icv_close"));
    lib_version = static_cast<const int *>(need("_lib_version"));
    comp_tab = static_cast<const comp_entry *>(need("unicode_comp_hk_tab"));
    unicode_tab = static_cast<const code_pair *>(need("big5hk2008_unicode_tab"));
}

LoadedModule::~LoadedModule() {
    // Pointers taken from the module must not be used after this, as its code and tables may be
    // unmapped.
    if (handle_ != nullptr) dlclose(handle_);
}

void *LoadedModule::symbol(const char *name) const {
    // With glibc a null handle equals RTLD_DEFAULT, so without this test a failed load would
    // search the test program's own symbols.
    return handle_ != nullptr ? dlsym(handle_, name) : nullptr;
}

}  // namespace hkengine
