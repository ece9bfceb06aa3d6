// Stream conversion throughput, side by side in one process: the built
// module (loaded with dlopen, as a host loads it) through _icv_iconv against
// the system's iconv(3) "BIG5-HKSCS" to "UTF-8", on the same bytes with the
// same 64 KiB output buffer; memcpy of the same bytes as the ceiling for
// pure ASCII; and the mixed corpus cut into 16-byte calls against one large
// call.
//
// One benchmark a corpus, turns/NAME, makes one pass of each of these over
// the corpus in turns within every iteration, and reports each pass's MB/s
// as a counter (ours, system, and memcpy, ours16, system16 where they
// apply). Timed in turns, the passes of one repetition see the same
// machine: on a shared host the speed can move by half between two
// benchmarks of a run, which a ratio of their separate medians shows as if
// a converter had changed.
//
// The corpora are the files NAME.big5 that tools/gen_corpus.py writes into
// HKICONV_CORPUS_DIR (default: the build tree's corpus/), and the committed
// real-text corpus bench/corpus/catalogues.big5 (HKICONV_CATALOGUE_CORPUS
// names another file), translations from the system's message catalogues,
// repeated whole to the size of the largest generated corpus so that it
// streams through the caches as they do. Before timing, the
// module's output for each corpus is compared with the system's, so that a
// table never reports the speed of a wrong conversion.
//
// The other direction, reverse/NAME: the second module (UTF-8 to
// BIG5-HKSCS-2008) against the system's iconv(3) "UTF-8" to "BIG5-HKSCS" on
// the UTF-8 form of each corpus (the first module's output for it), with
// the same passes; its output is compared with the system's first as well.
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
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "hkiconv/icv_module.h"

namespace {

constexpr std::size_t kOutBuf = 64 * 1024;
constexpr std::size_t kSmallPiece = 16;
const char *const kCorpora[] = {"cjk", "real", "catalogues", "mixed", "ascii", "pure"};

struct Module {
    void *(*open)(void) = nullptr;
    unsigned int (*iconv)(void *, const char **, unsigned int *, char **, unsigned int *) = nullptr;
    void (*close)(void *) = nullptr;
};

// HKICONV_BENCH_MODULE_FILE names another build of the module to time (an
// earlier one, say, for a before-and-after comparison on the same load).
Module load_module_file(const char *file) {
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

Module load_module() {
    const char *file = std::getenv("HKICONV_BENCH_MODULE_FILE");
    if (file == nullptr || file[0] == '\0') file = HKICONV_BENCH_MODULE;
    return load_module_file(file);
}

const Module &module() {
    static const Module m = load_module();
    return m;
}

// The second module; HKICONV_BENCH_REVERSE_MODULE_FILE names another build.
const Module &reverse_module() {
    static const Module m = [] {
        const char *file = std::getenv("HKICONV_BENCH_REVERSE_MODULE_FILE");
        if (file == nullptr || file[0] == '\0') file = HKICONV_BENCH_REVERSE_MODULE;
        return load_module_file(file);
    }();
    return m;
}

std::string read_file(const std::string &path, const char *hint) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "cannot read %s%s\n", path.c_str(), hint);
        std::exit(2);
    }
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string read_corpus(const std::string &name) {
    if (name == "catalogues") {
        const char *file = std::getenv("HKICONV_CATALOGUE_CORPUS");
        return read_file(file != nullptr && file[0] != '\0' ? file : HKICONV_BENCH_CATALOGUE_CORPUS, "");
    }
    const char *dir = std::getenv("HKICONV_CORPUS_DIR");
    return read_file(std::string(dir != nullptr ? dir : HKICONV_BENCH_CORPUS_DIR) + "/" + name + ".big5",
                     " (run tools/gen_corpus.py first)");
}

// Whole copies of text (which ends on a character boundary) until it is at
// least size bytes long.
std::string repeated(const std::string &text, std::size_t size) {
    std::string all = text;
    while (!text.empty() && all.size() < size) all += text;
    return all;
}

// The two converters as one interface: a stream conversion call each.
// The module's entry point is looked up once, as a host keeps it, so that
// a call costs what the module's call costs and not also the lookup.
template <const Module &(*kModule)()>
struct OursOf {
    void *h = kModule().open();
    decltype(Module::iconv) iconv = kModule().iconv;
    ~OursOf() { kModule().close(h); }
    // Returns errno of the call, 0 on success.
    int call(const char **in, std::size_t *inleft, char **out, std::size_t *outleft) const {
        auto il = static_cast<unsigned int>(*inleft);
        auto ol = static_cast<unsigned int>(*outleft);
        const unsigned int r = iconv(h, in, &il, out, &ol);
        *inleft = il;
        *outleft = ol;
        return r == ICV_ERROR ? errno : 0;
    }
};

using Ours = OursOf<module>;
using OursReverse = OursOf<reverse_module>;

template <bool kReverse>
struct SystemOf {
    iconv_t cd = kReverse ? iconv_open("BIG5-HKSCS", "UTF-8") : iconv_open("UTF-8", "BIG5-HKSCS");
    SystemOf() {
        if (cd == reinterpret_cast<iconv_t>(-1)) {
            std::fprintf(stderr, "the system iconv has no BIG5-HKSCS\n");
            std::exit(2);
        }
    }
    ~SystemOf() { iconv_close(cd); }
    int call(const char **in, std::size_t *inleft, char **out, std::size_t *outleft) const {
        const std::size_t r = ::iconv(cd, const_cast<char **>(in), inleft, out, outleft);
        return r == static_cast<std::size_t>(-1) ? errno : 0;
    }
};
using System = SystemOf<false>;
using SystemReverse = SystemOf<true>;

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

// Where a pass's output goes when its buffer is full: nowhere, but not
// so that the compiler could leave the conversion out.
void discard(const char *p, std::size_t n) {
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
}

// One pass over a corpus: converts (or copies) all of it once; false when
// a conversion fails.
struct Pass {
    std::string name;
    std::function<bool()> run;
};

// A conversion of all of data in calls of at most piece bytes, with a
// converter and an output buffer of its own.
template <class Converter>
Pass conversion_pass(std::string name, const std::string *data, std::size_t piece) {
    auto c = std::make_shared<const Converter>();
    auto buf = std::make_shared<std::vector<char>>(kOutBuf);
    return {std::move(name), [c, buf, data, piece] { return convert_all(*c, *data, piece, *buf, discard); }};
}

Pass memcpy_pass(const std::string *data) {
    auto buf = std::make_shared<std::vector<char>>(kOutBuf);
    return {"memcpy", [buf, data] {
                for (std::size_t off = 0; off < data->size(); off += kOutBuf) {
                    const std::size_t n = std::min(kOutBuf, data->size() - off);
                    std::memcpy(buf->data(), data->data() + off, n);
                    benchmark::DoNotOptimize(buf->data());
                    benchmark::ClobberMemory();
                }
                return true;
            }};
}

// Each pass once per iteration, in turns; every pass's input MB/s over the
// repetition becomes a counter NAME_MBps.
void bm_in_turns(benchmark::State &state, const std::vector<Pass> &passes, std::size_t bytes) {
    std::vector<std::chrono::steady_clock::duration> spent(passes.size());
    for (auto _ : state) {
        for (std::size_t i = 0; i < passes.size(); ++i) {
            const auto start = std::chrono::steady_clock::now();
            if (!passes[i].run()) {
                state.SkipWithError(("conversion failed: " + passes[i].name).c_str());
                return;
            }
            spent[i] += std::chrono::steady_clock::now() - start;
        }
    }
    const double megabytes = static_cast<double>(state.iterations()) * static_cast<double>(bytes) / 1e6;
    for (std::size_t i = 0; i < passes.size(); ++i)
        state.counters[passes[i].name + "_MBps"] = megabytes / std::chrono::duration<double>(spent[i]).count();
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
    std::size_t largest = 0;
    for (const std::string &c : corpora) largest = std::max(largest, c.size());
    for (std::size_t i = 0; i < corpora.size(); ++i)
        if (std::strcmp(kCorpora[i], "catalogues") == 0) corpora[i] = repeated(corpora[i], largest);

    bool all_same = true;
    static std::vector<std::string> utf8_corpora(corpora.size());
    for (std::size_t i = 0; i < corpora.size(); ++i) {
        bool ok_ours = false, ok_system = false;
        const std::string ours = whole_output<Ours>(corpora[i], &ok_ours);
        utf8_corpora[i] = ours;
        const std::string system = whole_output<System>(corpora[i], &ok_system);
        const bool same = ok_ours && ok_system && ours == system;
        std::fprintf(stderr, "%-10s %9zu bytes in, %9zu out: %s\n", kCorpora[i], corpora[i].size(),
                     ours.size(), same ? "same output as the system iconv" : "OUTPUTS DIFFER");
        all_same = all_same && same;
    }
    for (std::size_t i = 0; i < utf8_corpora.size(); ++i) {
        bool ok_ours = false, ok_system = false;
        const std::string ours = whole_output<OursReverse>(utf8_corpora[i], &ok_ours);
        const std::string system = whole_output<SystemReverse>(utf8_corpora[i], &ok_system);
        const bool same = ok_ours && ok_system && ours == system;
        std::fprintf(stderr, "%-10s %9zu bytes of UTF-8 in, %9zu out: %s\n", kCorpora[i], utf8_corpora[i].size(),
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
        std::vector<Pass> passes = {conversion_pass<Ours>("ours", data, 0), conversion_pass<System>("system", data, 0)};
        if (name == "pure") passes.push_back(memcpy_pass(data));
        if (name == "mixed") {
            passes.push_back(conversion_pass<Ours>("ours16", data, kSmallPiece));
            passes.push_back(conversion_pass<System>("system16", data, kSmallPiece));
        }
        benchmark::RegisterBenchmark(("turns/" + name).c_str(),
                                     [passes, bytes = data->size()](benchmark::State &state) {
                                         bm_in_turns(state, passes, bytes);
                                     });
    }
    for (std::size_t i = 0; i < utf8_corpora.size(); ++i) {
        const std::string name = kCorpora[i];
        const std::string *data = &utf8_corpora[i];
        std::vector<Pass> passes = {conversion_pass<OursReverse>("ours", data, 0),
                                    conversion_pass<SystemReverse>("system", data, 0)};
        if (name == "pure") passes.push_back(memcpy_pass(data));
        if (name == "mixed") {
            passes.push_back(conversion_pass<OursReverse>("ours16", data, kSmallPiece));
            passes.push_back(conversion_pass<SystemReverse>("system16", data, kSmallPiece));
        }
        benchmark::RegisterBenchmark(("reverse/" + name).c_str(),
                                     [passes, bytes = data->size()](benchmark::State &state) {
                                         bm_in_turns(state, passes, bytes);
                                     });
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
