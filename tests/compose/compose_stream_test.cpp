// Composition on input through the engine's entry points: a UTF-8 source
// with the module's composition table, written to BIG5-HKSCS (which has the
// four composed characters but no single form for their base letters) or to
// UTF-8 itself. Characters that wait in the state between calls must give
// the output of one call with all the input: nothing lost, nothing
// reordered, nothing that ends the process.
#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "compose_fixture.h"
#include "lifecycle/chunked_driver.h"

namespace {

using composetest::Call;
using composetest::Composing;
using composetest::u;
using hktest::hex;

const std::string kCaMacron = u({0xCA, 0x304});

TEST(ComposeStream, EachSequenceBecomesItsBig5Character) {
    const struct {
        unsigned int base, mark;
        const char *big5;
    } rows[] = {{0xCA, 0x304, "\x88\x62"}, {0xCA, 0x30C, "\x88\x64"}, {0xEA, 0x304, "\x88\xA3"},
                {0xEA, 0x30C, "\x88\xA5"}};
    for (const auto &r : rows) {
        Composing c(&utf8_desc, &big5hk2008_desc);
        const std::string in = "a" + u({r.base, r.mark}) + "b";
        const Call call = c.convert(in);
        EXPECT_EQ(call.result, 0u);
        EXPECT_EQ(hex(call.output), hex(std::string("a") + r.big5 + "b"));
        EXPECT_EQ(call.consumed, in.size());
    }
}

// A base letter with no mark after it has no BIG5-HKSCS form of its own:
// non-identical handling decides, with its bytes.
TEST(ComposeStream, LoneBaseLetterGoesToNonIdenticalHandling) {
    Composing plain(&utf8_desc, &big5hk2008_desc);
    const Call c = plain.convert(u({0xCA, 'A'}));
    EXPECT_EQ(hex(c.output), hex("?A"));
    EXPECT_EQ(c.result, 2u);  // the two bytes of U+00CA
    Composing escaped(&utf8_desc, &big5hk2008_desc, BEHAV_NONID_HEX);
    EXPECT_EQ(escaped.convert(u({0xEA, 0x301})).output, "NI--C3NI--AANI--CCNI--81");
}

TEST(ComposeStream, CandidateCutByTheEndOfTheInputWaits) {
    Composing c(&utf8_desc, &big5hk2008_desc);
    Call first = c.convert("x" + u({0xCA}));
    EXPECT_EQ(first.result, 0u);
    EXPECT_EQ(first.output, "x");
    EXPECT_EQ(first.consumed, 3u);
    EXPECT_EQ(c.state().comp_buf_len, 1u);
    // a call without input bytes writes nothing of it
    const Call empty = c.convert("");
    EXPECT_EQ(empty.result, 0u);
    EXPECT_EQ(empty.output, "");
    EXPECT_EQ(c.state().comp_buf_len, 1u);
    const Call second = c.convert(u({0x30C}) + "y");
    EXPECT_EQ(second.result, 0u);
    EXPECT_EQ(hex(second.output), hex("\x88\x64y"));
    EXPECT_EQ(second.consumed, 3u);
    EXPECT_EQ(c.state().comp_buf_len, 0u);
}

// The composed character does not fit: the call fails and the characters
// that waited are still there for the repeated call.
TEST(ComposeStream, WaitingCharactersSurviveACallThatHasNoRoom) {
    Composing c(&utf8_desc, &big5hk2008_desc);
    EXPECT_EQ(c.convert(u({0xCA})).consumed, 2u);
    const Call tight = c.convert(u({0x30C}), 1);
    EXPECT_EQ(tight.result, ICV_ERROR);
    EXPECT_EQ(tight.error, E2BIG);
    EXPECT_EQ(tight.consumed, 0u);
    EXPECT_EQ(tight.output, "");
    const Call none = c.convert(u({0x30C}), 0);
    EXPECT_EQ(none.error, E2BIG);
    const Call roomy = c.convert(u({0x30C}));
    EXPECT_EQ(roomy.result, 0u);
    EXPECT_EQ(hex(roomy.output), "88 64");
    EXPECT_EQ(roomy.consumed, 2u);
}

// Waiting characters that do not compose come out ahead of what follows
// them, exactly as in one call with all the input.
TEST(ComposeStream, WaitingCharactersThatDoNotComposeKeepTheirPlace) {
    const struct {
        const char *what;
        int behavior;
        std::vector<std::string> parts;
    } cases[] = {
        {"ordinary letter", 0, {u({0xCA}), "A"}},
        {"other mark", BEHAV_NONID_HEX, {u({0xEA}), u({0x301, 'z'})}},
        {"another base letter", BEHAV_NONID_HEX, {u({0xCA}), u({0xEA}), u({0x304})}},
        {"illegal byte, escaped", BEHAV_ILLEGAL_HEX | BEHAV_NONID_HEX, {u({0xCA}), "\xFF" "A"}},
        {"illegal byte, substituted", BEHAV_ILLEGAL_SUBSTITUTE, {u({0xEA}), "\x80" "B"}},
        {"illegal byte, dropped", BEHAV_ILLEGAL_DROP | BEHAV_NONID_HEX, {u({0xEA}), "\xC3\x41" "B"}},
        {"mark split inside its bytes", BEHAV_NONID_HEX, {u({0xCA}), "\xCC", "\x84" "c"}},
        {"split everywhere", BEHAV_NONID_HEX,
         {"\xC3", "\x8A", "\xCC", "\x8C", "\xC3", "\xAA", "q", "\xC3\xAA", "\xCC", "\x84"}},
    };
    for (const auto &c : cases) {
        std::string all;
        for (const std::string &p : c.parts) all += p;
        Composing whole(&utf8_desc, &big5hk2008_desc, c.behavior);
        const Call one = whole.convert(all);
        ASSERT_EQ(one.error, 0) << c.what;
        const std::string expected = one.output + whole.flush().output;
        Composing split(&utf8_desc, &big5hk2008_desc, c.behavior);
        EXPECT_EQ(hex(split.pieces(c.parts)), hex(expected)) << c.what;
    }
}

TEST(ComposeStream, NamedOutcomesOfSplitInput) {
    Composing c(&utf8_desc, &big5hk2008_desc, BEHAV_ILLEGAL_HEX | BEHAV_NONID_HEX);
    EXPECT_EQ(c.pieces({u({0xCA}), "\xFF" "A"}), "NI--C3NI--8AIL--FFA");
    Composing d(&utf8_desc, &big5hk2008_desc);
    EXPECT_EQ(hex(d.pieces({u({0xCA}), "\xCC", "\x84"})), "88 62");
}

// Without a behaviour for illegal input the call stops at the illegal byte,
// with everything before it written, the waiting letter included.
TEST(ComposeStream, StopAtIllegalInputAfterWaitingCharacters) {
    Composing c(&utf8_desc, &big5hk2008_desc);
    ASSERT_EQ(c.convert(u({0xCA})).result, 0u);
    const Call stop = c.convert("\xFF" "A");
    EXPECT_EQ(stop.result, ICV_ERROR);
    EXPECT_EQ(stop.error, EILSEQ);
    EXPECT_EQ(stop.output, "?");
    EXPECT_EQ(stop.consumed, 0u);
    EXPECT_EQ(c.state().comp_buf_len, 0u);

    Composing whole(&utf8_desc, &big5hk2008_desc);
    const Call one = whole.convert(u({0xCA}) + "\xFF" "A");
    EXPECT_EQ(one.error, EILSEQ);
    EXPECT_EQ(one.output, "?");
    EXPECT_EQ(one.consumed, 2u);
}

// A mark cut off inside its bytes: the call stops with EINVAL before it and
// the letter keeps waiting for the rest.
TEST(ComposeStream, CutOffMarkKeepsTheLetterWaiting) {
    Composing c(&utf8_desc, &big5hk2008_desc);
    const Call cut = c.convert(u({0xCA}) + "\xCC");
    EXPECT_EQ(cut.error, EINVAL);
    EXPECT_EQ(cut.consumed, 2u);
    EXPECT_EQ(cut.output, "");
    EXPECT_EQ(c.state().comp_buf_len, 1u);
    const Call again = c.convert("\xCC");
    EXPECT_EQ(again.error, EINVAL);
    EXPECT_EQ(again.consumed, 0u);
    const Call rest = c.convert("\xCC\x84");
    EXPECT_EQ(rest.result, 0u);
    EXPECT_EQ(hex(rest.output), "88 62");
}

TEST(ComposeStream, FlushWritesWaitingLetterThroughNonIdenticalHandling) {
    const struct {
        int behavior;
        const char *out;
    } cases[] = {{0, "?"}, {BEHAV_NONID_HEX, "NI--C3NI--8A"}, {BEHAV_NONID_DROP, ""}};
    for (const auto &k : cases) {
        Composing c(&utf8_desc, &big5hk2008_desc, k.behavior);
        ASSERT_EQ(c.convert("z" + u({0xCA})).output, "z");
        c.state().non_id_count = 7;
        const Call f = c.flush();
        EXPECT_EQ(f.result, 0u);
        EXPECT_EQ(f.output, k.out);
        EXPECT_EQ(c.state().comp_buf_len, 0u);
        EXPECT_EQ(c.state().non_id_count, 7u);
        EXPECT_EQ(c.state()._errno, 0);
        EXPECT_EQ(c.flush().output, "");
    }
}

TEST(ComposeStream, FlushWithoutRoomKeepsTheLetterWaiting) {
    Composing c(&utf8_desc, &big5hk2008_desc, BEHAV_NONID_HEX);
    ASSERT_EQ(c.convert(u({0xEA})).result, 0u);
    const Call tight = c.flush(11);
    EXPECT_EQ(tight.result, ICV_ERROR);
    EXPECT_EQ(tight.error, E2BIG);
    EXPECT_EQ(tight.output, "");
    EXPECT_EQ(c.state().comp_buf_len, 1u);
    EXPECT_EQ(c.flush(12).output, "NI--C3NI--AA");
}

// A reset without an output buffer leaves the waiting letter to the next
// call, which can still compose it.
TEST(ComposeStream, ResetWithoutOutputKeepsTheCandidate) {
    Composing c(&utf8_desc, &big5hk2008_desc);
    ASSERT_EQ(c.convert(u({0xEA})).result, 0u);
    unsigned int left = 0;
    EXPECT_EQ(_generic_iconv(&c.state(), nullptr, &left, nullptr, nullptr), 0u);
    EXPECT_EQ(c.state().comp_buf_len, 1u);
    EXPECT_EQ(hex(c.convert(u({0x30C})).output), "88 A5");
}

// Between identical descriptors the waiting letter is written unmapped.
TEST(ComposeStream, FlushBetweenIdenticalDescriptors) {
    Composing c(&utf8_desc, &utf8_desc);
    const Call first = c.convert("e" + u({0xCA}));
    EXPECT_EQ(first.output, "e");
    EXPECT_EQ(c.state().comp_buf_len, 1u);
    const Call f = c.flush();
    EXPECT_EQ(f.result, 0u);
    EXPECT_EQ(hex(f.output), "C3 8A");
    Composing d(&utf8_desc, &utf8_desc);
    EXPECT_EQ(hex(d.pieces({u({0xEA}), "A", u({0xCA})})), hex(u({0xEA, 'A', 0xCA})));
}

// Characters that waited for a composition go out in front of an escape
// restored behind them, and may take the last free byte: the restored byte
// then needs room of its own, and without it the call stops in front of the
// escape (which the next call restores) with nothing past the room written.
TEST(ComposeStream, RestoredByteBehindWaitingCharactersNeedsItsOwnRoom) {
    static const encoding_desc utf8_copy = utf8_desc;
    const struct {
        const char *what;
        const encoding_desc *to;
        int behavior;
        std::string escape;
        std::string letter;  // what the waiting U+00EA is written as
        std::string byte;
    } cases[] = {
        {"to BIG5-HKSCS", &big5hk2008_desc, BEHAV_NONID_UNHEX, "NI--F0", "?", "\xF0"},
        {"to UTF-8", &utf8_copy, BEHAV_ILLEGAL_UNHEX, "IL--41", u({0xEA}), "A"},
    };
    for (const auto &k : cases) {
        const std::string rest = k.escape + "z";
        const std::string expected = k.letter + k.byte + "z";
        for (unsigned int room = 0; room <= expected.size(); ++room) {
            Composing c(&utf8_desc, k.to, k.behavior);
            const Call first = c.convert(u({0xEA}));
            ASSERT_EQ(first.result, 0u) << k.what;
            ASSERT_EQ(c.state().comp_buf_len, 1u) << k.what;
            const Call tight = c.convert(rest, room);
            if (room == k.letter.size()) {
                // The letter fits and is let go; the escape waits untouched.
                EXPECT_EQ(tight.error, E2BIG) << k.what;
                EXPECT_EQ(hex(tight.output), hex(k.letter)) << k.what;
                EXPECT_EQ(tight.consumed, 0u) << k.what;
                EXPECT_EQ(c.state().comp_buf_len, 0u) << k.what;
                EXPECT_EQ(c.state().hex_buf_len, 0) << k.what;
            }
            EXPECT_EQ(tight.error, room < expected.size() ? E2BIG : 0) << k.what << " room " << room;
            const Call again = c.convert(rest.substr(tight.consumed));
            EXPECT_EQ(again.error, 0) << k.what << " room " << room;
            EXPECT_EQ(hex(tight.output + again.output), hex(expected)) << k.what << " room " << room;
        }
    }
}

// Composition and restoration together, with the whole input in each call
// and random room: where the output is cut never changes what comes out.
TEST(ComposeStream, WithRestorationResumableUnderRandomRoom) {
    const std::string pieces[] = {kCaMacron, u({0xCA}), u({0xEA}), u({0x304}), "A",
                                  "IL--41",  "IL--4",   "NI--F0",  "NI--",    "IL--a",
                                  "\xFF",    u({0x4E00})};
    static const encoding_desc utf8_copy = utf8_desc;
    std::mt19937 rng(11);
    for (const encoding_desc *to : {&big5hk2008_desc, &utf8_copy}) {
        for (int behavior : {BEHAV_ILLEGAL_UNHEX | BEHAV_ILLEGAL_HEX | BEHAV_NONID_HEX,
                             BEHAV_NONID_UNHEX | BEHAV_ILLEGAL_SUBSTITUTE,
                             BEHAV_ILLEGAL_UNHEX | BEHAV_NONID_UNHEX | BEHAV_ILLEGAL_DROP}) {
            for (int text = 0; text < 20; ++text) {
                std::string input;
                for (int i = 0; i < 30; ++i) input += pieces[rng() % std::size(pieces)];
                for (std::uint32_t seed = 1; seed <= 6; ++seed) {
                    hktest::ChunkPlan plan;
                    plan.seed = seed * 131 + static_cast<std::uint32_t>(text);
                    plan.whole_input = true;
                    plan.max_output_room = 1 + seed % 5;
                    plan.canary = 0xFE;
                    Composing whole(&utf8_desc, to, behavior);
                    Composing split(&utf8_desc, to, behavior);
                    const hktest::ConvertFn fn = composetest::engine_call;
                    const hktest::ChunkedRun one = hktest::convert_chunked(
                        fn, &whole.state(), input, hktest::whole_plan(plan));
                    const hktest::ChunkedRun run =
                        hktest::convert_chunked(fn, &split.state(), input, plan);
                    ASSERT_TRUE(one.faults.empty()) << one.faults.front();
                    ASSERT_TRUE(run.faults.empty())
                        << run.faults.front() << "\ninput " << hex(input);
                    ASSERT_EQ(hex(run.outcome.output), hex(one.outcome.output))
                        << "input " << hex(input) << " seed " << plan.seed;
                    ASSERT_EQ(run.outcome.consumed, one.outcome.consumed);
                    ASSERT_EQ(run.outcome.error, one.outcome.error);
                }
            }
        }
    }
}

// The same, with the input also cut, but only behind characters that no
// escape contains: a composition candidate then waits across the cut while
// no escape candidate does, so the output must be that of one call.
TEST(ComposeStream, WithRestorationResumableAcrossCutsBehindLetters) {
    const struct {
        std::string text;
        bool cut_after;  // no escape can run through its end
    } pieces[] = {{u({0xCA}), true}, {u({0xEA}), true}, {u({0x304}), true}, {u({0x4E00}), true},
                  {"A", false},      {"IL--41", false}, {"IL--4", false},   {"NI--F0", false},
                  {"NI--", false},   {"IL--a", false},  {"\xFF", false}};
    static const encoding_desc utf8_copy = utf8_desc;
    std::mt19937 rng(17);
    for (const encoding_desc *to : {&big5hk2008_desc, &utf8_copy}) {
        for (int behavior : {BEHAV_ILLEGAL_UNHEX | BEHAV_ILLEGAL_HEX | BEHAV_NONID_HEX,
                             BEHAV_NONID_UNHEX | BEHAV_ILLEGAL_SUBSTITUTE,
                             BEHAV_ILLEGAL_UNHEX | BEHAV_NONID_UNHEX}) {
            for (int text = 0; text < 60; ++text) {
                std::string input;
                std::vector<std::size_t> cuts;
                for (int i = 0; i < 24; ++i) {
                    const auto &p = pieces[rng() % std::size(pieces)];
                    input += p.text;
                    if (p.cut_after && rng() % 2 == 0) cuts.push_back(input.size());
                }
                cuts.push_back(input.size());

                Composing whole(&utf8_desc, to, behavior);
                const Call one = whole.convert(input);
                const std::string expected =
                    one.output + (one.error == 0 ? whole.flush().output : std::string());

                Composing split(&utf8_desc, to, behavior);
                std::string out;
                std::size_t pos = 0;
                int error = 0;
                for (const std::size_t end : cuts) {
                    unsigned int stalled = 0;
                    while (pos < end && error == 0) {
                        const unsigned int room = stalled >= 2 ? 64 : rng() % 6;
                        const Call c = split.convert(input.substr(pos, end - pos), room);
                        out += c.output;
                        pos += c.consumed;
                        stalled = c.consumed == 0 && c.output.empty() ? stalled + 1 : 0;
                        if (c.error != E2BIG) error = c.error;
                    }
                    if (error != 0) break;
                }
                for (unsigned int tries = 0; error == 0; ++tries) {
                    ASSERT_LT(tries, 4u);
                    const Call f = split.flush(tries >= 2 ? 64 : rng() % 6);
                    out += f.output;
                    if (f.error == 0) break;
                    ASSERT_EQ(f.error, E2BIG);
                }
                ASSERT_EQ(hex(out), hex(expected)) << "input " << hex(input);
                ASSERT_EQ(pos, one.consumed) << "input " << hex(input);
                ASSERT_EQ(error, one.error) << "input " << hex(input);
            }
        }
    }
}

// Random pieces and random room against one call, with the contract checks
// of the chunked driver, over text that composes, almost composes, and holds
// illegal bytes.
TEST(ComposeStream, ResumableUnderRandomPiecesAndRoom) {
    const std::string pieces[] = {kCaMacron,  u({0xCA, 0x30C}), u({0xEA, 0x304}), u({0xEA, 0x30C}),
                                  u({0xCA}),  u({0xEA}),         u({0x304}),       u({0x30C}),
                                  "A",        " ",               "\xFF",           "\xC3" "A",
                                  u({0x4E00}), u({0x1F600})};
    std::mt19937 rng(5);
    for (int behavior : {BEHAV_ILLEGAL_HEX | BEHAV_NONID_HEX, BEHAV_ILLEGAL_SUBSTITUTE,
                         BEHAV_ILLEGAL_DROP | BEHAV_NONID_DROP}) {
        for (int text = 0; text < 30; ++text) {
            std::string input;
            for (int i = 0; i < 40; ++i) input += pieces[rng() % std::size(pieces)];
            for (std::uint32_t seed = 1; seed <= 8; ++seed) {
                hktest::ChunkPlan plan;
                plan.seed = seed * 977 + static_cast<std::uint32_t>(text);
                plan.max_input_piece = 1 + seed % 7;
                plan.max_output_room = 1 + seed % 13;
                plan.canary = 0xFF;
                Composing whole(&utf8_desc, &big5hk2008_desc, behavior);
                Composing split(&utf8_desc, &big5hk2008_desc, behavior);
                const hktest::ConvertFn fn = composetest::engine_call;
                const hktest::ChunkedRun one =
                    hktest::convert_chunked(fn, &whole.state(), input, hktest::whole_plan(plan));
                const hktest::ChunkedRun run = hktest::convert_chunked(fn, &split.state(), input, plan);
                ASSERT_TRUE(one.faults.empty()) << one.faults.front();
                ASSERT_TRUE(run.faults.empty()) << run.faults.front() << "\ninput " << hex(input);
                ASSERT_EQ(hex(run.outcome.output), hex(one.outcome.output))
                    << "input " << hex(input) << " seed " << plan.seed;
                ASSERT_EQ(run.outcome.consumed, one.outcome.consumed);
                ASSERT_EQ(run.outcome.error, one.outcome.error);
            }
        }
    }
}

}  // namespace
