// Stream conversion throughput, side by side in one process: the built
// module (loaded with dlopen, as a host loads it) through _icv_iconv against
// the system's iconv(3) "BIG5-HKSCS" to "UTF-8", on the same bytes with the
// same 64 KiB output buffer; memcpy of the same bytes as the ceiling for
// pure ASCII; and the mixed corpus cut into 16-byte calls against one large
// call, both as benchmarks of their own and timed in turns within one.
//
// The corpora are the files NAME.big5 that tools/gen_corpus.py writes into
// HKICONV_CORPUS_DIR (default: the build tree's corpus/). Before timing, the
// module's output for each corpus is compared with the system's, so that a
// table never reports the speed of a wrong conversion.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hkiconv/icv_module.h"

namespace {

constexpr std::size_t kOutBuf = 64 * 1024;
constexpr std::size_t kSmallPiece = 16;
const char *const kCorpora[] = {"cjk", "real", "mixed", "ascii", "pure"};

struct Module {
    void *(*open)(void) = nullptr;
    unsigned int (*iconv)(void *, const char **, unsigned int *, char **, unsigned int *) = nullptr;
    void (*close)(void *) = nullptr;
};

// HKICONV_BENCH_MODULE_FILE names another build of the module to time (an
// earlier one, say, for a before-and-after comparison on the same load).
Module load_module() {
    const char *file = std::getenv("HKICONV_BENCH_MODULE_FILE");
    if (file == nullptr || file[0] == '\0') file = HKICONV_BENCH_MODULE;
    void *so = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (so == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", file, dlerror());
        std::exit(2);
    }
    Module m;
    m.open = reinterpret_cast<void *(*)(void)>(dlsym(so, "_icv_open"));
    m.iconv = reinterpret_cast<decltype(m.iconv)>(dlsym(so, "_icv_iconv"));
    m.close = reinterpret_cast<void (*)(void *)>(dlsym(so, "_icv_close"));
    if (m.open == nullptr || m.iconv == nullptr || m.close == nullptr) {
        std::fprintf(stderr, "the module lacks an entry point\n");
        std::exit(2);
    }
    return m;
}

const Module &module() {
    static const Module m = load_module();
    return m;
}

std::string read_corpus(const char *name) {
    const char *dir = std::getenv("HKICONV_CORPUS_DIR");
    const std::string path = std::string(dir != nullptr ? dir : HKICONV_BENCH_CORPUS_DIR) + "/" + name + ".big5";
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "cannot read %s (run tools/gen_corpus.py first)\n", path.c_str());
        std::exit(2);
    }
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The two converters as one interface: a stream conversion call each.
struct Ours {
    void *h = module().open();
    ~Ours() { module().close(h); }
    // Returns errno of the call, 0 on success.
    int call(const char **in, std::size_t *inleft, char **out, std::size_t *outleft) const {
        auto il = static_cast<unsigned int>(*inleft);
        auto ol = static_cast<unsigned int>(*outleft);
        const unsigned int r = module().iconv(h, in, &il, out, &ol);
        *inleft = il;
        *outleft = ol;
        return r == ICV_ERROR ? errno : 0;
    }
};

struct System {
    iconv_t cd = iconv_open("UTF-8", "BIG5-HKSCS");
    System() {
        if (cd == reinterpret_cast<iconv_t>(-1)) {
            std::fprintf(stderr, "the system iconv has no BIG5-HKSCS\n");
            std::exit(2);
        }
    }
    ~System() { iconv_close(cd); }
    int call(const char **in, std::size_t *inleft, char **out, std::size_t *outleft) const {
        const std::size_t r = ::iconv(cd, const_cast<char **>(in), inleft, out, outleft);
        return r == static_cast<std::size_t>(-1) ? errno : 0;
    }
};

// Converts all of data in calls of at most piece input bytes (0: as much
// as there is), each into the free part of one 64 KiB buffer that is
// emptied (handed to sink) when full. Returns false on any error but E2BIG
// and, for pieces, EINVAL at a piece's end.
template <class Converter, class Sink>
bool convert_all(const Converter &c, const std::string &data, std::size_t piece,
                 std::vector<char> &buf, Sink &&sink) {
    const char *in = data.data();
    const char *const end = data.data() + data.size();
    char *out = buf.data();
    std::size_t outleft = buf.size();
    while (in < end) {
        std::size_t inleft = static_cast<std::size_t>(end - in);
        if (piece != 0) inleft = std::min(inleft, piece);
        const std::size_t asked = inleft;
        const int e = c.call(&in, &inleft, &out, &outleft);
        if (e == E2BIG || outleft < 16) {
            sink(buf.data(), static_cast<std::size_t>(out - buf.data()));
            out = buf.data();
            outleft = buf.size();
        } else if (e == EINVAL && piece != 0 && asked == piece) {
            // a character cut by the piece's end: the next piece starts with it
        } else if (e != 0) {
            return false;
        }
    }
    sink(buf.data(), static_cast<std::size_t>(out - buf.data()));
    return true;
}

template <class Converter>
void bm_convert(benchmark::State &state, const std::string *data, std::size_t piece) {
    const Converter c;
    std::vector<char> buf(kOutBuf);
    for (auto _ : state) {
        const bool ok = convert_all(c, *data, piece, buf, [](const char *p, std::size_t n) {
            benchmark::DoNotOptimize(p);
            benchmark::DoNotOptimize(n);
            benchmark::ClobberMemory();
        });
        if (!ok) {
            state.SkipWithError("conversion failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(data->size()));
}

// The module's 16-byte calls and its one large call over the same bytes,
// timed in turns within each iteration, so that both see the same machine:
// on a shared host the speed of either can move by half between two
// benchmarks of a run, which the ratio of two separate medians then shows
// as if the module had changed. Reports the cost per byte of the small
// calls over that of the large one.
void bm_small_over_large(benchmark::State &state, const std::string *data) {
    const Ours c;
    std::vector<char> buf(kOutBuf);
    const auto sink = [](const char *p, std::size_t n) {
        benchmark::DoNotOptimize(p);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    };
    std::chrono::steady_clock::duration spent[2] = {};
    for (auto _ : state) {
        for (const std::size_t piece : {kSmallPiece, std::size_t{0}}) {
            const auto start = std::chrono::steady_clock::now();
            if (!convert_all(c, *data, piece, buf, sink)) {
                state.SkipWithError("conversion failed");
                return;
            }
            spent[piece == 0 ? 1 : 0] += std::chrono::steady_clock::now() - start;
        }
    }
    state.counters["small_over_large"] =
        std::chrono::duration<double>(spent[0]).count() / std::chrono::duration<double>(spent[1]).count();
    state.SetBytesProcessed(2 * static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(data->size()));
}

void bm_memcpy(benchmark::State &state, const std::string *data) {
    std::vector<char> buf(kOutBuf);
    for (auto _ : state) {
        for (std::size_t off = 0; off < data->size(); off += kOutBuf) {
            const std::size_t n = std::min(kOutBuf, data->size() - off);
            std::memcpy(buf.data(), data->data() + off, n);
            benchmark::DoNotOptimize(buf.data());
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(data->size()));
}

template <class Converter>
std::string whole_output(const std::string &data, bool *ok) {
    const Converter c;
    std::vector<char> buf(kOutBuf);
    std::string all;
    *ok = convert_all(c, data, 0, buf, [&all](const char *p, std::size_t n) { all.append(p, n); });
    return all;
}

}  // namespace

int main(int argc, char **argv) {
    static std::vector<std::string> corpora;
    for (const char *name : kCorpora) corpora.push_back(read_corpus(name));

    bool all_same = true;
    for (std::size_t i = 0; i < corpora.size(); ++i) {
        bool ok_ours = false, ok_system = false;
        const std::string ours = whole_output<Ours>(corpora[i], &ok_ours);
        const std::string system = whole_output<System>(corpora[i], &ok_system);
        const bool same = ok_ours && ok_system && ours == system;
        std::fprintf(stderr, "%-6s %9zu bytes in, %9zu out: %s\n", kCorpora[i], corpora[i].size(),
                     ours.size(), same ? "same output as the system iconv" : "OUTPUTS DIFFER");
        all_same = all_same && same;
    }
    if (!all_same) {
        std::fprintf(stderr, "refusing to time converters that disagree\n");
        return 1;
    }

    for (std::size_t i = 0; i < corpora.size(); ++i) {
        const std::string name = kCorpora[i];
        const std::string *data = &corpora[i];
        benchmark::RegisterBenchmark(("ours/" + name).c_str(), bm_convert<Ours>, data, std::size_t{0});
        benchmark::RegisterBenchmark(("system/" + name).c_str(), bm_convert<System>, data, std::size_t{0});
        if (name == "pure") benchmark::RegisterBenchmark(("memcpy/" + name).c_str(), bm_memcpy, data);
        if (name == "mixed") {
            benchmark::RegisterBenchmark(("ours_small16/" + name).c_str(), bm_convert<Ours>, data, kSmallPiece);
            benchmark::RegisterBenchmark(("system_small16/" + name).c_str(), bm_convert<System>, data,
                                         kSmallPiece);
            benchmark::RegisterBenchmark(("ours_small16_over_large/" + name).c_str(), bm_small_over_large, data);
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
