"""python -m hkiconv [-c | --substitute] [-s] [-o OUTPUT] [FILE...]

Converts each FILE (or standard input, also for "-") from BIG5-HKSCS-2008 to
UTF-8 on standard output through the codec, as the hkiconv command does:
the same output, the same messages and the same exit status (0 success,
1 illegal or incomplete input, 2 usage error, unusable file or library).
"""

import argparse
import codecs
import os
import sys
import tempfile

from . import NAME, _library

_PROGRAM = "hkiconv"
_CHUNK = 1 << 20
# As many warnings per file as the command gives before it only counts them.
_MAX_WARNINGS = 5


class _Reporter:
    """An error handler that writes the command's message for each bad
    sequence and then drops or replaces it."""

    def __init__(self, replacement, note, silent):
        self.replacement = replacement
        self.note = note
        self.silent = silent
        self.name = ""
        self.base = 0
        self.bad = False
        self.illegal = 0
        self.unmapped = 0

    def __call__(self, exc):
        self.bad = True
        if getattr(exc, "unmapped", False):
            self.unmapped += 1
        else:
            self.illegal += 1
        if not self.silent and self.illegal + self.unmapped <= _MAX_WARNINGS:
            _complain(self.name, self.base + exc.start, exc,
                      exc.object[exc.start:exc.end], self.note)
        return self.replacement, exc.end

    def summarise(self):
        """The command's one line for a file whose warnings were cut short."""
        if not self.silent and self.illegal + self.unmapped > _MAX_WARNINGS:
            what = []
            if self.illegal:
                what.append("%d illegal sequence%s" % (self.illegal, "" if self.illegal == 1 else "s"))
            if self.unmapped:
                what.append("%d unmapped character%s"
                            % (self.unmapped, "" if self.unmapped == 1 else "s"))
            sys.stderr.write("%s: %s: %s %s\n" % (_PROGRAM, self.name, " and ".join(what), self.note))
        self.illegal = self.unmapped = 0


def _complain(name, at, exc, data, note=""):
    shown = " ".join("0x%02X" % b for b in data)
    done = " (%s)" % note if note else ""
    if getattr(exc, "unmapped", False):
        sys.stderr.write("%s: %s: no mapping for %s at byte %d%s\n"
                         % (_PROGRAM, name, shown, at, done))
        return
    what = ("incomplete character at end of input" if exc.reason.startswith("incomplete")
            else "illegal input")
    sys.stderr.write("%s: %s: %s at byte %d: %s%s\n" % (_PROGRAM, name, what, at, shown, done))


def _convert(stream, name, out, errors, reporter):
    """Converts one input; False when it stopped at illegal input."""
    decoder = codecs.getincrementaldecoder(NAME)(errors)
    base = 0
    while True:
        chunk = stream.read(_CHUNK)
        final = not chunk
        held = decoder.getstate()[0]
        if reporter is not None:
            reporter.name, reporter.base = name, base - len(held)
        try:
            out.write(decoder.decode(chunk, final).encode("utf-8"))
        except UnicodeDecodeError as exc:
            data = held + chunk
            out.write(data[:exc.start].decode(NAME).encode("utf-8"))
            _complain(name, base - len(held) + exc.start, exc, data[exc.start:exc.end])
            return False
        if final:
            return True
        base += len(chunk)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m hkiconv",
                                     description="Convert BIG5-HKSCS-2008 text to UTF-8.")
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("-c", dest="drop", action="store_true",
                      help="leave illegal input out of the output")
    mode.add_argument("--substitute", action="store_true",
                      help="write U+FFFD in place of illegal input")
    parser.add_argument("-s", "--silent", action="store_true",
                        help="no warnings about input left out or replaced")
    parser.add_argument("-o", "--output", metavar="FILE",
                        help="write to FILE, replaced only when every input could be read")
    parser.add_argument("files", nargs="*", metavar="FILE")
    args = parser.parse_args(argv)

    reporter = None
    errors = "strict"
    if args.drop or args.substitute:
        reporter = _Reporter("" if args.drop else "\ufffd",
                             "dropped" if args.drop else "replaced", args.silent)
        errors = "hkiconv-main-%d" % id(reporter)
        codecs.register_error(errors, reporter)

    try:
        _library.library()
    except OSError as exc:
        sys.stderr.write("%s: %s\n" % (_PROGRAM, exc.strerror or exc))
        return 2

    if args.output:
        directory = os.path.dirname(os.path.abspath(args.output))
        fd, temporary = tempfile.mkstemp(prefix=".hkiconv-", dir=directory)
        # The mode a newly created file gets, not mkstemp's private one.
        umask = os.umask(0)
        os.umask(umask)
        os.fchmod(fd, 0o666 & ~umask)
        out = os.fdopen(fd, "wb")
    else:
        temporary = None
        out = sys.stdout.buffer
    status = 0
    stopped = True
    try:
        for name in args.files or ["-"]:
            if name == "-":
                ok = _convert(sys.stdin.buffer, "-", out, errors, reporter)
            else:
                try:
                    stream = open(name, "rb")
                except OSError as exc:
                    # As the command does: the other inputs are still converted.
                    sys.stderr.write("%s: %s: %s\n" % (_PROGRAM, name, exc.strerror))
                    status = 2
                    continue
                with stream:
                    ok = _convert(stream, name, out, errors, reporter)
            if reporter is not None:
                reporter.summarise()
            if not ok:
                status = 1
                break
        else:
            stopped = status != 0
        if reporter is not None and reporter.bad:
            status = max(status, 1)
        out.flush()
    finally:
        if temporary is not None:
            out.close()
            # OUTPUT is replaced when every input was converted to its end,
            # also with illegal input left out or replaced; a conversion
            # that stopped leaves it as it was.
            if not stopped:
                os.replace(temporary, args.output)
            else:
                os.unlink(temporary)
    return status


if __name__ == "__main__":
    sys.exit(main())
