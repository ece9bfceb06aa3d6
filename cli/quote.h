// File names in messages, quoted the way the shell would need them, so that
// a name holding a newline, a control character or bytes that are not UTF-8
// can neither break a message into lines nor send codes to a terminal, and
// can be pasted back into a shell.
#ifndef HKICONV_CLI_QUOTE_H
#define HKICONV_CLI_QUOTE_H

#include <string>

namespace hkcli {

// The name as it is when the shell takes it unquoted (letters, digits,
// "%+,-./@_" and the like, printable UTF-8); otherwise in single quotes
// ("a b" -> 'a b'), in double quotes when the name holds a single quote and
// nothing else the shell would expand ("it's" -> "it's"), with '\'' for a
// single quote among such characters, and with $'...' around a run of
// unprintable bytes ("a\nb" -> 'a'$'\n''b', byte 0xFF -> ''$'\377').
std::string quote_name(const char *name);

}  // namespace hkcli

#endif
