// The conversion step for the C library's iconv, driven the ways people use
// it: iconv(3) in this process, the system's iconv command and a small C
// program. What the module itself writes for the same input is the measure
// (hktest::convert_with_module loads no adapter); targets other than UTF-8
// are measured by the library's own conversion of the module's UTF-8.
#include <gtest/gtest.h>

#include <iconv.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/gconv_support.h"
#include "support/lead_byte_cases.h"
#include "support/test_support.h"

namespace {

using namespace hktest::gconv;
using hktest::read_file;
using hktest::write_file;
std::string sample() { return hktest::sample_text(); }

// Repeats calls with `room` bytes of output at a time until the input is
// used up or a condition other than E2BIG stops it; then flushes the same
// way. Output owed across an E2BIG must come out exactly once.
Result iconv_in_rooms(iconv_t cd, std::string_view input, std::size_t room) {
    Result res;
    char *ip = const_cast<char *>(input.data());
    std::size_t il = input.size();
    std::vector<char> buf(room);
    for (;;) {
        char *op = buf.data();
        std::size_t ol = room;
        errno = 0;
        const std::size_t r = iconv(cd, &ip, &il, &op, &ol);
        const int err = errno;
        res.output.append(buf.data(), room - ol);
        if (r != static_cast<std::size_t>(-1)) break;
        if (err != E2BIG || ol == room) {
            // A call that made no room-sized progress would repeat forever.
            res.error = err;
            break;
        }
    }
    for (;;) {
        char *op = buf.data();
        std::size_t ol = room;
        const std::size_t r = iconv(cd, nullptr, nullptr, &op, &ol);
        const int err = errno;
        res.output.append(buf.data(), room - ol);
        if (r != static_cast<std::size_t>(-1)) break;
        EXPECT_EQ(err, E2BIG);
        EXPECT_NE(ol, room) << "a flush that writes nothing and fails";
        if (err != E2BIG || ol == room) break;
    }
    res.consumed = input.size() - il;
    return res;
}

struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a shell command with GCONV_PATH already in the environment, the
// input in a file.
Ran run(const std::string &command, std::string_view input) {
    const std::string dir = HKICONV_BINARY_DIR "/tests/adapters";
    const std::string tag = std::to_string(getpid()) + "-" +
                            std::to_string(reinterpret_cast<std::uintptr_t>(&input));
    const std::string in = dir + "/in-" + tag, out = dir + "/out-" + tag, err = dir + "/err-" + tag;
    write_file(in, input);
    const int raw = std::system((command + " <'" + in + "' >'" + out + "' 2>'" + err + "'").c_str());
    Ran r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = read_file(out);
    r.err = read_file(err);
    std::remove(in.c_str());
    std::remove(out.c_str());
    std::remove(err.c_str());
    return r;
}

// The system's iconv command is not built with the sanitizers, so it cannot
// load a step that is.
#ifdef HKICONV_SANITIZED
#define SKIP_IF_SANITIZED() GTEST_SKIP() << "the system iconv command cannot load a sanitized step"
#else
#define SKIP_IF_SANITIZED() (void)0
#endif

// Inputs that stop a strict conversion, with some good text around them.
const std::string kIllegalInputs[] = {
    std::string("A\xff" "B", 3),                     // a byte that starts nothing
    std::string("\xa4\x40\x80\xa4\x40", 5),          // 0x80 after a character
    std::string("xy\x81\x40z", 5),                   // well-formed, no mapping
    std::string("\xa4\x40\xa4\x20tail", 8),          // lead byte before an ASCII byte
    std::string("\xa4\x40\xa4\xa0tail", 8),          // lead byte, bad trail byte
    std::string("\x88\x62\xff\x88\xa3", 5),          // around composed characters
};

TEST(GconvAdapter, SampleThroughIconv3MatchesTheModule) {
    const std::string in = sample();
    const hktest::Outcome want = hktest::convert_with_module(in);
    ASSERT_EQ(want.error, 0);
    const Result got = iconv_all("UTF-8", "BIG5-HKSCS2008", in);
    EXPECT_EQ(got.error, 0);
    EXPECT_EQ(got.ret, 0u);
    EXPECT_EQ(got.consumed, in.size());
    EXPECT_EQ(hktest::hex(got.output), hktest::hex(want.output));
}

TEST(GconvAdapter, AliasesOpenTheSameConversion) {
    const std::string in("\x88\xa3\xa4\x40", 4);
    for (const char *name : {"BIG5-HKSCS2008", "big5hkscs2008", "BIG5-HKSCS:2008", "Big5-HKSCS2008"}) {
        const Result got = iconv_all("UTF-8", name, in);
        EXPECT_EQ(hktest::hex(got.output), "C3 AA CC 84 E4 B8 80") << name;
    }
}

// Chaining: any other target goes through the library's internal form.
TEST(GconvAdapter, OtherTargetsAreChained) {
    const std::string in = sample();
    const std::string utf8 = hktest::convert_with_module(in).output;
    for (const char *to : {"UTF-16LE", "UTF-16", "UCS-4BE", "UTF-32LE", "WCHAR_T"}) {
        const Result got = iconv_all(to, "BIG5-HKSCS2008", in);
        EXPECT_EQ(got.error, 0) << to;
        EXPECT_EQ(got.consumed, in.size()) << to;
        EXPECT_EQ(got.output, from_utf8(to, utf8)) << to;
    }
}

// Large enough that the library passes the text between the steps in several
// rounds through its own intermediate buffer.
TEST(GconvAdapter, LargeInputThroughAChain) {
    // The sample ends at a character boundary and Big5 keeps no state, so
    // the conversion of the repeated sample is the repeated conversion.
    const std::string once = hktest::convert_with_module(sample()).output;
    std::string in, utf8;
    for (int i = 0; i < 3000; ++i) {
        in += sample();
        utf8 += once;
    }
    const Result got = iconv_all("UTF-16LE", "BIG5-HKSCS2008", in);
    EXPECT_EQ(got.error, 0);
    EXPECT_EQ(got.consumed, in.size());
    EXPECT_TRUE(got.output == from_utf8("UTF-16LE", utf8));
}

// Illegal input is reported where the module reports it, with everything
// before it written, directly to UTF-8 and through a chain.
TEST(GconvAdapter, IllegalInputStopsAtTheModulesPosition) {
    for (const std::string &in : kIllegalInputs) {
        const hktest::Outcome want = hktest::convert_with_module(in);
        ASSERT_EQ(want.error, EILSEQ) << hktest::hex(in);
        const Result got = iconv_all("UTF-8", "BIG5-HKSCS2008", in);
        EXPECT_EQ(got.error, EILSEQ) << hktest::hex(in);
        EXPECT_EQ(got.consumed, want.consumed) << hktest::hex(in);
        EXPECT_EQ(hktest::hex(got.output), hktest::hex(want.output)) << hktest::hex(in);

        const Result chained = iconv_all("UTF-16BE", "BIG5-HKSCS2008", in);
        EXPECT_EQ(chained.error, EILSEQ) << hktest::hex(in);
        EXPECT_EQ(chained.consumed, want.consumed) << hktest::hex(in);
        EXPECT_EQ(chained.output, from_utf8("UTF-16BE", want.output)) << hktest::hex(in);
    }
}

// //IGNORE drops what the module drops, converts all the rest, and, as the
// library does with its own conversions, still fails the call with EILSEQ
// once the whole buffer is done.
TEST(GconvAdapter, IgnoreDropsIllegalInput) {
    for (const std::string &in : kIllegalInputs) {
        const hktest::Outcome want = hktest::convert_with_module(in, BEHAV_ILLEGAL_DROP);
        ASSERT_EQ(want.error, 0);
        const Result got = iconv_all("UTF-8//IGNORE", "BIG5-HKSCS2008", in);
        EXPECT_EQ(got.error, EILSEQ) << hktest::hex(in);
        EXPECT_EQ(got.consumed, in.size()) << hktest::hex(in);
        EXPECT_EQ(hktest::hex(got.output), hktest::hex(want.output)) << hktest::hex(in);

        const Result chained = iconv_all("UTF-16LE//IGNORE", "BIG5-HKSCS2008", in);
        EXPECT_EQ(chained.consumed, in.size()) << hktest::hex(in);
        EXPECT_EQ(chained.output, from_utf8("UTF-16LE", want.output)) << hktest::hex(in);
    }
    // Clean input under //IGNORE is a plain success.
    const Result clean = iconv_all("UTF-8//IGNORE", "BIG5-HKSCS2008", sample());
    EXPECT_EQ(clean.error, 0);
}

// //IGNORE as a strict conversion with the skipping done outside it: the
// step strict through iconv(3), and at each EILSEQ the sequence the
// module's stop record names (one byte when it names none, this function's
// answer) left out and counted. The step's //IGNORE must come to exactly
// this, however it gets there.
std::size_t stop_length_at(std::string_view rest) {
    // A sequence is a few bytes long: a short prefix says where it ends.
    const std::string_view head = rest.substr(0, 8);
    void *h = _icv_open_attr(0, nullptr);
    EXPECT_NE(h, ICV_NO_HANDLE);
    char out[64];
    const char *ip = head.data();
    auto il = static_cast<unsigned int>(head.size());
    char *op = out;
    unsigned int ol = sizeof out;
    errno = 0;
    const unsigned int r = _icv_iconv(h, &ip, &il, &op, &ol);
    int stop = 0;
    const bool recorded = r == ICV_ERROR && errno == EILSEQ && ip == head.data() &&
                          _icv_iconvctl(h, CTL_GET_STOP, &stop) == 0;
    _icv_close(h);
    EXPECT_TRUE(recorded) << hktest::hex(head);
    const std::size_t n = static_cast<unsigned int>(stop) & ICV_STOP_LENGTH_MASK;
    return n == 0 || n > rest.size() ? 1 : n;
}

// Bad input of every kind, alone, in runs and among good text, at the
// start, in the middle, at the end and cut there, small and large enough
// to cross every buffer inside the step.
std::vector<std::pair<std::string, std::string>> ignore_cases() {
    const std::string text = sample();
    const std::string kinds[] = {
        std::string("\xff", 1),      std::string("\x80", 1),     std::string("\xa4\x20", 2),
        std::string("\xa4\xa0", 2),  std::string("\x81\x40", 2), std::string("\xa4\x7f", 2),
        std::string("\xa4\xff\x41", 3),
    };
    std::vector<std::pair<std::string, std::string>> cases;
    for (const std::string &bad : kinds) {
        const std::string h = hktest::hex(bad);
        cases.emplace_back("alone " + h, bad);
        cases.emplace_back("start " + h, bad + "\xa4\x40" "ab");
        cases.emplace_back("middle " + h, "\xa4\x40" + bad + "\x88\x62" "z");
        cases.emplace_back("end " + h, "ab\x88\x62" + bad);
        cases.emplace_back("end, cut " + h, "ab" + bad + "\xa4");
        std::string run;
        for (int i = 0; i < 700; ++i) run += bad;
        cases.emplace_back("run " + h, run);
        cases.emplace_back("run in text " + h, text + run + text);
    }
    cases.emplace_back("lead bytes before ASCII", std::string("\xa4" "a\xfe" "b\x81\n\xa4", 7));
    std::string sprinkled;
    for (std::size_t i = 0; i < 40; ++i) {
        sprinkled += text.substr(0, 97 + i * 31 % text.size());
        sprinkled += kinds[i % std::size(kinds)];
    }
    cases.emplace_back("sprinkled", sprinkled);
    cases.emplace_back("all 0xFF, 256 KiB", std::string(std::size_t{1} << 18, '\xff'));
    cases.emplace_back("clean", text);
    return cases;
}

// //IGNORE gives what strict conversion with the skipping outside gives: the
// same output, all input taken but a cut-off character, and EILSEQ at the
// end exactly when something was left out, to UTF-8 directly and through
// the internal form, with ample room and in rooms of a few bytes.
TEST(GconvAdapter, IgnoreIsStrictConversionWithSkips) {
    for (const auto &[name, in] : ignore_cases()) {
        SCOPED_TRACE(name);
        for (const char *to : {"UTF-8", "UTF-16LE"}) {
            SCOPED_TRACE(to);
            const Result want = iconv_all(to, "BIG5-HKSCS2008", in, stop_length_at);
            const int want_error = want.error != 0 ? want.error : want.skips > 0 ? EILSEQ : 0;
            const Result got = iconv_all((std::string(to) + "//IGNORE").c_str(), "BIG5-HKSCS2008", in);
            EXPECT_TRUE(got.output == want.output) << hktest::hex(got.output.substr(0, 64));
            EXPECT_EQ(got.consumed, want.consumed);
            EXPECT_EQ(got.error, want_error);
            if (want_error == 0) {
                EXPECT_EQ(got.ret, 0u);
            }
            if (in.size() > 100000) continue;
            for (const std::size_t room : {std::size_t{4}, std::size_t{5}, std::size_t{7}, std::size_t{1000}}) {
                iconv_t cd = iconv_open((std::string(to) + "//IGNORE").c_str(), "BIG5-HKSCS2008");
                ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
                const Result small = iconv_in_rooms(cd, in, room);
                iconv_close(cd);
                EXPECT_TRUE(small.output == want.output) << "room " << room;
                EXPECT_EQ(small.consumed, want.consumed) << "room " << room;
                // A fault seen in a call that then ran out of room is
                // reported by that call as E2BIG only, as the library's own
                // conversions do, so the last call may say nothing of it.
                if (want.error != 0 || want.skips == 0) {
                    EXPECT_EQ(small.error, want.error) << "room " << room;
                } else {
                    EXPECT_TRUE(small.error == 0 || small.error == EILSEQ) << "room " << room << ": " << small.error;
                }
            }
        }
    }
}

// Input cut inside a character: EINVAL with the input left at the
// character, which the next call completes.
TEST(GconvAdapter, SplitInputResumesAtEveryCut) {
    const std::string in = sample();
    const std::string want = hktest::convert_with_module(in).output;
    for (std::size_t cut = 1; cut < in.size(); ++cut) {
        iconv_t cd = iconv_open("UTF-8", "BIG5-HKSCS2008");
        ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
        std::string out(want.size() + 16, '\0');
        char *op = out.data();
        std::size_t ol = out.size();
        char *ip = const_cast<char *>(in.data());
        std::size_t il = cut;
        errno = 0;
        const std::size_t r = iconv(cd, &ip, &il, &op, &ol);
        const std::size_t first = static_cast<std::size_t>(ip - in.data());
        if (r == static_cast<std::size_t>(-1)) {
            EXPECT_EQ(errno, EINVAL) << "cut " << cut;
            EXPECT_EQ(first + 1, cut) << "cut " << cut;  // only a lead byte is left
        } else {
            EXPECT_EQ(first, cut);
        }
        il = in.size() - first;
        EXPECT_EQ(iconv(cd, &ip, &il, &op, &ol), 0u) << "cut " << cut;
        EXPECT_EQ(iconv(cd, nullptr, nullptr, &op, &ol), 0u);
        out.resize(out.size() - ol);
        EXPECT_EQ(out, want) << "cut " << cut;
        iconv_close(cd);
    }
}

// The output runs full at every place: every byte comes out once, in order,
// including a composed character whose two code points the chained target
// takes one at a time.
TEST(GconvAdapter, OutputFullAtEveryPlace) {
    const std::string in = sample();
    // The same text without the characters beyond the first plane, which
    // take four bytes in UTF-16 and so cannot pass through two bytes of room.
    const std::size_t plane2_line = in.find("HKSCS");
    ASSERT_NE(plane2_line, std::string::npos);
    const std::string bmp_only = in.substr(0, plane2_line) + std::string("\x88\x62\x88\xa5", 4);
    struct Target {
        const char *name;
        std::size_t min_room;
        const std::string *input;
    };
    for (const Target t : {Target{"UTF-8", 4, &in}, Target{"UTF-16LE", 4, &in},
                           Target{"UTF-16LE", 2, &bmp_only}, Target{"UCS-4LE", 4, &in}}) {
        const std::string utf8 = hktest::convert_with_module(*t.input).output;
        const std::string want = std::string(t.name) == "UTF-8" ? utf8 : from_utf8(t.name, utf8);
        for (std::size_t room = t.min_room; room <= 9; ++room) {
            iconv_t cd = iconv_open(t.name, "BIG5-HKSCS2008");
            ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
            const Result got = iconv_in_rooms(cd, *t.input, room);
            iconv_close(cd);
            EXPECT_EQ(got.error, 0) << t.name << " room " << room;
            EXPECT_EQ(got.consumed, t.input->size()) << t.name << " room " << room;
            EXPECT_TRUE(got.output == want) << t.name << " room " << room << "\n"
                                            << hktest::hex(got.output);
        }
    }
}

// Half a composed character taken by the chain: the rest is owed, and comes
// out with the next conversion call or with the flush; a reset gives it up.
TEST(GconvAdapter, HalfAComposedCharacterIsOwedAcrossCalls) {
    const std::string in("\x88\x62", 2);  // U+00CA U+0304
    for (int finish = 0; finish < 3; ++finish) {
        iconv_t cd = iconv_open("UTF-16LE", "BIG5-HKSCS2008");
        ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
        char buf[8];
        char *ip = const_cast<char *>(in.data());
        std::size_t il = in.size();
        char *op = buf;
        std::size_t ol = 2;
        errno = 0;
        EXPECT_EQ(iconv(cd, &ip, &il, &op, &ol), static_cast<std::size_t>(-1));
        EXPECT_EQ(errno, E2BIG);
        EXPECT_EQ(hktest::hex(std::string_view(buf, 2 - ol)), "CA 00");
        op = buf;
        ol = sizeof buf;
        // The character itself was taken; only its output is owed.
        EXPECT_EQ(il, 0u);
        if (finish == 0) {
            // The next conversion call writes what is owed before its own text.
            const std::string more("A", 1);
            ip = const_cast<char *>(more.data());
            il = more.size();
            EXPECT_EQ(iconv(cd, &ip, &il, &op, &ol), 0u);
            EXPECT_EQ(hktest::hex(std::string_view(buf, sizeof buf - ol)), "04 03 41 00");
        } else if (finish == 1) {
            EXPECT_EQ(iconv(cd, nullptr, nullptr, &op, &ol), 0u);
            EXPECT_EQ(hktest::hex(std::string_view(buf, sizeof buf - ol)), "04 03");
        } else {
            EXPECT_EQ(iconv(cd, nullptr, nullptr, nullptr, nullptr), 0u);
            const std::string next("\xa4\x40", 2);
            ip = const_cast<char *>(next.data());
            il = next.size();
            EXPECT_EQ(iconv(cd, &ip, &il, &op, &ol), 0u);
            EXPECT_EQ(hktest::hex(std::string_view(buf, sizeof buf - ol)), "00 4E");
        }
        iconv_close(cd);
    }
}

TEST(GconvAdapter, DescriptorsOnManyThreadsStayApart) {
    const std::string in = sample();
    const std::string want = hktest::convert_with_module(in).output;
    const std::string bad("\xa4\x40\xff", 3);
    std::vector<std::thread> threads;
    std::vector<int> ok(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            int good = 0;
            for (int i = 0; i < 50; ++i) {
                // Illegal input on some descriptors must not leak into others.
                const Result r = (t % 2) ? iconv_all("UTF-8", "BIG5-HKSCS2008", in)
                                         : iconv_all("UTF-8", "BIG5-HKSCS2008", bad);
                good += (t % 2) ? (r.output == want && r.error == 0)
                                : (r.output == "\xe4\xb8\x80" && r.error == EILSEQ);
            }
            ok[static_cast<std::size_t>(t)] = good;
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(ok[static_cast<std::size_t>(t)], 50) << "thread " << t;
}

// The system's iconv command, as the README shows it.
TEST(GconvAdapterCommand, ConvertsTheSample) {
    SKIP_IF_SANITIZED();
    const std::string in = sample();
    const Ran r = run("iconv -f BIG5-HKSCS2008 -t UTF-8", in);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, hktest::convert_with_module(in).output);
    const Ran r16 = run("iconv -f big5hkscs2008 -t UTF-16BE", in);
    EXPECT_EQ(r16.status, 0) << r16.err;
    EXPECT_EQ(r16.out, from_utf8("UTF-16BE", hktest::convert_with_module(in).output));
#ifdef HKICONV_COMMAND
    // And the project's own command says the same.
    const Ran own = run("'" HKICONV_COMMAND "'", in);
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_EQ(own.out, r.out);
#endif
}

TEST(GconvAdapterCommand, ReportsIllegalAndIncompleteInput) {
    SKIP_IF_SANITIZED();
    const Ran bad = run("iconv -f BIG5-HKSCS2008 -t UTF-8", std::string("\xa4\x40" "ab\xff" "c", 6));
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "\xe4\xb8\x80" "ab");
    EXPECT_NE(bad.err.find("position 4"), std::string::npos) << bad.err;

    const Ran cut = run("iconv -f BIG5-HKSCS2008 -t UTF-8", std::string("ab\xa4", 3));
    EXPECT_EQ(cut.status, 1);
    EXPECT_EQ(cut.out, "ab");
    EXPECT_NE(cut.err.find("incomplete"), std::string::npos) << cut.err;

    const Ran skip = run("iconv -c -f BIG5-HKSCS2008 -t UTF-8", std::string("\xa4\x40" "ab\xff" "c", 6));
    EXPECT_EQ(skip.out, "\xe4\xb8\x80" "abc");
}

// The small C program, with its input fed in pieces and its output taken in
// pieces of every size.
TEST(GconvAdapterProgram, PiecesOfEverySize) {
    SKIP_IF_SANITIZED();
    const std::string in = sample();
    const std::string want = hktest::convert_with_module(in).output;
    for (int chunk = 1; chunk <= 5; ++chunk) {
        for (int room : {4, 5, 7, 64}) {
            const Ran r = run(std::string("'" HKICONV_PROBE "' BIG5-HKSCS2008 UTF-8 ") +
                                  std::to_string(chunk) + " " + std::to_string(room),
                              in);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(r.out == want) << "chunk " << chunk << " room " << room;
        }
    }
}

TEST(GconvAdapterProgram, ErrorsAtTheirPositions) {
    SKIP_IF_SANITIZED();
    for (const std::string &in : kIllegalInputs) {
        const hktest::Outcome want = hktest::convert_with_module(in);
        const Ran r = run("'" HKICONV_PROBE "' BIG5-HKSCS2008 UTF-8 1 4", in);
        EXPECT_EQ(r.status, 1) << hktest::hex(in);
        EXPECT_EQ(r.err, "illegal input at " + std::to_string(want.consumed) + "\n") << hktest::hex(in);
        EXPECT_EQ(r.out, want.output) << hktest::hex(in);

        const hktest::Outcome dropped = hktest::convert_with_module(in, BEHAV_ILLEGAL_DROP);
        const Ran ign = run("'" HKICONV_PROBE "' BIG5-HKSCS2008 UTF-8//IGNORE 1 4", in);
        EXPECT_EQ(ign.status, 0) << ign.err;
        EXPECT_EQ(ign.err, "illegal input skipped\n");
        EXPECT_EQ(ign.out, dropped.output) << hktest::hex(in);
    }
    const Ran cut = run("'" HKICONV_PROBE "' BIG5-HKSCS2008 UTF-16LE 2 2", std::string("\xa4\x40\x88", 3));
    EXPECT_EQ(cut.status, 1);
    EXPECT_EQ(cut.err, "incomplete input at 2\n");
    EXPECT_EQ(hktest::hex(cut.out), "00 4E");
}

// The lead-byte table through the step: a strict conversion stops where
// the table says, //IGNORE drops what it says and keeps the ASCII byte
// after a broken lead byte, in one call, through a chain, and fed a byte
// at a time into small output room; the system's iconv command -c too.
TEST(GconvAdapter, LeadByteTable) {
    for (const hktest::lead_byte::Case &c : hktest::lead_byte::cases()) {
        SCOPED_TRACE(c.name);
        const Result strict = iconv_all("UTF-8", "BIG5-HKSCS2008", c.input);
        EXPECT_EQ(hktest::hex(strict.output), hktest::hex(c.stop.output));
        EXPECT_EQ(strict.consumed, c.stop.consumed);
        EXPECT_EQ(strict.error, c.stop.error);

        const Result dropped = iconv_all("UTF-8//IGNORE", "BIG5-HKSCS2008", c.input);
        EXPECT_EQ(hktest::hex(dropped.output), hktest::hex(c.drop.output));
        EXPECT_EQ(dropped.consumed, c.drop.consumed);
        // //IGNORE still says that something was left out.
        EXPECT_EQ(dropped.error, c.stop.error == EILSEQ ? EILSEQ : c.drop.error);

        const Result chained = iconv_all("UTF-16LE//IGNORE", "BIG5-HKSCS2008", c.input);
        EXPECT_EQ(chained.output, from_utf8("UTF-16LE", c.drop.output));
        EXPECT_EQ(chained.consumed, c.drop.consumed);

#ifndef HKICONV_SANITIZED
        // The probe is not built with the sanitizers, so it cannot load a
        // step that is.
        const Ran probe = run("'" HKICONV_PROBE "' BIG5-HKSCS2008 UTF-8//IGNORE 1 4", c.input);
        EXPECT_EQ(hktest::hex(probe.out), hktest::hex(c.drop.output));
#endif
    }
}

// The C library's own BIG5-HKSCS converter, as a second opinion, keeps the
// ASCII byte after a broken lead byte just as the module does. (After a
// byte from 0x80 up the two differ on purpose: it maps some of those bytes
// to characters of their own.)
TEST(GconvAdapter, SystemConverterKeepsTheSameAsciiBytes) {
    iconv_t probe = iconv_open("UTF-8", "BIG5-HKSCS");
    if (probe == reinterpret_cast<iconv_t>(-1)) GTEST_SKIP() << "no BIG5-HKSCS in the C library";
    iconv_close(probe);
    int compared = 0;
    for (const hktest::lead_byte::Case &c : hktest::lead_byte::cases()) {
        bool only_ascii_after_leads = true;
        for (std::size_t i = 0; i + 1 < c.input.size(); ++i) {
            const auto b = static_cast<unsigned char>(c.input[i]);
            const auto next = static_cast<unsigned char>(c.input[i + 1]);
            if (b >= 0x81 && b <= 0xFE) {
                const bool trail = (next >= 0x40 && next <= 0x7E) || (next >= 0xA1 && next <= 0xFE);
                if (!trail && next >= 0x80) only_ascii_after_leads = false;
                ++i;
            }
        }
        if (c.stop.error != EILSEQ || !only_ascii_after_leads) continue;
        const Result theirs = iconv_all("UTF-8//IGNORE", "BIG5-HKSCS", c.input);
        EXPECT_EQ(hktest::hex(theirs.output), hktest::hex(c.drop.output)) << c.name;
        ++compared;
    }
    EXPECT_GE(compared, 8);
}

TEST(GconvAdapterCommand, DropKeepsTheAsciiByteAfterABrokenLeadByte) {
    SKIP_IF_SANITIZED();
    for (const hktest::lead_byte::Case &c : hktest::lead_byte::cases()) {
        if (c.drop.error != 0) continue;
        const Ran r = run("iconv -c -f BIG5-HKSCS2008 -t UTF-8", c.input);
        EXPECT_EQ(hktest::hex(r.out), hktest::hex(c.drop.output)) << c.name;
    }
    const Ran lines = run("iconv -c -f BIG5-HKSCS2008 -t UTF-8", "ab\xa4\ncd\n");
    EXPECT_EQ(lines.out, "ab\ncd\n");
}

}  // namespace
