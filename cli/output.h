// Where the command's output goes: standard output, a descriptor named by
// -o (/dev/stdout, /dev/fd/N, /proc/self/fd/N), a device or FIFO written
// directly, or a regular file replaced (or, for a file with several names,
// updated in place) only once the conversion has succeeded.
#ifndef HKICONV_CLI_OUTPUT_H
#define HKICONV_CLI_OUTPUT_H

#include <sys/stat.h>

#include <cstddef>

namespace hkcli {

// Opens the output: null or "-" is standard output. False, with a message
// printed, when it cannot be opened.
bool open_output(const char *file);

// Writes all len bytes. False, with a message printed once, on an error. A
// reader that went away ends the process with SIGPIPE, as for the standard
// tools, even when SIGPIPE was inherited ignored.
bool write_output(const char *data, std::size_t len);

// True when in (an open input, st its status) is the file that the output
// writes to directly and has something left to read: reading it would read
// back the command's own output.
bool input_is_output(int in, const struct stat &st);

// The output's name for messages (quoted as a file name where it is one).
const char *output_name();

// Ends the output: after success the file is replaced or updated,
// otherwise it stays as it was. False, with a message printed, when ending
// the output itself failed.
bool close_output(bool success);

}  // namespace hkcli

#endif
