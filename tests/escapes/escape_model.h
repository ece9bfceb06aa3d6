// A model of escape restoration over a string of characters, to say what a
// conversion must give when the input arrives in pieces. Each character is
// a token: its source bytes, the text it converts to when it is no part of
// an escape, and its ASCII value (0 for anything else, which can never be
// part of an escape).
#ifndef HKICONV_TESTS_ESCAPE_MODEL_H
#define HKICONV_TESTS_ESCAPE_MODEL_H

#include <set>
#include <string>
#include <vector>

#include "hkiconv/icv_module.h"

namespace hktest {

struct Token {
    std::string bytes;
    std::string text;
    char ascii = 0;
};

inline int model_hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

struct ModelResult {
    std::string output;
    // A candidate carried from one call into the next failed there, so its
    // characters and the one that ended it were taken as text.
    bool carried_candidate_failed = false;
};

// calls_start: indices of the tokens with which a new conversion call
// begins (0 is implied). The stream ends with a flush.
inline ModelResult restore_model(const std::vector<Token> &toks, const std::set<std::size_t> &calls_start,
                                 int behavior) {
    ModelResult r;
    std::vector<std::size_t> pending;
    auto accept = [&](const std::vector<std::size_t> &cand, const Token &t) {
        if (t.ascii == 0) return false;
        const char first = cand.empty() ? t.ascii : toks[cand[0]].ascii;
        const char *prefix = nullptr;
        if ((behavior & BEHAV_NONID_UNHEX) && first == 'N') prefix = "NI--";
        if ((behavior & BEHAV_ILLEGAL_UNHEX) && first == 'I') prefix = "IL--";
        if (prefix == nullptr) return false;
        return cand.size() < 4 ? t.ascii == prefix[cand.size()] : model_hex(t.ascii) >= 0;
    };
    auto text_of = [&](const std::vector<std::size_t> &cand) {
        std::string s;
        for (std::size_t k : cand) s += toks[k].text;
        return s;
    };
    std::size_t i = 0;
    while (i < toks.size()) {
        auto next = calls_start.upper_bound(i);
        const std::size_t call_end = next == calls_start.end() ? toks.size() : *next;
        std::vector<std::size_t> cand = pending;
        std::size_t j = i;
        for (;;) {
            if (accept(cand, toks[j])) {
                cand.push_back(j++);
                if (cand.size() == 6) {
                    r.output += static_cast<char>(model_hex(toks[cand[4]].ascii) * 16 +
                                                  model_hex(toks[cand[5]].ascii));
                    pending.clear();
                    i = j;
                    break;
                }
                if (j == call_end) {
                    pending = cand;
                    i = j;
                    break;
                }
            } else {
                if (!pending.empty()) {
                    r.output += text_of(pending);
                    pending.clear();
                    r.carried_candidate_failed = true;
                }
                r.output += toks[i].text;
                ++i;
                break;
            }
        }
    }
    r.output += text_of(pending);
    return r;
}

inline std::string source_of(const std::vector<Token> &toks) {
    std::string s;
    for (const Token &t : toks) s += t.bytes;
    return s;
}

}  // namespace hktest

#endif
