// Many threads, each with handles of its own, converting at the same time
// with the transliteration plug-in present: every result must equal the
// single-thread result for the same input. Under ThreadSanitizer this also
// shows that handles share nothing writable (the tables, descriptors and
// the plug-in are read-only; the module takes no locks).
//
// Three kinds of work are mixed: stream conversion through the module in
// random pieces with random output room and a flush, the one-shot
// conversion, and a hand-made pairing whose target refuses some code
// points, so that non-identical handling calls the plug-in's
// "transliterate" from many threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hkiconv/icv_module.h"
#include "plugin_redirect.h"
#include "random_text.h"
#include "support/test_support.h"

namespace {

// --- a target that cannot write some code points ---------------------------

[[nodiscard]] bool refused(unsigned int u) {
    return (u >= 0x3000 && u <= 0x30FF) || (u >= 0xF900 && u <= 0xFAFF) ||
           (u >= 0xFF00 && u <= 0xFFEF);
}

int narrow_ucs4_to_inc(unsigned int *inc, const unsigned int *ucs4, int ucs4_len) {
    if (refused(ucs4[0])) return 0;
    return utf8_desc.ucs4_to_inc(inc, ucs4, ucs4_len);
}

const encoding_desc kNarrowUtf8 = [] {
    encoding_desc d = utf8_desc;
    d.ucs4_to_inc = narrow_ucs4_to_inc;
    return d;
}();

// A state paired by hand: BIG5-HKSCS-2008 to the narrow UTF-8 target, with
// the composed characters decomposed as the module does.
conv_state *open_narrow(int flags) {
    auto *st = static_cast<conv_state *>(std::calloc(1, sizeof(conv_state)));
    if (st == nullptr) return nullptr;
    st->from_enc = &big5hk2008_desc;
    st->to_enc = &kNarrowUtf8;
    if (_generic_iconv_open(st) == 0) {
        _generic_iconv_close(st);
        std::free(st);
        return nullptr;
    }
    st->comp_mode = 1;
    st->comp_tab = unicode_comp_hk_tab;
    st->comp_tab_len = 4;
    st->behavior = flags;
    return st;
}

void close_narrow(conv_state *st) {
    _generic_iconv_close(st);
    std::free(st);
}

unsigned int narrow_iconv(void *h, const char **in, unsigned int *inleft, char **out,
                          unsigned int *outleft) {
    return _generic_iconv(static_cast<conv_state *>(h), in, inleft, out, outleft);
}

// --- the work -------------------------------------------------------------

enum class Kind { stream, one_shot, narrow };

struct Job {
    Kind kind;
    int flags;
    std::string text;
    hktest::Outcome expected;
};

// Converts text on h in random pieces (input pieces of 1 to 9 bytes unless
// whole, rooms of 0 to 15 bytes, more after calls that could not move),
// then flushes. The outcome records everything written, the input taken
// and the error that ended the conversion.
hktest::Outcome convert_pieces(hktest::ConvertFn fn, void *h, const std::string &text,
                               bool whole_input, std::mt19937 &rng) {
    hktest::Outcome o;
    std::vector<char> buf(64);
    std::size_t window = 0;
    unsigned stalled = 0;
    for (int calls = 0; calls < 100000; ++calls) {
        window = whole_input ? text.size()
                             : std::min(text.size(), std::max(window, o.consumed) + 1 + rng() % 9);
        const unsigned room = stalled >= 2 ? 64u : static_cast<unsigned>(rng() % 16);
        const char *in = text.data() + o.consumed;
        unsigned int inleft = static_cast<unsigned int>(window - o.consumed);
        const unsigned int offered = inleft;
        char *op = buf.data();
        unsigned int outleft = room;
        errno = 0;
        const unsigned int r = fn(h, &in, &inleft, &op, &outleft);
        const int err = r == ICV_ERROR ? errno : 0;
        o.output.append(buf.data(), room - outleft);
        o.consumed += offered - inleft;
        stalled = (err == E2BIG && offered == inleft && room == outleft) ? stalled + 1 : 0;
        if (err == 0 && o.consumed == text.size()) break;
        if (err == 0 || err == E2BIG) continue;
        if (err == EINVAL && window < text.size()) continue;
        o.error = err;
        o.result = r;
        break;
    }
    for (int tries = 0; tries < 16; ++tries) {
        const unsigned room = tries < 2 ? static_cast<unsigned>(rng() % 8) : 64u;
        char *op = buf.data();
        unsigned int outleft = room;
        const unsigned int r = fn(h, nullptr, nullptr, &op, &outleft);
        o.output.append(buf.data(), room - outleft);
        if (r == 0) break;
    }
    return o;
}

hktest::Outcome convert_one_shot(const std::string &text, int flags) {
    std::vector<char> out(text.size() * 8 + 16);
    unsigned int inleft = static_cast<unsigned int>(text.size());
    unsigned int outleft = static_cast<unsigned int>(out.size());
    errno = 0;
    hktest::Outcome o;
    o.result = _icv_iconvstr(text.data(), &inleft, out.data(), &outleft, flags);
    o.error = o.result == ICV_ERROR ? errno : 0;
    o.output.assign(out.data(), out.size() - outleft);
    o.consumed = text.size() - inleft;
    return o;
}

// One job, start to end, on handles of its own. A whole_input of false
// cuts the input at random places (not done with escape restoration, where
// the cuts change the result by design).
hktest::Outcome run(const Job &job, std::mt19937 &rng, bool pieces) {
    const bool whole = !pieces || (job.flags & (BEHAV_ILLEGAL_UNHEX | BEHAV_NONID_UNHEX)) != 0;
    switch (job.kind) {
        case Kind::stream: {
            void *h = _icv_open_attr(job.flags, nullptr);
            if (h == ICV_NO_HANDLE) return {};
            hktest::Outcome o = convert_pieces(_icv_iconv, h, job.text, whole, rng);
            _icv_close(h);
            return o;
        }
        case Kind::one_shot: return convert_one_shot(job.text, job.flags);
        case Kind::narrow: {
            conv_state *st = open_narrow(job.flags);
            if (st == nullptr) return {};
            hktest::Outcome o = convert_pieces(narrow_iconv, st, job.text, whole, rng);
            close_narrow(st);
            return o;
        }
    }
    return {};
}

// Text with many characters the narrow target refuses, beside the usual
// mix of legal, illegal and escape-like input.
std::string text_for(Kind kind, std::mt19937 &rng) {
    static const std::vector<unsigned int> refused_codes = [] {
        std::vector<unsigned int> v;
        for (const code_pair &p : big5hk2008_unicode_tab)
            if (refused(p.value)) v.push_back(p.key);
        return v;
    }();
    std::string s;
    const unsigned pieces = 20 + static_cast<unsigned>(rng() % 60);
    for (unsigned i = 0; i < pieces; ++i) {
        if (kind == Kind::narrow && rng() % 3 == 0) {
            const unsigned int key = refused_codes[rng() % refused_codes.size()];
            s += static_cast<char>(key >> 8);
            s += static_cast<char>(key & 0xFF);
        } else {
            hktest::append_random_piece(s, rng);
        }
    }
    return s;
}

std::vector<Job> make_jobs() {
    const int stream_flags[] = {0, BEHAV_ILLEGAL_SUBSTITUTE, BEHAV_ILLEGAL_HEX, BEHAV_ILLEGAL_DROP,
                                BEHAV_ILLEGAL_UNHEX | BEHAV_ILLEGAL_SUBSTITUTE};
    const int narrow_flags[] = {BEHAV_NONID_TRANSLIT | BEHAV_ILLEGAL_SUBSTITUTE,
                                BEHAV_NONID_TRANSLIT | BEHAV_ILLEGAL_DROP, BEHAV_NONID_HEX,
                                BEHAV_ILLEGAL_SUBSTITUTE};
    std::mt19937 rng(20261220);
    std::vector<Job> jobs;
    for (int i = 0; i < 8; ++i) {
        for (int f : stream_flags) jobs.push_back({Kind::stream, f, text_for(Kind::stream, rng), {}});
        for (int f = 0; f < 4; ++f) jobs.push_back({Kind::one_shot, f, text_for(Kind::one_shot, rng), {}});
        for (int f : narrow_flags) jobs.push_back({Kind::narrow, f, text_for(Kind::narrow, rng), {}});
    }
    for (Job &job : jobs) job.expected = run(job, rng, false);
    return jobs;
}

TEST(Concurrency, ManyThreadsMatchTheSingleThreadResult) {
    std::vector<Job> jobs = make_jobs();

    // The plug-in really is there: the narrow pairing found "transliterate",
    // which spells the ideographic space U+3000 (BIG5 A1 40) as a space,
    // where without it the replacement character stands.
    conv_state *probe = open_narrow(BEHAV_NONID_TRANSLIT);
    ASSERT_NE(probe, nullptr);
    ASSERT_NE(probe->translit_fn, nullptr) << "plug-in not loaded from " << hktest::kBuiltPluginPath;
    EXPECT_EQ(hktest::convert_once(narrow_iconv, probe, "\xA1\x40").output, " ");
    probe->behavior = 0;
    EXPECT_EQ(hktest::convert_once(narrow_iconv, probe, "\xA1\x40").output, "\xEF\xBF\xBD");
    close_narrow(probe);

    constexpr unsigned kThreads = 16;
    constexpr unsigned kRounds = 40;
    std::atomic<unsigned> mismatches{0};
    std::atomic<unsigned> done{0};
    std::mutex report_mutex;
    std::string first_report;
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 rng(1000 + t);
            for (unsigned round = 0; round < kRounds; ++round) {
                const Job &job = jobs[(rng() + t) % jobs.size()];
                const hktest::Outcome got = run(job, rng, true);
                done.fetch_add(1);
                if (got == job.expected) continue;
                if (mismatches.fetch_add(1) == 0) {
                    std::lock_guard<std::mutex> lock(report_mutex);
                    first_report = "text [" + hktest::hex(job.text) + "] flags " +
                                   std::to_string(job.flags) + ": got " +
                                   ::testing::PrintToString(got) + ", expected " +
                                   ::testing::PrintToString(job.expected);
                }
            }
        });
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(done.load(), kThreads * kRounds);
    EXPECT_EQ(mismatches.load(), 0u) << first_report;
    EXPECT_GE(hktest::redirected_plugin_loads(), kThreads * kRounds);
}

}  // namespace
