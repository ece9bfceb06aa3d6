// Hex escapes across calls: text full of escape candidates ("IL--41",
// "NI--a1", cut and spoiled ones) mixed with illegal input that is itself
// dropped, substituted, escaped or stops the conversion, fed in chunks that
// the fuzzer chooses, with escape restoration on. The converter's output
// is compared with a model of restoration written here from the rules, at
// the level of whole characters:
//
//  - before each character a candidate is matched: a prefix chosen by its
//    first character ("IL--" or "NI--", by the restoration bits on), then
//    two hex digits of either case; six matching characters become one
//    byte;
//  - a candidate that fails is given up and its first character converted
//    as usual; the next character starts a new candidate;
//  - a candidate cut by the end of a call's input waits in the state; the
//    next call goes on matching it. If it then fails, what waited is
//    written as text, and the character that made it fail is converted as
//    usual without starting a candidate of its own;
//  - the flush at the end writes what still waits as text.
//
// Input layout: [flag set] [plan length n] [n plan bytes] [tokens...]. A
// plan byte gives the next input chunk length (low four bits, 1 to 16
// bytes) and the output room of each call (high four bits, through
// kOutSizes). Each token byte picks one character of the alphabet below.
#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace {

using namespace hkfuzz;

struct Token {
    const char *bytes;  // the BIG5-HKSCS bytes
    unsigned len;
    const char *utf8;   // what it converts to, or null: illegal input
};

// ASCII that matters to escapes, characters that can never be part of one
// (a double-byte character, a composed one), and illegal input of both
// kinds: a byte that is never legal and a well-formed pair with no mapping.
constexpr Token kTokens[] = {
    {"I", 1, "I"},          {"L", 1, "L"},          {"-", 1, "-"},
    {"N", 1, "N"},          {"4", 1, "4"},          {"1", 1, "1"},
    {"a", 1, "a"},          {"F", 1, "F"},          {"f", 1, "f"},
    {"0", 1, "0"},          {"G", 1, "G"},          {"x", 1, "x"},
    {"\xA1\x40", 2, "\xE3\x80\x80"},                {"\x88\x62", 2, "\xC3\x8A\xCC\x84"},
    {"\x80", 1, nullptr},   {"\x81\x40", 2, nullptr},
};
constexpr unsigned kTokenCount = sizeof kTokens / sizeof kTokens[0];
// Token bytes at or above this value stand for a whole prefix "IL--" or
// "NI--", so that complete escapes are common.
constexpr unsigned kPrefixTokens = 0xF0;

constexpr int kRestore[] = {BEHAV_ILLEGAL_UNHEX, BEHAV_NONID_UNHEX,
                            BEHAV_ILLEGAL_UNHEX | BEHAV_NONID_UNHEX};
constexpr int kIllegal[] = {0, BEHAV_ILLEGAL_DROP, BEHAV_ILLEGAL_SUBSTITUTE, BEHAV_ILLEGAL_HEX};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

struct Model {
    int flags;
    std::string out;
    std::size_t consumed = 0;  // bytes
    int error = 0;

    // The usual conversion of one character; false when it stops the
    // conversion.
    bool convert(const Token &t) {
        if (t.utf8 != nullptr) {
            out += t.utf8;
            return true;
        }
        if (flags & BEHAV_ILLEGAL_DROP) return true;
        if (flags & BEHAV_ILLEGAL_SUBSTITUTE) {
            out += "\xEF\xBF\xBD";
            return true;
        }
        if (flags & BEHAV_ILLEGAL_HEX) {
            static const char kDigits[] = "0123456789ABCDEF";
            for (unsigned i = 0; i < t.len; ++i) {
                const auto b = static_cast<unsigned char>(t.bytes[i]);
                out += "IL--";
                out += kDigits[b >> 4];
                out += kDigits[b & 0xF];
            }
            return true;
        }
        error = EILSEQ;
        return false;
    }

    // The prefix a candidate starting with c would need, or null.
    const char *prefix_for(char c) const {
        if ((flags & BEHAV_ILLEGAL_UNHEX) && c == 'I') return "IL--";
        if ((flags & BEHAV_NONID_UNHEX) && c == 'N') return "NI--";
        return nullptr;
    }

    // Runs the tokens, with a call ending after each token index in cuts
    // (ascending), then the flush.
    void run(const std::vector<const Token *> &tokens, const std::vector<std::size_t> &cuts) {
        std::string waiting;  // characters of a candidate cut by a call's end
        std::size_t cut = 0;
        std::size_t i = 0;
        while (i < tokens.size()) {
            const std::size_t call_end = cut < cuts.size() ? cuts[cut] : tokens.size();
            while (i < call_end) {
                std::string cand = waiting;
                const bool carried = !waiting.empty();
                std::size_t j = i;
                bool matched = true;
                while (j < call_end && cand.size() < 6) {
                    const Token &t = *tokens[j];
                    const char c = t.len == 1 && t.utf8 != nullptr ? t.bytes[0] : '\0';
                    const char *prefix = prefix_for(cand.empty() ? c : cand[0]);
                    const bool fits = c != '\0' && prefix != nullptr &&
                                      (cand.size() < 4 ? c == prefix[cand.size()] : hex_value(c) >= 0);
                    if (!fits) {
                        matched = false;
                        break;
                    }
                    cand += c;
                    ++j;
                }
                if (matched && cand.size() == 6) {
                    out += static_cast<char>(hex_value(cand[4]) * 16 + hex_value(cand[5]));
                    waiting.clear();
                    for (; i < j; ++i) consumed += tokens[i]->len;
                    continue;
                }
                if (matched) {  // the call's input ended inside the candidate
                    waiting = cand;
                    for (; i < j; ++i) consumed += tokens[i]->len;
                    continue;
                }
                if (carried) out += waiting;
                waiting.clear();
                if (!convert(*tokens[i])) return;
                consumed += tokens[i]->len;
                ++i;
            }
            ++cut;
        }
        out += waiting;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Bytes bytes(data, size);
    const std::uint8_t selector = bytes.take();
    const int flags = kRestore[selector % 3] | kIllegal[(selector / 3) % 4];
    const std::string_view plan = bytes.take_span(bytes.take() % 16);

    std::vector<const Token *> tokens;
    std::string text;
    for (const char raw : bytes.rest()) {
        const auto b = static_cast<unsigned char>(raw);
        if (b >= kPrefixTokens) {
            for (const char c : std::string_view(b & 1 ? "NI--" : "IL--"))
                for (const Token &t : kTokens)
                    if (t.len == 1 && t.bytes[0] == c) tokens.push_back(&t);
        } else {
            tokens.push_back(&kTokens[b % kTokenCount]);
        }
    }
    std::vector<std::size_t> token_end;  // byte offset after each token
    for (const Token *t : tokens) {
        text.append(t->bytes, t->len);
        token_end.push_back(text.size());
    }

    const bool verbose = std::getenv("HKICONV_FUZZ_VERBOSE") != nullptr;

    // The converter, in chunks; each call given the room the plan says.
    void *h = _icv_open_attr(flags, nullptr);
    FUZZ_CHECK(h != ICV_NO_HANDLE);
    std::string out;
    std::size_t consumed = 0, window = 0, step = 0;
    int error = 0;
    unsigned stalled = 0;
    bool need_more = false;
    std::vector<std::size_t> cuts;  // token counts at which a call's input ended
    OutBuf buf;
    for (std::size_t calls = 0;; ++calls) {
        FUZZ_CHECK(calls < text.size() * 8 + 64);
        const auto p = plan.empty() ? std::uint8_t{0xFF}
                                    : static_cast<std::uint8_t>(plan[step++ % plan.size()]);
        const std::size_t from = need_more ? window : consumed;
        window = std::max(window, std::min(text.size(), from + (p & 0x0Fu) + 1));
        need_more = false;
        const std::size_t room = stalled >= 2 ? 64 : kOutSizes[p >> 4];
        buf.reset(room);
        const char *in = text.data() + consumed;
        unsigned int inleft = static_cast<unsigned int>(window - consumed);
        const unsigned int offered = inleft;
        char *op = buf.data();
        unsigned int outleft = static_cast<unsigned int>(room);
        errno = 0;
        const unsigned int result = _icv_iconv(h, &in, &inleft, &op, &outleft);
        const int err = result == ICV_ERROR ? errno : 0;
        FUZZ_CHECK(buf.tail_intact());
        if (verbose)
            std::fprintf(stderr, "call at %zu offered %u room %zu: took %u wrote [%.*s] errno %d\n",
                         consumed, offered, room, offered - inleft,
                         static_cast<int>(room - outleft), buf.data(), err);
        out.append(buf.first(room - outleft));
        consumed += offered - inleft;
        if (err == 0) {
            FUZZ_CHECK(inleft == 0);
            stalled = 0;
            if (consumed == text.size()) break;
            const auto at = std::lower_bound(token_end.begin(), token_end.end(), consumed);
            FUZZ_CHECK(at != token_end.end() && *at == consumed);
            cuts.push_back(static_cast<std::size_t>(at - token_end.begin()) + 1);
            continue;
        }
        if (err == E2BIG) {
            stalled = (offered == inleft && outleft == room) ? stalled + 1 : 0;
            continue;
        }
        if (err == EINVAL && window < text.size()) {
            need_more = true;
            stalled = 0;
            continue;
        }
        error = err;
        break;
    }
    for (unsigned tries = 0;; ++tries) {
        FUZZ_CHECK(tries < 8);
        const auto p = plan.empty() ? std::uint8_t{0xFF}
                                    : static_cast<std::uint8_t>(plan[step++ % plan.size()]);
        const std::size_t room = tries >= 2 ? 64 : kOutSizes[p >> 4];
        buf.reset(room);
        char *op = buf.data();
        unsigned int outleft = static_cast<unsigned int>(room);
        const unsigned int result = _icv_iconv(h, nullptr, nullptr, &op, &outleft);
        FUZZ_CHECK(buf.tail_intact());
        out.append(buf.first(room - outleft));
        if (result == 0) break;
        FUZZ_CHECK(errno == E2BIG && outleft == room);
    }
    _icv_close(h);

    Model model{flags, {}, 0, 0};
    model.run(tokens, cuts);
    if (verbose) {
        std::fprintf(stderr, "flags %#x cuts", static_cast<unsigned>(flags));
        for (std::size_t c : cuts) std::fprintf(stderr, " %zu", c);
        std::fprintf(stderr, "\ntext  [%s]\ngot   [%s] %zu %d\nmodel [%s] %zu %d\n", text.c_str(),
                     out.c_str(), consumed, error, model.out.c_str(), model.consumed, model.error);
    }
    FUZZ_CHECK(out == model.out);
    FUZZ_CHECK(consumed == model.consumed);
    FUZZ_CHECK(error == model.error);
    return 0;
}
