"""The BIG5-HKSCS-2008 codec, decoding through the hkiconv conversion module.

Importing the package registers the codec "big5-hkscs-2008" (also found as
"big5hkscs2008" and "big5-hkscs:2008"):

    import hkiconv
    text = data.decode("big5-hkscs-2008")
    with open(path, encoding="big5-hkscs-2008") as f: ...

Every character comes out of the module loaded by libhkiconv (found through
the environment variable HKICONV_LIBRARY, else beside this package as
installed, else through the dynamic loader). Only decoding is provided: the
module converts to UTF-8 and not back, so encoding raises
UnicodeEncodeError.
"""

import codecs
import errno

from . import _library

NAME = "big5-hkscs-2008"
ALIASES = ("big5hkscs2008", "big5-hkscs:2008")

__all__ = ["NAME", "ALIASES", "decode", "IncrementalDecoder", "StreamReader",
           "search", "register"]

_ENCODE_REASON = ("encoding to BIG5-HKSCS-2008 is not provided: the converter "
                  "only decodes it to Unicode")


def _decode(data, errors, final):
    """Returns (text, bytes consumed). Without final, a character cut off at
    the end is left unconsumed."""
    data = bytes(data)
    buffer = _library.input_buffer(data)
    end = len(data)
    pos = 0
    parts = []
    handler = None
    with _library.Conversion() as conv:
        while pos < end:
            out, used, err, length, unmapped = conv.convert(buffer, pos, end)
            parts.append(out.decode("utf-8"))
            pos += used
            if err == 0:
                break
            if err == errno.EINVAL and not final:
                break
            if err == errno.EILSEQ:
                bad_end = pos + length
                reason = "illegal multibyte sequence"
            elif err == errno.EINVAL:
                bad_end = end
                reason = "incomplete multibyte sequence"
            else:
                raise OSError(err, "BIG5-HKSCS-2008 conversion failed")
            exc = UnicodeDecodeError(NAME, data, pos, bad_end, reason)
            # The reason stays the one the built-in codecs give for both kinds;
            # this tells a well-formed code without a character from bad bytes.
            exc.unmapped = unmapped
            if errors == "strict":
                raise exc
            if handler is None:
                handler = codecs.lookup_error(errors)
            replacement, resume = handler(exc)
            parts.append(replacement)
            if resume < 0:
                resume += end
            if not 0 <= resume <= end:
                raise IndexError("position %d from the %r error handler is out of range"
                                 % (resume, errors))
            pos = resume
    return "".join(parts), pos


def decode(data, errors="strict", final=True):
    """Decodes BIG5-HKSCS-2008 bytes; returns (text, bytes consumed)."""
    return _decode(data, errors, final)


def _encode(text, errors="strict"):
    raise UnicodeEncodeError(NAME, str(text), 0, len(text), _ENCODE_REASON)


class IncrementalDecoder(codecs.BufferedIncrementalDecoder):
    """Keeps a character cut off at the end of one chunk for the next."""

    def _buffer_decode(self, data, errors, final):
        return _decode(data, errors, final)


class IncrementalEncoder(codecs.IncrementalEncoder):
    def encode(self, text, final=False):
        raise UnicodeEncodeError(NAME, str(text), 0, len(text), _ENCODE_REASON)


class _EndWatch:
    """The reader's stream, noting whether a read found its end."""

    def __init__(self, stream):
        self.stream = stream
        self.ended = False

    def read(self, *args):
        data = self.stream.read(*args)
        # A read of no bytes at all says nothing about the end.
        if not data and (not args or args[0] != 0):
            self.ended = True
        return data

    def __getattr__(self, name):
        return getattr(self.stream, name)


class StreamReader(codecs.StreamReader):
    """Decodes as the stream is read; a character cut off by the end of the
    stream is illegal input there, reported or handled as the errors say."""

    def decode(self, data, errors="strict"):
        return _decode(data, errors, False)

    def read(self, size=-1, chars=-1, firstline=False):
        watch = _EndWatch(self.stream)
        self.stream = watch
        try:
            text = super().read(size, chars, firstline)
        finally:
            self.stream = watch.stream
        if watch.ended and self.bytebuffer:
            rest, _ = _decode(self.bytebuffer, self.errors, True)
            self.bytebuffer = b""
            # What the error handler gave goes after anything still
            # buffered, and the call returns no more than it was asked for.
            if self.charbuffer or (chars >= 0 and len(text) >= chars):
                self.charbuffer += rest
            else:
                take = rest if chars < 0 else rest[:chars - len(text)]
                text += take
                self.charbuffer = rest[len(take):]
        return text


class StreamWriter(codecs.StreamWriter):
    def encode(self, text, errors="strict"):
        return _encode(text, errors)


def _normal(name):
    return "".join(c for c in name.lower() if c.isalnum())


_NAMES = {_normal(n) for n in (NAME,) + ALIASES}

_INFO = codecs.CodecInfo(
    name=NAME,
    encode=_encode,
    decode=lambda data, errors="strict": _decode(data, errors, True),
    incrementalencoder=IncrementalEncoder,
    incrementaldecoder=IncrementalDecoder,
    streamreader=StreamReader,
    streamwriter=StreamWriter,
)


def search(name):
    """The codec search function: answers for our names only."""
    return _INFO if _normal(name) in _NAMES else None


_registered = False


def register():
    """Registers the codec; importing the package already did."""
    global _registered
    if not _registered:
        codecs.register(search)
        _registered = True


register()
