// Runs a fuzz target without libFuzzer: every file named on the command
// line (or found in a directory named there) is passed to the target once,
// and then --random=N generated inputs from --seed=S. The generated inputs
// start with random control bytes and continue with text made of the
// pieces that matter to this converter (ASCII, mapped and unmapped pairs,
// the composed characters, bad trails, lone lead bytes, NUL, escapes, and
// the UTF-8 letters and marks that compose for the engine states), so
// that the ordinary test run exercises each target on more than its
// corpus. A failed check aborts, which fails the test.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "hkiconv/icv_module.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

// Named on stderr when a check aborts, so a failure can be reproduced.
// A generated input that fails is also written to a file of that name in
// the working directory, ready to be added to the corpus.
std::string current_input;
std::string current_bytes;
std::string current_dump;

extern "C" void report_current_input(int) {
    std::fprintf(stderr, "while running input: %s\n", current_input.c_str());
    if (!current_dump.empty()) {
        if (std::FILE *f = std::fopen(current_dump.c_str(), "wb")) {
            std::fwrite(current_bytes.data(), 1, current_bytes.size(), f);
            std::fclose(f);
            std::fprintf(stderr, "input written to %s\n", current_dump.c_str());
        }
    }
    std::signal(SIGABRT, SIG_DFL);
}

void run_one(const std::string &bytes) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
}

std::size_t run_path(const std::filesystem::path &path) {
    std::size_t count = 0;
    if (std::filesystem::is_directory(path)) {
        std::vector<std::filesystem::path> files;
        for (const auto &entry : std::filesystem::directory_iterator(path))
            if (entry.is_regular_file()) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const auto &f : files) count += run_path(f);
        return count;
    }
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(2);
    }
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    current_input = path.string();
    run_one(bytes);
    return 1;
}

void append_piece(std::string &s, std::mt19937 &rng) {
    static const char *const kText[] = {"IL--", "NI--", "IL-", "I",      "N",     "L",
                                        "-",    "4",    "a",   "F",      "g",     "41",
                                        "A1",   "\n",   " ",   "IL--41", "NI--f0"};
    const auto pick = [&rng](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    switch (pick(13)) {
        case 0:
        case 1: s += static_cast<char>(0x20 + pick(0x5F)); break;  // printable ASCII
        case 2: s += kText[pick(sizeof kText / sizeof kText[0])]; break;
        case 3:
        case 4: {  // a mapped pair from the table
            const unsigned int key = big5hk2008_unicode_tab[pick(18470)].key;
            s += static_cast<char>(key >> 8);
            s += static_cast<char>(key & 0xFF);
            break;
        }
        case 5: {  // one of the four composed characters
            static const unsigned int kComposed[] = {0x8862, 0x8864, 0x88A3, 0x88A5};
            const unsigned int key = kComposed[pick(4)];
            s += static_cast<char>(key >> 8);
            s += static_cast<char>(key & 0xFF);
            break;
        }
        case 6:  // any lead byte with any second byte: unmapped pairs, bad trails
            s += static_cast<char>(0x81 + pick(0x7E));
            s += static_cast<char>(pick(256));
            break;
        case 7: s += static_cast<char>(pick(2) ? 0x80 : 0xFF); break;
        case 8: s += static_cast<char>(0x81 + pick(0x7E)); break;  // lone lead byte
        case 9: s += '\0'; break;
        case 10: s += static_cast<char>(pick(256)); break;
        case 11: {  // UTF-8 of the base letters and marks that compose
            static const char *const kParts[] = {"\xC3\x8A", "\xC3\xAA", "\xCC\x84", "\xCC\x8C"};
            s += kParts[pick(4)];
            break;
        }
        default: s += "\xA4\x40"; break;  // U+4E00
    }
}

}  // namespace

int main(int argc, char **argv) {
    unsigned long random_runs = 0;
    unsigned long seed = 1;
    unsigned long max_pieces = 64;
    std::size_t files = 0;
    std::signal(SIGABRT, report_current_input);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--random=", 0) == 0) {
            random_runs = std::strtoul(arg.c_str() + 9, nullptr, 10);
        } else if (arg.rfind("--seed=", 0) == 0) {
            seed = std::strtoul(arg.c_str() + 7, nullptr, 10);
        } else if (arg.rfind("--max-pieces=", 0) == 0) {
            max_pieces = std::strtoul(arg.c_str() + 13, nullptr, 10);
        } else {
            files += run_path(arg);
        }
    }
    std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
    for (unsigned long n = 0; n < random_runs; ++n) {
        std::string input;
        const std::uint32_t head = static_cast<std::uint32_t>(rng() % 40);
        for (std::uint32_t i = 0; i < head; ++i) input += static_cast<char>(rng() & 0xFF);
        const unsigned long pieces = rng() % (max_pieces + 1);
        for (unsigned long i = 0; i < pieces; ++i) append_piece(input, rng);
        current_input = "generated #" + std::to_string(n) + " of --seed=" + std::to_string(seed) +
                        " (bytes: " + std::to_string(input.size()) + ")";
        current_bytes = input;
        current_dump = "crash-replay-seed" + std::to_string(seed) + "-" + std::to_string(n);
        run_one(input);
    }
    std::printf("%zu corpus inputs and %lu generated inputs passed\n", files, random_runs);
    return 0;
}
