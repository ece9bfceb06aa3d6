// The lead-byte table (support/lead_byte_cases.h) through every entry a
// program reaches the reader by: _icv_iconv and the engine's loop, linked in
// and in the built module, whole and in pieces; the one-shot call; the host
// library; and the hkiconv command, whose messages name the bytes of the
// illegal sequence.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/module_access.h"
#include "hkiconv/hkiconv.h"
#include "hkiconv/icv_module.h"
#include "support/lead_byte_cases.h"
#include "support/test_support.h"

// POSIX leaves this declaration to the program. run_command() passes it on, so the command runs in
// the test's own environment.
extern char **environ;

namespace {

using hktest::Outcome;
using hktest::lead_byte::Behaviour;
using hktest::lead_byte::Case;
using hktest::lead_byte::Expect;
using hktest::lead_byte::kBehaviours;
using hktest::lead_byte::kRepl;

// Loaded on the first call and kept until the process exits, so the function pointers that
// entries() and OneShotCall take from it stay valid throughout.
hkengine::LoadedModule &loaded_module() {
    static hkengine::LoadedModule module(HKICONV_MODULE_PATH);
    return module;
}

// Gives the engine's loop the void * signature that Entry and the helpers expect. The handle must
// come from _icv_open_attr, as it does in the row that uses this, because it is cast straight to
// conv_state.
unsigned int engine_iconv(void *h, const char **inbuf, unsigned int *inleft, char **outbuf,
                          unsigned int *outleft) {
    return _generic_iconv(static_cast<conv_state *>(h), inbuf, inleft, outbuf, outleft);
}

// One way to reach the reader. A handle from a row's open_attr goes only to that row's other
// functions, since the linked code and the built module are separate copies.
struct Entry {
    const char *name;
    void *(*open_attr)(int, void *);
    hktest::ConvertFn iconv;
    void (*close)(void *);
    int (*ctl)(void *, int, int *);
};

std::vector<Entry> entries() {
    std::vector<Entry> all = {
        {"linked _icv_iconv", _icv_open_attr, _icv_iconv, _icv_close, _icv_iconvctl},
        {"linked _generic_iconv", _icv_open_attr, engine_iconv, _icv_close, _icv_iconvctl}};
    const hkengine::LoadedModule &m = loaded_module();
    // Without the module the linked rows still run; the check at the end of the test that loops
    // over these entries then reports the load error.
    if (m.ok())
        all.push_back({"module _icv_iconv", m.open_attr, m.iconv, m.close,
                       reinterpret_cast<int (*)(void *, int, int *)>(m.symbol("_icv_iconvctl"))});
    return all;
}

// The record a stopping call leaves for CTL_GET_STOP.
int expected_stop_record(const Case &c) {
    // Kind and length share one int, so an illegal sequence of two bytes is expected as
    // ICV_STOP_ILLEGAL | 2. A call that ends in neither EILSEQ nor EINVAL is expected to leave 0.
    if (c.stop.error == EILSEQ) return ICV_STOP_ILLEGAL | static_cast<int>(c.stop_length);
    if (c.stop.error == EINVAL) return ICV_STOP_INCOMPLETE | static_cast<int>(c.stop_length);
    return 0;
}

void expect_outcome(const Outcome &got, const Expect &want) {
    // Compared as hex so that a failure shows the bytes even where they are not printable.
    EXPECT_EQ(hktest::hex(got.output), hktest::hex(want.output));
    EXPECT_EQ(got.consumed, want.consumed);
    EXPECT_EQ(got.error, want.error);
    EXPECT_EQ(got.result, want.error != 0 ? ICV_ERROR : 0u);
}

// Calls with at most `piece` new input bytes and `room` bytes of output
// each, as a stream host makes them: input cut inside a character is
// offered again with more, a full output is emptied and the call repeated
// (with a byte more room when nothing fitted), and the run ends at the end
// of the input or at any other condition.
Outcome run_in_pieces(const Entry &e, void *h, const std::string &input, std::size_t piece,
                      std::size_t room) {
    Outcome o;
    // pos counts the bytes consumed over all calls, carry those offered last time but refused as
    // an incomplete character, and extra_room the bytes added to the output while nothing fits.
    std::size_t pos = 0, carry = 0, extra_room = 0;
    std::vector<char> out(64);
    // The bound keeps a converter that makes no progress from hanging the test.
    for (int calls = 0; calls < 1000; ++calls) {
        // With piece 1 and input 61 A4 40, the calls offer 61, then A4, which is refused with
        // EINVAL and sets carry to 1, then A4 40 together. Without carry the second byte would
        // never be offered.
        const std::size_t offered = std::min(input.size() - pos, piece + carry);
        const char *in = input.data() + pos;
        unsigned int inleft = static_cast<unsigned int>(offered);
        char *op = out.data();
        unsigned int outleft = static_cast<unsigned int>(std::min(out.size(), room + extra_room));
        const unsigned int given_room = outleft;
        errno = 0;
        o.result = e.iconv(h, &in, &inleft, &op, &outleft);
        o.error = o.result == ICV_ERROR ? errno : 0;
        const std::size_t took = offered - inleft;
        pos += took;
        // Taken on failing calls too, because what was converted before the stop has been written
        // and counts.
        o.output.append(out.data(), given_room - outleft);
        // pos has already moved on, so pos + inleft is the end of what was offered. If input
        // remains beyond it, the cut was made by this loop; at the real end of the input EINVAL is
        // the final outcome and falls through to the break.
        if (o.error == EINVAL && pos + inleft < input.size()) {
            carry = inleft;  // the character's bytes again, and more
            continue;
        }
        // For a three-byte character and room 1 the call is repeated with room 2 and then 3. carry
        // is left alone here, so that the retry offers the same bytes again.
        if (o.error == E2BIG && took == 0 && outleft == given_room) {
            ++extra_room;  // nothing fitted: the same input with more room
            continue;
        }
        carry = 0;
        extra_room = 0;
        // Something was taken or written, so the rest is simply offered again with an emptied
        // output.
        if (o.error == E2BIG) continue;
        if (o.error != 0 || pos == input.size()) break;
    }
    // Output and consumed cover the whole run, while result and error are those of the last call.
    // That makes the outcome comparable with a single whole call.
    o.consumed = pos;
    return o;
}

TEST(LeadByte, EveryEntryEveryBehaviourWholeAndInPieces) {
    for (const Entry &e : entries()) {
        for (const Case &c : hktest::lead_byte::cases()) {
            for (const Behaviour &b : kBehaviours) {
                SCOPED_TRACE(std::string(e.name) + ", " + c.name + ", " + b.name);
                // expect is a pointer to member: each behaviour names the field of Case that holds
                // its expected outcome.
                const Expect &want = c.*b.expect;
                void *h = e.open_attr(b.flags, nullptr);
                ASSERT_NE(h, ICV_NO_HANDLE);
                expect_outcome(hktest::convert_once(e.iconv, h, c.input), want);
                if (b.flags == 0) {
                    // What callers that go on behind a stop learn the length from.
                    ASSERT_NE(e.ctl, nullptr);
                    // A value no expected record has, so a call that succeeds without storing
                    // anything is noticed.
                    int stop = -1;
                    EXPECT_EQ(e.ctl(h, CTL_GET_STOP, &stop), 0);
                    EXPECT_EQ(stop, expected_stop_record(c));
                }
                // The handle is used again for nine more runs, three piece sizes by three rooms;
                // the all-null call returns it to its initial state before each.
                e.iconv(h, nullptr, nullptr, nullptr, nullptr);
                for (std::size_t piece : {1u, 2u, 3u}) {
                    for (std::size_t room : {1u, 3u, 64u}) {
                        SCOPED_TRACE("piece " + std::to_string(piece) + ", room " + std::to_string(room));
                        // The same expectation as for the whole call: how input and output are cut
                        // must not change the bytes, the stopping point or the error.
                        expect_outcome(run_in_pieces(e, h, c.input, piece, room), want);
                        e.iconv(h, nullptr, nullptr, nullptr, nullptr);
                    }
                }
                e.close(h);
            }
        }
    }
    EXPECT_TRUE(loaded_module().ok()) << loaded_module().error();
}

// The one-shot call knows no drop or escape, ends the string at a NUL, and
// takes a lead byte at the very end as illegal; everything else it converts
// as a stream does.
struct OneShot {
    int flags;
    Expect expect;
};

// Chosen by the case's name, so renaming "NUL" or "end of input" in the table would silently move
// that case to the general rule at the end.
std::vector<OneShot> one_shot_expectations(const Case &c) {
    const std::string name = c.name;
    // With substitution alone the string ends at the NUL, after two bytes. BEHAV_NUL_CONTINUE
    // skips the NUL and goes on to the "b", which makes four consumed.
    if (name == "NUL")
        return {{0, c.stop},
                {BEHAV_ILLEGAL_SUBSTITUTE, {"a" + kRepl, 2, 0}},
                {BEHAV_ILLEGAL_SUBSTITUTE | BEHAV_NUL_CONTINUE, {"a" + kRepl + "b", 4, 0}}};
    // Without substitution the lone lead byte stays unconsumed with EINVAL; with it the byte is
    // replaced and consumed, so the count goes from 1 to 2.
    if (name == "end of input")
        return {{0, {"a", 1, EINVAL}}, {BEHAV_ILLEGAL_SUBSTITUTE, {"a" + kRepl, 2, 0}}};
    return {{0, c.stop}, {BEHAV_ILLEGAL_SUBSTITUTE, c.substitute}};
}

using StrFn = unsigned int (*)(const char *, unsigned int *, char *, unsigned int *, int);

TEST(LeadByte, OneShotCall) {
    std::vector<std::pair<const char *, StrFn>> fns = {{"linked", _icv_iconvstr}};
    if (loaded_module().ok())
        fns.emplace_back("module", reinterpret_cast<StrFn>(loaded_module().symbol("_icv_iconvstr")));
    for (const auto &[name, fn] : fns) {
        // A symbol missing from the module would come back as null; stop here before calling
        // through it.
        ASSERT_NE(fn, nullptr) << name;
        for (const Case &c : hktest::lead_byte::cases()) {
            for (const OneShot &s : one_shot_expectations(c)) {
                SCOPED_TRACE(std::string(name) + ", " + c.name + ", flags " + std::to_string(s.flags));
                char out[64];
                unsigned int inleft = static_cast<unsigned int>(c.input.size());
                unsigned int outleft = sizeof out;
                errno = 0;
                Outcome o;
                o.result = fn(c.input.data(), &inleft, out, &outleft, s.flags);
                o.error = o.result == ICV_ERROR ? errno : 0;
                o.output.assign(out, sizeof out - outleft);
                // The call takes the input pointer by value, so the length left is the only sign
                // of how far it got.
                o.consumed = c.input.size() - inleft;
                expect_outcome(o, s.expect);
            }
        }
    }
}

// The host library over the built module: hkiconv() and hkiconv_str().
TEST(LeadByte, HostLibrary) {
    for (const Case &c : hktest::lead_byte::cases()) {
        for (const Behaviour &b : kBehaviours) {
            SCOPED_TRACE(std::string(c.name) + ", " + b.name);
            const Expect &want = c.*b.expect;
            hkiconv_attr attr = HKICONV_ATTR_INIT;
            attr.module_dir = HKICONV_MODULE_DIR;
            attr.flags = b.flags;
            hkiconv_t cd = hkiconv_open_attr("UTF-8", "BIG5-HKSCS2008", &attr);
            ASSERT_NE(cd, HKICONV_INVALID) << hkiconv_last_error();
            // A writable copy, because the plain char * form of hkiconv() cannot point into the
            // const case.
            std::string in = c.input;
            char *ip = in.data();
            std::size_t il = in.size();
            char out[64];
            char *op = out;
            std::size_t ol = sizeof out;
            errno = 0;
            const std::size_t r = hkiconv(cd, &ip, &il, &op, &ol);
            const int error = r == static_cast<std::size_t>(-1) ? errno : 0;
            EXPECT_EQ(hktest::hex(std::string(out, sizeof out - ol)), hktest::hex(want.output));
            EXPECT_EQ(in.size() - il, want.consumed);
            EXPECT_EQ(error, want.error);
            // Neither 0 nor a plausible sequence length, so hkiconv_stop() must store a value even
            // when the conversion did not stop and 0 is expected.
            std::size_t length = 99;
            const int kind = hkiconv_stop(cd, &length);
            EXPECT_EQ(kind, want.error == EILSEQ   ? HKICONV_STOP_ILLEGAL
                            : want.error == EINVAL ? HKICONV_STOP_INCOMPLETE
                                                   : HKICONV_STOP_NONE);
            EXPECT_EQ(length, want.error != 0 ? c.stop_length : 0u);
            hkiconv_close(cd);
        }
        // The same expectations as for the direct one-shot call, with the flags now travelling
        // through the attributes.
        for (const OneShot &s : one_shot_expectations(c)) {
            SCOPED_TRACE(std::string(c.name) + ", one-shot flags " + std::to_string(s.flags));
            hkiconv_attr attr = HKICONV_ATTR_INIT;
            attr.module_dir = HKICONV_MODULE_DIR;
            attr.flags = s.flags;
            char out[64];
            std::size_t il = c.input.size(), ol = sizeof out;
            errno = 0;
            const std::size_t r = hkiconv_str_attr("UTF-8", "BIG5-HKSCS2008", c.input.data(), &il, out,
                                                   &ol, &attr);
            const int error = r == static_cast<std::size_t>(-1) ? errno : 0;
            EXPECT_EQ(hktest::hex(std::string(out, sizeof out - ol)), hktest::hex(s.expect.output));
            EXPECT_EQ(c.input.size() - il, s.expect.consumed);
            EXPECT_EQ(error, s.expect.error);
        }
    }
}

// Escapes written before a lead byte stopped taking the ASCII byte after it
// still give the bytes back, as do the escapes written now.
TEST(LeadByte, EarlierEscapesStillRestore) {
    // The first form has both bytes escaped, the second only the lead byte, with the newline left
    // as it was. Both must come back as A4 0A.
    for (const char *escaped : {"IL--A4IL--0A", "IL--A4\n"}) {
        SCOPED_TRACE(escaped);
        Outcome o = hktest::convert_with_module(escaped, BEHAV_ILLEGAL_UNHEX);
        EXPECT_EQ(hktest::hex(o.output), "A4 0A");
        EXPECT_EQ(o.error, 0);
    }
}

// ---------------------------------------------------------------------------
// The command

struct Ran {
    // Stays -1 when the command could not be started or was ended by a signal, which matches
    // neither exit status the test expects.
    int status = -1;
    std::string out, err;
};

// Runs the command to its end with all three streams on files in a fresh directory. With files in
// place of pipes, neither side can block on a full pipe while the other waits.
Ran run_command(const std::vector<std::string> &options, const std::string &input) {
    // An array and not a pointer to a literal, because mkdtemp() writes the chosen name over the
    // Xs.
    char dir_template[] = "/tmp/hkiconv-lead-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return {};
    }
    const std::string dir = dir_template;
    const std::string in = dir + "/in", out = dir + "/out", err = dir + "/err";
    hktest::write_file(in, input);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args = {HKICONV_CLI_PATH};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char *> argv;
    // These pointers lead into the strings of args, so args must not change from here until the
    // spawn.
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, HKICONV_CLI_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    Ran r;
    if (rc != 0) {
        // posix_spawn() returns its error number, so the message is made from rc and not from
        // errno.
        ADD_FAILURE() << "posix_spawn: " << std::strerror(rc);
    } else {
        int status = 0;
        waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = hktest::read_file(out);
        r.err = hktest::read_file(err);
    }
    // The files go first, since rmdir() removes only an empty directory. One that was never
    // created makes remove() fail without further effect.
    for (const std::string &f : {in, out, err}) std::remove(f.c_str());
    rmdir(dir.c_str());
    return r;
}

// The bytes of the illegal sequence at the stop, as the command's message
// shows them.
std::string shown_bytes(const Case &c) {
    std::string s;
    char buf[8];
    for (std::size_t i = 0; i < c.stop_length; ++i) {
        // The cast keeps a byte above 0x7F from being sign-extended where char is signed. Bytes A4
        // and 0A come out as "0xA4 0x0A", with a space before each but the first.
        std::snprintf(buf, sizeof buf, "%s0x%02X", i ? " " : "",
                      static_cast<unsigned char>(c.input[c.stop.consumed + i]));
        s += buf;
    }
    return s;
}

TEST(LeadByte, Command) {
    // Matched with kBehaviours by index, so both must keep the same order; the tests on i below
    // also count on substitute being 2 and escape 3.
    const std::vector<std::pair<const char *, std::vector<std::string>>> options = {
        {"stop", {}}, {"drop", {"-c"}}, {"substitute", {"--substitute"}}, {"escape", {"--escape-illegal"}}};
    for (const Case &c : hktest::lead_byte::cases()) {
        const bool clean = c.stop.error == 0;
        const bool cut = c.stop.error == EINVAL;
        for (std::size_t i = 0; i < std::size(kBehaviours); ++i) {
            const Behaviour &b = kBehaviours[i];
            SCOPED_TRACE(std::string(c.name) + ", " + b.name);
            // A copy, since the expected output may be extended below. The library leaves a cut
            // lead byte unconverted, while the command writes its replacement or escape.
            Expect want = c.*b.expect;
            // The command handles a character cut by the end of its input
            // itself, as the behaviour says.
            if (cut && i == 2) want.output += kRepl;
            if (cut && i == 3) want.output += "IL--A4";
            const Ran r = run_command(options[i].second, c.input);
            EXPECT_EQ(hktest::hex(r.out), hktest::hex(want.output));
            // Input that was not clean gives status 1 even when dropping, substituting or escaping
            // let the conversion run to the end.
            EXPECT_EQ(r.status, clean ? 0 : 1) << r.err;
            if (clean) {
                EXPECT_EQ(r.err, "");
            } else if (cut) {
                // Offsets count from 0: one good byte comes before the lead byte, so it is byte 1.
                EXPECT_NE(r.err.find("incomplete character at end of input at byte 1: 0xA4"),
                          std::string::npos) << r.err;
            } else {
                const std::string message = "illegal input at byte 1: " + shown_bytes(c);
                // What follows the bytes is checked too, so a message naming more bytes than
                // expected fails. The line ends there when the command stops, and goes on with a
                // parenthesis under the other behaviours.
                EXPECT_NE(r.err.find(message + (i == 0 ? "\n" : " (")), std::string::npos)
                    << r.err << " lacks " << message;
            }
        }
    }
}

}  // namespace
