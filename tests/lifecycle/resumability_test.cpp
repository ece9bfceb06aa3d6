// Resumability: a stream converted in random pieces into random small
// output room, with every E2BIG repeated with more room and every cut
// character carried into the next call, gives byte for byte what one call
// with ample room gives, and stops at the same input position with the
// same error. The inputs are seeded random mixes of every kind of
// BIG5-HKSCS input, legal and illegal; the single call is itself checked
// against what the mapping data file says the text is.
#include <cerrno>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "generic_iconv/generic_iconv.h"
#include "hkiconv/icv_module.h"
#include "lifecycle/chunked_driver.h"
#include "support/test_support.h"

namespace {

using hktest::ChunkedRun;
using hktest::ChunkPlan;
using hktest::ConvertFn;
using hktest::Outcome;

// The engine's generic loop and flush, bypassing _generic_iconv, so that
// whatever _generic_iconv does on its own is compared with them.
unsigned generic_loop(void *handle, const char **inbuf, unsigned *inbytesleft, char **outbuf,
                      unsigned *outbytesleft) {
    auto *st = static_cast<conv_state *>(handle);
    unsigned char *out = outbuf != nullptr ? reinterpret_cast<unsigned char *>(*outbuf) : nullptr;
    unsigned r;
    if (inbuf == nullptr || *inbuf == nullptr) {
        r = hkiconv::generic_iconv_reset(st, outbuf != nullptr ? &out : nullptr, outbytesleft);
    } else {
        const auto *in = reinterpret_cast<const unsigned char *>(*inbuf);
        r = hkiconv::generic_iconv_convert(st, &in, inbytesleft, &out, outbytesleft);
        *inbuf = reinterpret_cast<const char *>(in);
    }
    if (outbuf != nullptr) *outbuf = reinterpret_cast<char *>(out);
    return r;
}

// --- inputs ------------------------------------------------------------

// Two-byte codes by kind, taken from the mapping data file rather than the
// generated table, so the expected text does not come from the code under
// test.
struct CodePools {
    std::vector<std::uint32_t> base;      // Big5 proper
    std::vector<std::uint32_t> hkscs;     // HKSCS additions in the BMP
    std::vector<std::uint32_t> plane2;    // HKSCS additions beyond the BMP
    std::vector<std::uint32_t> unmapped;  // well-formed pairs without a character
};

bool is_composed(std::uint32_t code) {
    return code == 0x8862 || code == 0x8864 || code == 0x88A3 || code == 0x88A5;
}

bool in_hkscs_zone(std::uint32_t code) {
    return (code >= 0x8740 && code <= 0xA0FE) || (code >= 0xC6A1 && code <= 0xC8FE) || code >= 0xFA40;
}

bool is_trail(unsigned b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0xA1 && b <= 0xFE); }

const CodePools &pools() {
    static const CodePools p = [] {
        CodePools c;
        const auto &map = hktest::data_file_mapping();
        for (const auto &[code, value] : map) {
            if (is_composed(code)) continue;
            if (value >= 0x10000)
                c.plane2.push_back(code);
            else if (in_hkscs_zone(code))
                c.hkscs.push_back(code);
            else
                c.base.push_back(code);
        }
        for (unsigned lead = 0x81; lead <= 0xFE; ++lead)
            for (unsigned trail = 0x40; trail <= 0xFE; ++trail) {
                const std::uint32_t code = lead << 8 | trail;
                if (is_trail(trail) && !is_composed(code) && map.count(code) == 0) c.unmapped.push_back(code);
            }
        return c;
    }();
    return p;
}

// One generated input and what it must convert to.
struct Sample {
    std::string bytes;
    bool has_composed = false;
    std::optional<std::size_t> first_illegal;  // offset of the first illegal character
    bool cut_at_end = false;                  // ends with a lone lead byte
    std::string text_all;                     // expected output: illegal input dropped
    std::string text_subst;                   // ... illegal input as U+FFFD
    std::string text_until_illegal;           // ... up to the first illegal character
};

class SampleMaker {
public:
    explicit SampleMaker(std::uint32_t seed) : rng_(seed) {}

    Sample make() {
        Sample s;
        const bool legal_only = pick(3) == 0;
        const unsigned tokens = pick(41);
        for (unsigned t = 0; t < tokens; ++t) add_token(s, legal_only);
        if (!legal_only && pick(4) == 0) {
            s.bytes += static_cast<char>(0x81 + pick(0x7E));  // a lead byte and nothing after it
            s.cut_at_end = true;
        }
        return s;
    }

private:
    unsigned pick(unsigned n) { return static_cast<unsigned>(rng_() % n); }
    template <class V>
    std::uint32_t pick_from(const V &v) { return v[pick(static_cast<unsigned>(v.size()))]; }

    static void add_pair(std::string &s, std::uint32_t code) {
        s += static_cast<char>(code >> 8);
        s += static_cast<char>(code & 0xFF);
    }

    void legal(Sample &s, std::string_view bytes, std::string_view text) {
        s.bytes += bytes;
        s.text_all += text;
        s.text_subst += text;
        if (!s.first_illegal) s.text_until_illegal += text;
    }

    void illegal(Sample &s, std::string_view bytes) {
        if (!s.first_illegal) s.first_illegal = s.bytes.size();
        s.bytes += bytes;
        s.text_subst += "\xEF\xBF\xBD";
    }

    void add_mapped(Sample &s, std::uint32_t code) {
        std::string b;
        add_pair(b, code);
        legal(s, b, hktest::utf8(hktest::data_file_mapping().at(code)));
    }

    void add_token(Sample &s, bool legal_only) {
        // Weights out of 100; the kinds from 68 up are illegal.
        unsigned r = pick(legal_only ? 68 : 100);
        if (r < 15) {  // ASCII, control characters included; now and then a
                       // run long enough for block-wise copying
            std::string run;
            const unsigned n = pick(4) == 0 ? 1 + pick(48) : 1;
            for (unsigned k = 0; k < n; ++k) run += static_cast<char>(1 + pick(0x7F));
            legal(s, run, run);
        } else if (r < 18) {  // NUL: an ordinary character in a stream
            legal(s, std::string_view("\0", 1), std::string_view("\0", 1));
        } else if (r < 38) {
            add_mapped(s, pick_from(pools().base));
        } else if (r < 50) {
            add_mapped(s, pick_from(pools().hkscs));
        } else if (r < 64) {
            add_mapped(s, pick_from(pools().plane2));
        } else if (r < 68) {  // the composed characters: base letter and combining mark
            static const char *const kComposed[][2] = {
                {"\x88\x62", "\xC3\x8A\xCC\x84"},
                {"\x88\x64", "\xC3\x8A\xCC\x8C"},
                {"\x88\xA3", "\xC3\xAA\xCC\x84"},
                {"\x88\xA5", "\xC3\xAA\xCC\x8C"},
            };
            const auto &c = kComposed[pick(4)];
            legal(s, c[0], c[1]);
            s.has_composed = true;
        } else if (r < 78) {  // well-formed but without a character
            std::string b;
            const unsigned k = pick(4);
            add_pair(b, k == 0 ? 0x8140 : k == 1 ? 0xA3E1 : pick_from(pools().unmapped));
            illegal(s, b);
        } else if (r < 89) {  // a lead byte with a byte that cannot follow it
            static const unsigned char kBadTrails[] = {0x00, 0x0A, 0x20, 0x30, 0x3F, 0x7F,
                                                       0x80, 0x81, 0x9F, 0xA0, 0xFF};
            const std::string lead(1, static_cast<char>(0x81 + pick(0x7E)));
            const char second = static_cast<char>(kBadTrails[pick(sizeof kBadTrails)]);
            if (static_cast<unsigned char>(second) < 0x80) {
                // The lead byte alone is illegal; the ASCII byte is text.
                illegal(s, lead);
                legal(s, std::string_view(&second, 1), std::string_view(&second, 1));
            } else {
                illegal(s, lead + second);
            }
        } else {  // bytes that never start a character
            illegal(s, pick(2) ? "\x80" : "\xFF");
        }
    }

    std::mt19937 rng_;
};

// What one call with ample room must give for a sample, by the behaviour.
Outcome expected_outcome(const Sample &s, int behavior) {
    Outcome o;
    const std::size_t cut = s.cut_at_end ? s.bytes.size() - 1 : s.bytes.size();
    if (behavior == 0 && s.first_illegal) {
        o.output = s.text_until_illegal;
        o.consumed = *s.first_illegal;
        o.error = EILSEQ;
    } else {
        o.output = behavior == 0 ? s.text_until_illegal : behavior == BEHAV_ILLEGAL_DROP ? s.text_all : s.text_subst;
        o.consumed = cut;
        o.error = s.cut_at_end ? EINVAL : 0;
    }
    o.result = o.error != 0 ? ICV_ERROR : 0;
    return o;
}

// --- the property --------------------------------------------------------

struct FnCase {
    const char *name;
    ConvertFn fn;
};
struct BehaviorCase {
    const char *name;
    int flags;
};
struct PlanCase {
    const char *name;
    unsigned max_input_piece;
    unsigned max_output_room;
};

const FnCase kFns[] = {{"IcvIconv", _icv_iconv}, {"GenericLoop", generic_loop}};
const BehaviorCase kBehaviors[] = {
    {"Stop", 0}, {"Drop", BEHAV_ILLEGAL_DROP}, {"Substitute", BEHAV_ILLEGAL_SUBSTITUTE}};
const PlanCase kPlans[] = {{"Bytewise", 1, 3}, {"Small", 4, 8}, {"Mixed", 16, 40}};

constexpr int kSamplesPerCase = 150;

using ResumeParam = std::tuple<FnCase, BehaviorCase, PlanCase>;

class Resumability : public testing::TestWithParam<ResumeParam> {
protected:
    ChunkedRun run(ConvertFn fn, int flags, const Sample &s, const ChunkPlan &plan) {
        void *h = _icv_open_attr(flags, nullptr);
        if (h == ICV_NO_HANDLE) {
            ADD_FAILURE() << "open failed";
            return {};
        }
        ChunkedRun r = hktest::convert_chunked(fn, h, s.bytes, plan);
        _icv_close(h);
        return r;
    }
};

std::string faults_text(const ChunkedRun &r) {
    std::string t;
    for (const auto &f : r.faults) t += "\n  " + f;
    return t;
}

TEST_P(Resumability, PiecesAndSmallRoomGiveWhatOneAmpleCallGives) {
    const auto &[fn_case, behavior, plan_case] = GetParam();
    // One seed per combination of behaviour and plan, the same for both
    // functions, so both see the same samples and the same chopping.
    const std::uint32_t seed = 0x51ED0000u + static_cast<std::uint32_t>(behavior.flags) * 8u +
                               plan_case.max_input_piece;
    SampleMaker maker(seed);
    unsigned composed_samples = 0;
    unsigned stopped_by_error = 0;
    unsigned e2big_calls = 0;
    unsigned carried = 0;

    for (int i = 0; i < kSamplesPerCase; ++i) {
        const Sample s = maker.make();
        ChunkPlan plan;
        plan.seed = seed ^ static_cast<std::uint32_t>(i * 2654435761u);
        plan.max_input_piece = plan_case.max_input_piece;
        plan.max_output_room = plan_case.max_output_room;
        plan.max_char_input = 2;   // a BIG5-HKSCS character has at most two bytes
        plan.max_char_output = 4;  // and at most four bytes of UTF-8 here
        // Only the composed characters are written as more than one value,
        // so only they can leave a rolled-back first value behind.
        plan.allow_rollback_residue = s.has_composed;

        const ChunkedRun reference = run(generic_loop, behavior.flags, s, hktest::whole_plan(plan));
        const ChunkedRun whole = run(fn_case.fn, behavior.flags, s, hktest::whole_plan(plan));
        const ChunkedRun chunked = run(fn_case.fn, behavior.flags, s, plan);
        const Outcome expected = expected_outcome(s, behavior.flags);

        const auto where = [&] {
            return testing::Message() << "sample " << i << " of seed 0x" << std::hex << seed << std::dec
                                      << ", plan seed " << plan.seed << ", input [" << hktest::hex(s.bytes)
                                      << "]";
        };
        if (!reference.faults.empty() || reference.outcome != expected) {
            ADD_FAILURE() << where() << "\none ample call:  " << reference.outcome << "\nexpected:        "
                          << expected << faults_text(reference);
            return;
        }
        if (!whole.faults.empty() || whole.outcome != reference.outcome) {
            ADD_FAILURE() << where() << "\n" << fn_case.name << " in one call: " << whole.outcome
                          << "\ngeneric loop:    " << reference.outcome << faults_text(whole);
            return;
        }
        if (!chunked.faults.empty() || chunked.outcome != reference.outcome) {
            ADD_FAILURE() << where() << "\nin pieces:       " << chunked.outcome << "\none ample call:  "
                          << reference.outcome << faults_text(chunked);
            return;
        }
        composed_samples += s.has_composed ? 1u : 0u;
        stopped_by_error += expected.error != 0 ? 1u : 0u;
        e2big_calls += chunked.e2big_calls;
        carried += chunked.carried;
    }
    // The mix must really contain what it is meant to exercise.
    EXPECT_GT(composed_samples, static_cast<unsigned>(kSamplesPerCase) / 4);
    EXPECT_GT(stopped_by_error, static_cast<unsigned>(kSamplesPerCase) / 10);
    EXPECT_GT(e2big_calls, static_cast<unsigned>(kSamplesPerCase) / 2) << "too few calls ran out of room";
    EXPECT_GT(carried, static_cast<unsigned>(kSamplesPerCase) / 4) << "too few cut characters were carried";
    RecordProperty("e2big_calls", static_cast<int>(e2big_calls));
    RecordProperty("carried", static_cast<int>(carried));
}

INSTANTIATE_TEST_SUITE_P(All, Resumability,
                         testing::Combine(testing::ValuesIn(kFns), testing::ValuesIn(kBehaviors),
                                          testing::ValuesIn(kPlans)),
                         [](const testing::TestParamInfo<ResumeParam> &i) {
                             return std::string(std::get<0>(i.param).name) + "_" + std::get<1>(i.param).name +
                                    "_" + std::get<2>(i.param).name;
                         });

TEST(ResumabilityInputs, KnownUnmappedPairsAreUnmappedInTheDataFile) {
    // The generator treats these as illegal; that rests on the data file.
    const auto &map = hktest::data_file_mapping();
    EXPECT_EQ(map.count(0x8140), 0u);
    EXPECT_EQ(map.count(0xA3E1), 0u);
    EXPECT_FALSE(pools().base.empty());
    EXPECT_FALSE(pools().hkscs.empty());
    EXPECT_FALSE(pools().plane2.empty());
    EXPECT_FALSE(pools().unmapped.empty());
}

}  // namespace
