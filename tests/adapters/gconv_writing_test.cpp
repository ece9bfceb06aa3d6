// The step's writing direction and the library's internal form, through
// iconv(3) in this process: UTF-8 and every charset the library chains
// through its internal form to BIG5-HKSCS2008, BIG5-HKSCS2008 to itself, and
// both directions beside the library's own BIG5-HKSCS. What the module
// writes for the same text (revtest::encode loads no adapter) is the
// measure.
#include <gtest/gtest.h>

#include <iconv.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "reverse/reverse_support.h"
#include "support/gconv_support.h"
#include "support/test_support.h"

namespace {

using namespace hktest::gconv;
using revtest::encode;
using revtest::u;

constexpr const char kBig5[] = "BIG5-HKSCS2008";

// Hands the input over in two pieces cut at `cut`, as a stream arrives:
// what the first call leaves (a character cut off) goes before the second
// piece. Then the flush; output in rooms of `room` bytes.
Result iconv_cut(iconv_t cd, std::string_view input, std::size_t cut, std::size_t room) {
    Result res;
    std::vector<char> buf(room);
    std::string pending;
    const std::string_view pieces[2] = {input.substr(0, cut), input.substr(cut)};
    for (const std::string_view piece : pieces) {
        pending.append(piece);
        char *ip = pending.data();
        std::size_t il = pending.size();
        for (int guard = 0; guard < 4096; ++guard) {
            char *op = buf.data();
            std::size_t ol = room;
            errno = 0;
            const std::size_t r = iconv(cd, &ip, &il, &op, &ol);
            const int err = errno;
            res.output.append(buf.data(), room - ol);
            if (r != static_cast<std::size_t>(-1) || err == EINVAL) break;
            if (err != E2BIG || ol == room) {
                res.error = err;
                return res;
            }
        }
        res.consumed += pending.size() - il;
        pending.erase(0, pending.size() - il);
    }
    for (int guard = 0;; ++guard) {
        char *op = buf.data();
        std::size_t ol = room;
        const std::size_t r = iconv(cd, nullptr, nullptr, &op, &ol);
        res.output.append(buf.data(), room - ol);
        if (r != static_cast<std::size_t>(-1) || ol == room) break;
        if (guard == 64) {
            ADD_FAILURE() << "a flush that never ends";
            break;
        }
    }
    if (!pending.empty()) res.error = EINVAL;
    return res;
}

// Text with each kind of character the writing direction meets: ASCII,
// Big5, HKSCS, plane 2, the four composed pairs, the two letters alone, a
// letter before one that may compose itself, and letters at the very end.
std::string mixed_text() {
    return u({'a', 0x4E00, 0x00A7, 0x9F98, 0x20021, 0x00CA, 0x0304, 0x00CA, 0x030C, 0x00EA,
              0x0304, 0x00EA, 0x030C, 'b', 0x00CA, 'c', 0x00EA, 0x00EA, 0x0304, 0x00CA, 0x00CA,
              0x3000, 0x00EA}) +
           revtest::decode(hktest::sample_text()).output;
}

// Characters with no BIG5-HKSCS form and broken UTF-8, with good text
// around them, each with what stops a strict conversion.
struct Bad {
    std::string utf8;
    std::size_t good_bytes;  // before the first that stops it
};
const Bad kBad[] = {
    {u({'a', 'b', 0x1F600, 'c'}), 2},
    {u({0x4E00, 0x1E00, 0x4E00}), 3},
    {u({0x00CA, 0x1F600, 0x00EA}), 2},      // a waiting letter before it
    {u({'x', 0x00EA}) + "\xff" + "z", 3},   // a byte that starts nothing
    {"ok\xc3(" + u({0x4E00}), 2},           // lead byte, no trail byte
    {u({0x00CA}) + "\xed\xa0\x80", 2},     // a surrogate's form
};

TEST(GconvWriting, Utf8ToBig5IsWhatTheModuleWrites) {
    const std::string texts[] = {mixed_text(), u({0x00CA}), u({0x00EA, 0x00EA}), "", "plain"};
    for (const std::string &text : texts) {
        const hktest::Outcome want = encode(text);
        ASSERT_EQ(want.error, 0) << hktest::hex(text);
        const Result got = iconv_all(kBig5, "UTF-8", text);
        EXPECT_EQ(got.error, 0) << hktest::hex(text);
        EXPECT_EQ(got.consumed, text.size());
        EXPECT_EQ(hktest::hex(got.output), hktest::hex(want.output)) << hktest::hex(text);
    }
}

// Sources other than UTF-8 reach the step in the library's internal form.
TEST(GconvWriting, OtherSourcesAreChainedThroughTheInternalForm) {
    const std::string text = mixed_text();
    const std::string want = encode(text).output;
    for (const char *from : {"UTF-16", "UTF-16LE", "UTF-16BE", "UCS-4BE", "UTF-32LE", "WCHAR_T",
                             "UCS-4"}) {
        const std::string src = from_utf8(from, text);
        const Result got = iconv_all(kBig5, from, src);
        EXPECT_EQ(got.error, 0) << from;
        EXPECT_EQ(got.consumed, src.size()) << from;
        EXPECT_EQ(hktest::hex(got.output), hktest::hex(want)) << from;
    }
}

// Big enough for the library to hand the text between the steps in several
// rounds of its intermediate buffer, which cut the pairs anywhere.
TEST(GconvWriting, LargeInputThroughAChain) {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += mixed_text();
    const std::string want = encode(text).output;
    for (const char *from : {"UTF-8", "UTF-16LE"}) {
        const std::string src = from_utf8(from, text);
        const Result got = iconv_all(kBig5, from, src);
        EXPECT_EQ(got.error, 0) << from;
        EXPECT_TRUE(got.output == want) << from;
    }
}

TEST(GconvWriting, Big5ToItselfThroughBothSteps) {
    const std::string in = hktest::sample_text();
    const std::string want = encode(revtest::decode(in).output).output;
    const Result got = iconv_all(kBig5, kBig5, in);
    EXPECT_EQ(got.error, 0);
    EXPECT_EQ(got.consumed, in.size());
    EXPECT_EQ(hktest::hex(got.output), hktest::hex(want));
}

// A stream cut at every byte, with every small output room: a letter that
// waits for its mark across the cut, and output that did not fit, come out
// exactly once and in order.
TEST(GconvWriting, EveryCutAndRoomGivesOneCallsOutput) {
    const std::string text = u({'a', 0x00CA, 0x0304, 0x00EA, 'b', 0x00CA, 0x00CA, 0x030C,
                                0x20021, 0x00EA, 0x00EA});
    const std::string want = encode(text).output;
    for (const char *from : {"UTF-8", "UTF-16LE", "UCS-4LE"}) {
        const std::string src = from_utf8(from, text);
        iconv_t cd = iconv_open(kBig5, from);
        ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1)) << from;
        // Two bytes hold any one character.
        for (std::size_t room : {2, 3, 5, 64}) {
            for (std::size_t cut = 0; cut <= src.size(); ++cut) {
                const Result got = iconv_cut(cd, src, cut, room);
                EXPECT_EQ(got.error, 0) << from << " cut " << cut << " room " << room;
                EXPECT_EQ(hktest::hex(got.output), hktest::hex(want))
                    << from << " cut " << cut << " room " << room;
            }
        }
        iconv_close(cd);
    }
}

// Descriptors on many threads share the step and its pooled module handles:
// a letter waiting in one descriptor between calls, and the other
// behaviour, do not leak into another.
TEST(GconvWriting, DescriptorsOnManyThreadsStayApart) {
    const std::string text = u({'a', 0x00CA, 0x0304, 0x4E00, 0x00EA, 0xFB01, 0x00CA});
    const std::string strict_src = u({'a', 0x00CA, 0x030C, 0x4E00, 0x00EA, 0x0304, 0x00CA});
    const std::string strict_want = encode(strict_src).output;
    const std::string translit_src = from_utf8("UTF-16LE", text);
    const std::string translit_want = encode(text, BEHAV_NONID_TRANSLIT).output;
    std::vector<std::thread> threads;
    std::vector<int> ok(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const bool translit = t % 2 != 0;
            iconv_t cd = translit ? iconv_open("BIG5-HKSCS2008//TRANSLIT", "UTF-16LE")
                                  : iconv_open(kBig5, "UTF-8");
            if (cd == reinterpret_cast<iconv_t>(-1)) return;
            int good = 0;
            for (int i = 0; i < 50; ++i) {
                // Cut right after the first letter, which waits for its mark.
                const Result r = translit ? iconv_cut(cd, translit_src, 4, 64)
                                          : iconv_cut(cd, strict_src, 3, 64);
                good += r.error == 0 && r.output == (translit ? translit_want : strict_want);
            }
            iconv_close(cd);
            ok[static_cast<std::size_t>(t)] = good;
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(ok[static_cast<std::size_t>(t)], 50) << "thread " << t;
}

// A UTF-8 character cut by the end of the input is EINVAL with the input
// left at it; a letter before the cut waits and composes with the rest.
TEST(GconvWriting, CutCharacterIsIncompleteInput) {
    iconv_t cd = iconv_open(kBig5, "UTF-8");
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    std::string in = u({'a', 0x00CA}) + "\xcc";
    char out[16];
    char *ip = in.data(), *op = out;
    std::size_t il = in.size(), ol = sizeof out;
    EXPECT_EQ(iconv(cd, &ip, &il, &op, &ol), static_cast<std::size_t>(-1));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(il, 1u);
    std::string rest = "\xcc\x84";
    ip = rest.data();
    il = rest.size();
    EXPECT_EQ(iconv(cd, &ip, &il, &op, &ol), 0u);
    EXPECT_EQ(iconv(cd, nullptr, nullptr, &op, &ol), 0u);
    EXPECT_EQ(hktest::hex(std::string(out, static_cast<std::size_t>(op - out))), "61 88 62");
    iconv_close(cd);
}

// Strict: EILSEQ in front of the character, everything before it written;
// through a chain the position is in the source's own units.
TEST(GconvWriting, ErrorsStopInFrontOfTheCharacter) {
    for (const Bad &bad : kBad) {
        const hktest::Outcome want = encode(bad.utf8);
        ASSERT_EQ(want.error, EILSEQ) << hktest::hex(bad.utf8);
        const Result got = iconv_all(kBig5, "UTF-8", bad.utf8);
        EXPECT_EQ(got.error, EILSEQ) << hktest::hex(bad.utf8);
        EXPECT_EQ(got.consumed, bad.good_bytes) << hktest::hex(bad.utf8);
        EXPECT_EQ(hktest::hex(got.output), hktest::hex(want.output)) << hktest::hex(bad.utf8);
    }
    // In UTF-16: U+1F600 is the third and fourth unit.
    const Result chained = iconv_all(kBig5, "UTF-16LE", from_utf8("UTF-16LE", u({'a', 0x00CA, 0x1F600, 'c'})));
    EXPECT_EQ(chained.error, EILSEQ);
    EXPECT_EQ(chained.consumed, 4u);
    EXPECT_EQ(hktest::hex(chained.output), "61 88 66");
}

// //IGNORE drops what the module drops, converts all the rest, and still
// fails the call with EILSEQ once the whole buffer is done, as the
// library's own conversions do.
TEST(GconvWriting, IgnoreDropsAndStillReports) {
    for (const Bad &bad : kBad) {
        const hktest::Outcome want = encode(bad.utf8, BEHAV_ILLEGAL_DROP | BEHAV_NONID_DROP);
        ASSERT_EQ(want.error, 0);
        const Result got = iconv_all(std::string(kBig5) + "//IGNORE", "UTF-8", bad.utf8);
        EXPECT_EQ(got.error, EILSEQ) << hktest::hex(bad.utf8);
        EXPECT_EQ(got.consumed, bad.utf8.size()) << hktest::hex(bad.utf8);
        EXPECT_EQ(hktest::hex(got.output), hktest::hex(want.output)) << hktest::hex(bad.utf8);
    }
    const std::string unmapped = u({'a', 0x00CA, 0x1F600, 0x0304, 0x2122, 'z'});
    const std::string want = encode(unmapped, BEHAV_NONID_DROP).output;
    const Result chained = iconv_all(std::string(kBig5) + "//IGNORE", "UTF-16LE", from_utf8("UTF-16LE", unmapped));
    EXPECT_EQ(chained.error, EILSEQ);
    EXPECT_EQ(hktest::hex(chained.output), hktest::hex(want));
    EXPECT_EQ(iconv_all(std::string(kBig5) + "//IGNORE", "UTF-8", mixed_text()).error, 0);
}

// //IGNORE as a strict conversion with the skipping done outside it: at
// each EILSEQ the character in front of which the step stopped, as long as
// its lead byte says, is left out and counted, and the same descriptor goes
// on. (Valid UTF-8 only: broken UTF-8 is the library's own step's to drop.)
std::size_t utf8_character_at(std::string_view rest) {
    const auto lead = static_cast<unsigned char>(rest.front());
    return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// Calls with room bytes of output at a time until all input is taken or a
// condition other than E2BIG stops it, then the flush. An EILSEQ with
// input left is the library's chain: its first step converts a buffer's
// worth, and ours reports what it dropped from that; the caller goes on,
// as the iconv command does.
Result ignore_in_rooms(std::string_view input, std::size_t room) {
    Result res;
    iconv_t cd = iconv_open((std::string(kBig5) + "//IGNORE").c_str(), "UTF-8");
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    if (cd == reinterpret_cast<iconv_t>(-1)) return res;
    char *ip = const_cast<char *>(input.data());
    std::size_t il = input.size();
    std::vector<char> buf(room);
    for (int guard = 0;; ++guard) {
        char *op = buf.data();
        std::size_t ol = room;
        errno = 0;
        const std::size_t r = iconv(cd, &ip, &il, &op, &ol);
        const int err = errno;
        res.output.append(buf.data(), room - ol);
        if (r != static_cast<std::size_t>(-1)) break;
        if (err == EILSEQ && il > 0 && guard < 1 << 20) continue;
        if (err != E2BIG || ol == room || guard == 1 << 20) {
            res.error = err;
            break;
        }
    }
    for (int guard = 0; guard < 64; ++guard) {
        char *op = buf.data();
        std::size_t ol = room;
        const std::size_t r = iconv(cd, nullptr, nullptr, &op, &ol);
        res.output.append(buf.data(), room - ol);
        if (r != static_cast<std::size_t>(-1) || ol == room) break;
    }
    iconv_close(cd);
    res.consumed = input.size() - il;
    return res;
}

// Characters without a form, alone, in runs and among good text, at the
// start, in the middle, at the end, beside letters that wait for a
// composition and marks that would complete one, and many enough to cross
// every buffer inside the step; //IGNORE gives what strict conversion with
// the skips outside gives, with ample room and in rooms of a few bytes.
TEST(GconvWriting, IgnoreIsStrictConversionWithSkips) {
    const std::string text = mixed_text();
    const std::uint32_t unmapped[] = {0x1F600, 0x1E00, 0x2122, 0x0304};
    std::vector<std::pair<std::string, std::string>> cases;
    for (const std::uint32_t cp : unmapped) {
        const std::string bad = u({cp});
        const std::string h = hktest::hex(bad);
        cases.emplace_back("alone " + h, bad);
        cases.emplace_back("start " + h, bad + u({0x4E00, 'a'}));
        cases.emplace_back("middle " + h, u({'a', 0x4E00}) + bad + u({0x20021, 'z'}));
        cases.emplace_back("end " + h, u({'a', 0x00CA, 0x0304}) + bad);
        cases.emplace_back("after a waiting letter " + h, u({0x00CA}) + bad + u({0x0304, 0x00EA}) + bad);
        cases.emplace_back("before a letter at the end " + h, u({'a'}) + bad + u({0x00EA}));
        cases.emplace_back("between waiting letters " + h, u({0x00CA}) + bad + u({0x00CA}));
        cases.emplace_back("between waiting letters after ASCII " + h, u({'a', 0x00CA}) + bad + u({0x00EA}));
        cases.emplace_back("end, cut " + h, u({'a'}) + bad + "\xe4\xb8");
        std::string run;
        for (int i = 0; i < 700; ++i) run += bad;
        cases.emplace_back("run " + h, run);
        cases.emplace_back("run in text " + h, text + run + text);
    }
    std::string sprinkled;
    for (std::size_t i = 0; i < 60; ++i) {
        std::size_t cut = 50 + i * 37 % text.size();
        while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
        sprinkled += text.substr(0, cut);
        sprinkled += u({unmapped[i % std::size(unmapped)]});
    }
    cases.emplace_back("sprinkled", sprinkled);
    std::string many;
    for (int i = 0; i < 1 << 16; ++i) many += u({0x1F600});
    cases.emplace_back("64 Ki characters without a form", many);
    cases.emplace_back("clean", text);

    for (const auto &[name, in] : cases) {
        SCOPED_TRACE(name);
        const Result want = iconv_all(kBig5, "UTF-8", in, utf8_character_at);
        // What the last call says: a drop is reported by the call that
        // made it unless that call ran out of room, and it comes before a
        // cut-off character, which the library's own first step holds.
        const auto end_ok = [&](int error) {
            if (want.skips == 0) return error == want.error;
            return error == EILSEQ || error == want.error;
        };
        if (in.size() <= 100000) {
            const Result got = iconv_all(std::string(kBig5) + "//IGNORE", "UTF-8", in);
            EXPECT_TRUE(got.output == want.output) << hktest::hex(got.output.substr(0, 64));
            EXPECT_EQ(got.consumed, want.consumed);
            EXPECT_EQ(got.error, want.skips > 0 ? EILSEQ : want.error);
            if (want.skips == 0 && want.error == 0) {
                EXPECT_EQ(got.ret, 0u);
            }
            const Result chained = iconv_all(std::string(kBig5) + "//IGNORE", "UTF-16LE",
                                             from_utf8("UTF-16LE", in.substr(0, want.consumed)));
            EXPECT_TRUE(chained.output == want.output);
        }
        for (const std::size_t room : {std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{1000},
                                       std::size_t{1} << 20}) {
            if (in.size() > 100000 && room < 1000) continue;
            const Result small = ignore_in_rooms(in, room);
            EXPECT_TRUE(small.output == want.output) << "room " << room << "\n" << hktest::hex(small.output.substr(0, 64));
            EXPECT_EQ(small.consumed, want.consumed) << "room " << room;
            EXPECT_TRUE(end_ok(small.error)) << "room " << room << ": " << small.error;
        }
    }
}

// //TRANSLIT turns on the module's transliteration: what the module writes
// with it, with the plug-in where the module finds it, or stopping where it
// is absent.
TEST(GconvWriting, TranslitIsTheModulesTransliteration) {
    const std::string texts[] = {
        u({0x2014, 'a', 0xFB01, 0x00BD, 0x2019}),
        u({0x2122, 0x1E00, 0x4E00}),
        u({0x00CA, 0xFB01, 0x00EA, 0x0304}),
    };
    for (const std::string &text : texts) {
        const hktest::Outcome want = encode(text, BEHAV_NONID_TRANSLIT);
        for (const char *from : {"UTF-8", "UTF-16BE"}) {
            const std::string src = from_utf8(from, text);
            const Result got = iconv_all(std::string(kBig5) + "//TRANSLIT", from, src);
            EXPECT_EQ(got.error, want.error) << from << " " << hktest::hex(text);
            EXPECT_EQ(hktest::hex(got.output), hktest::hex(want.output)) << from << " " << hktest::hex(text);
            // iconv() counts them as irreversible conversions.
            if (want.error == 0) {
                EXPECT_EQ(got.ret, want.result) << from << " " << hktest::hex(text);
            }
        }
        // Without it, the strict conversion.
        const hktest::Outcome strict = encode(text);
        EXPECT_EQ(hktest::hex(iconv_all(kBig5, "UTF-8", text).output), hktest::hex(strict.output));
    }
}

// The code points this module writes differently from the library's own
// BIG5-HKSCS, as listed with their reasons.
std::set<std::uint32_t> listed_differences() {
    std::set<std::uint32_t> listed;
    std::ifstream file(HKICONV_SYSTEM_ICONV_DIFFERENCES);
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind("U+", 0) != 0) continue;
        const std::string range = line.substr(0, line.find(' '));
        const auto dots = range.find("..");
        const std::uint32_t lo = static_cast<std::uint32_t>(std::stoul(range.substr(2, dots - 2), nullptr, 16));
        const std::uint32_t hi = dots == std::string::npos
                                     ? lo
                                     : static_cast<std::uint32_t>(std::stoul(range.substr(dots + 4), nullptr, 16));
        for (std::uint32_t c = lo; c <= hi; ++c) listed.insert(c);
    }
    return listed;
}

// Both directions beside the library's own BIG5-HKSCS on the same text: the
// sample read, and the sample's characters with the composed pairs written.
TEST(GconvWriting, BothDirectionsAgreeWithTheSystemBig5Hkscs) {
    const std::set<std::uint32_t> listed = listed_differences();
    ASSERT_FALSE(listed.empty());
    const std::string sample = hktest::sample_text();
    const Result sys_read = iconv_all("UTF-8", "BIG5-HKSCS", sample);
    ASSERT_EQ(sys_read.error, 0);
    EXPECT_EQ(hktest::hex(iconv_all("UTF-8", kBig5, sample).output), hktest::hex(sys_read.output));

    const std::string text = mixed_text();
    for (const char *from : {"UTF-8", "UTF-16LE"}) {
        const std::string src = from_utf8(from, text);
        const Result sys = iconv_all("BIG5-HKSCS", from, src);
        ASSERT_EQ(sys.error, 0) << from;
        EXPECT_EQ(hktest::hex(iconv_all(kBig5, from, src).output), hktest::hex(sys.output)) << from;
    }
    // A listed code point is refused here and written there.
    const std::uint32_t first = *listed.begin();
    const std::string one = u({'a', first});
    EXPECT_EQ(iconv_all(kBig5, "UTF-8", one).error, EILSEQ);
}

}  // namespace
