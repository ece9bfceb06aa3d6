/*
 * Turns a file name into shell-quoted text for messages. One pass over the name picks the lightest
 * quoting that works: none, double quotes or single quotes. Only the last needs a second pass,
 * which builds the result piece by piece. Both passes step through the name with the same UTF-8
 * check, so they agree on which bytes need escaping.
 */
#include "quote.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace hkcli {
namespace {

// The byte count of a printable UTF-8 character at s (n bytes left), or 0
// for a byte that is not one: malformed, overlong, a surrogate, beyond
// U+10FFFF, or a C1 control character.
std::size_t printable_utf8(const unsigned char *s, std::size_t n) {
    unsigned c = s[0];
    if (c < 0x80) return c >= 0x20 && c != 0x7F ? 1 : 0;
    std::size_t len;
    unsigned cp, min;
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07, min = 0x10000;
    else return 0;
    if (n < len) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (s[i] & 0x3F);
    }
    // The minimum catches overlong forms: E0 80 AF decodes to 0x2F, below the 0x800 that three
    // bytes must reach.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    if (cp < 0xA0) return 0; // C1 controls
    return len;
}

// Characters a shell takes as they are anywhere in a word.
bool plain(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("%+,-./@_]", c) != nullptr;
}

enum class need { nothing, double_quotes, single_quotes };

// An unprintable byte settles on single quotes at once, since only that form can carry $'...'
// escapes. Otherwise double quotes are chosen only for an apostrophe with nothing in expands:
// "it's" qualifies, "it's $5" does not.
need what_name_needs(const char *name) {
    const auto *s = reinterpret_cast<const unsigned char *>(name);
    std::size_t n = std::strlen(name);
    if (n == 0) return need::single_quotes;
    bool quote = false, apostrophe = false, expands = false;
    for (std::size_t i = 0; i < n;) {
        std::size_t len = printable_utf8(s + i, n - i);
        if (len == 0) return need::single_quotes;
        char c = name[i];
        if (len == 1 && !plain(c)) {
            if (c == '\'') {
                apostrophe = true;
            } else if (c == ' ' || c == ':') {
                // Quoted, but the same inside double quotes.
            } else if ((c == '#' || c == '~') && i != 0) {
                // Sets expands without quote, so a#b stays bare while a#b'c falls back to single
                // quotes.
                expands = true; // plain in the middle of a word, not in double quotes
                i += len;
                continue;
            } else if ((c == '{' || c == '}') && n != 1) {
                expands = true;
                i += len;
                continue;
            } else {
                expands = true;
            }
            quote = true;
        }
        i += len;
    }
    if (!quote) return need::nothing;
    return apostrophe && !expands ? need::double_quotes : need::single_quotes;
}

void append_escape(std::string &out, unsigned char c) {
    switch (c) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\v': out += "\\v"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    case '\'': out += "\\'"; return;
    default: break;
    }
    // Room for the backslash, three octal digits and the terminator; the largest byte, 0xFF, gives
    // \377.
    char octal[5];
    std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned>(c));
    out += octal;
}

}  // namespace

std::string quote_name(const char *name) {
    switch (what_name_needs(name)) {
    case need::nothing: return name;
    case need::double_quotes: return std::string("\"") + name + "\"";
    case need::single_quotes: break;
    }
    const auto *s = reinterpret_cast<const unsigned char *>(name);
    std::size_t n = std::strlen(name);
    std::string out = "'";
    bool in_dollar = false; // inside $'...' rather than '...'
    for (std::size_t i = 0; i < n;) {
        std::size_t len = printable_utf8(s + i, n - i);
        if (len == 0) {
            // Closes the plain quotes and opens $'...'; a further bad byte joins the same run.
            if (!in_dollar) out += "'$'";
            in_dollar = true;
            append_escape(out, s[i]);
            // Moves one byte only, so that after a broken sequence the next byte is judged afresh:
            // E4 41 gives \344, then A.
            ++i;
            continue;
        }
        // An apostrophe can be escaped inside $'...', so the run stays open.
        if (in_dollar && name[i] == '\'') {
            out += "\\'";
            ++i;
            continue;
        }
        if (in_dollar) {
            out += "''";
            in_dollar = false;
        }
        // Plain single quotes have no escapes: close them, add \', and reopen.
        if (name[i] == '\'') out += "'\\''";
        else out.append(name + i, len);
        i += len;
    }
    out += "'";
    return out;
}

}  // namespace hkcli
