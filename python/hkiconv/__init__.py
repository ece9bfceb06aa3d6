"""The BIG5-HKSCS-2008 codec, converting through the hkiconv conversion modules.

Importing the package registers the codec "big5-hkscs-2008" (also found as
"big5hkscs2008" and "big5-hkscs:2008"), both ways:

    import hkiconv
    text = data.decode("big5-hkscs-2008")
    data = text.encode("big5-hkscs-2008", "xmlcharrefreplace")
    with open(path, "w", encoding="big5-hkscs-2008") as f: ...

Every character comes out of the modules loaded by libhkiconv (found through
the environment variable HKICONV_LIBRARY, else beside this package as
installed, else through the dynamic loader): BIG5-HKSCS2008 to UTF-8 for
decoding, UTF-8 to BIG5-HKSCS2008 for encoding.

The calls go through the package's compiled part (hkiconv._codec) where it
was built and installed, else through ctypes; both give the same results.
Setting the environment variable HKICONV_PYTHON_CTYPES to 1 makes the
package use ctypes alone.

Encoding composes U+00CA and U+00EA with a following U+0304 or U+030C into
the one code BIG5-HKSCS has for the pair. The incremental encoder and the
stream writer therefore hold back a U+00CA or U+00EA that ends one call
until the next shows what follows it; the final call (or the writer's reset
and close) writes it. The text layer of open() never makes a final call, so
text written that way should not end with a lone U+00CA or U+00EA (the
interpreter's own big5hkscs codec drops it there too).
"""

import codecs
import errno
import os

from . import _library

# The environment variable that keeps the compiled part out of use.
CTYPES_ENV = "HKICONV_PYTHON_CTYPES"
if os.environ.get(CTYPES_ENV, "") not in ("", "0"):
    _codec = None
else:
    try:
        from . import _codec
    except ImportError:
        _codec = None

NAME = "big5-hkscs-2008"
ALIASES = ("big5hkscs2008", "big5-hkscs:2008")

__all__ = ["NAME", "ALIASES", "decode", "encode", "IncrementalDecoder",
           "IncrementalEncoder", "StreamReader", "StreamWriter", "search", "register"]

# The reason the interpreter's own multibyte codecs give, for both kinds of
# error; the exception's "unmapped" attribute tells the kinds apart.
_REASON = "illegal multibyte sequence"

# Handlers whose whole answer the module gives itself, in one call however
# many errors the input has; other errors still reach the handler.
_DECODE_FLAGS = {
    "ignore": _library.ILLEGAL_DROP | _library.NONID_DROP,
    "replace": _library.ILLEGAL_SUBSTITUTE,
}
_ENCODE_FLAGS = {
    "ignore": _library.ILLEGAL_DROP | _library.NONID_DROP,
}

# Bytes decoded per module call.
_SLICE = 1 << 20
# From this size up, a decoded text is built in place (see _decode_in_place).
_BUILT_IN_PLACE = 32 << 20
# The characters the encoder composes with a following combining mark.
_STARTERS = frozenset("\u00ca\u00ea")
# Characters encoded per module call: bounds the UTF-8 copy of a large text.
_CHUNK = 1 << 15


def _walk(source, errors, final, emit, answer):
    """Converts source, giving each piece of UTF-8 output to emit(piece) and
    each error to answer(exc, handler), which returns the handler's
    (replacement, resume) after giving the replacement its place. Returns
    the bytes consumed. Without final, a character cut off at the end is
    left unconsumed."""
    end = source.size
    pos = 0
    handler = None
    conv = _library.take(_DECODE_FLAGS.get(errors, 0))
    busy = False
    try:
        while pos < end:
            # A slice at a time, so that no more than a slice's UTF-8 exists
            # at once beside the text. (Four bytes at least: room for any
            # character cut by its end.)
            stop = min(pos + max(_SLICE, 4), end)
            busy = True
            pieces, used, err, length, unmapped = conv.convert(source.address + pos, stop - pos)
            busy = False
            # Each piece ends with a whole character.
            for piece in pieces:
                emit(piece)
            pos += used
            if err == 0:
                continue
            if err == errno.EINVAL and (stop < end or not final):
                if stop < end:
                    continue  # the character goes on in the next slice
                break
            if err == errno.EILSEQ:
                bad_end = pos + length
                reason = _REASON
            elif err == errno.EINVAL:
                bad_end = end
                reason = "incomplete multibyte sequence"
            else:
                raise OSError(err, "BIG5-HKSCS-2008 conversion failed")
            exc = UnicodeDecodeError(NAME, source.as_bytes(), pos, bad_end, reason)
            # This tells a well-formed code without a character from bad
            # bytes.
            exc.unmapped = unmapped
            if errors == "strict":
                raise exc
            if handler is None:
                handler = codecs.lookup_error(errors)
            _, resume = answer(exc, handler)
            if resume < 0:
                resume += end
            if not 0 <= resume <= end:
                raise IndexError("position %d from the %r error handler is out of range"
                                 % (resume, errors))
            pos = resume
    finally:
        _release(conv, busy)
    return pos


def _decode(data, errors, final):
    """Returns (text, bytes consumed)."""
    source = _library.InputBuffer(data)
    try:
        if source.size >= _BUILT_IN_PLACE and _library.text_builder_available():
            return _decode_in_place(source, errors, final)
        parts = []

        def emit(piece):
            parts.append(piece.decode("utf-8"))

        def answer(exc, handler):
            replacement, resume = handler(exc)
            parts.append(replacement)
            return replacement, resume
        pos = _walk(source, errors, final, emit, answer)
        return "".join(parts), pos
    finally:
        source.release()


def _decode_in_place(source, errors, final):
    """Decodes a large input twice: once to learn the length and the widest
    character of the text, once to write it into a text made of that size.
    The text is then the only copy beside the input; parts joined at the end
    would be a second. Error handlers are asked once: the second pass uses
    their answers again."""
    measure = _library.TextMeasure()
    answers = []

    def answer_first(exc, handler):
        replacement, resume = handler(exc)
        if not isinstance(replacement, str):
            raise TypeError("decoding error handler must return (str, int) tuple")
        answers.append((exc.start, replacement, resume))
        measure.add_text(replacement)
        return replacement, resume
    pos = _walk(source, errors, final, measure.add_utf8, answer_first)
    builder = _library.TextBuilder(measure)
    replay = iter(answers)

    def answer_again(exc, handler):
        start, replacement, resume = next(replay, (None, None, None))
        if start != exc.start:
            raise RuntimeError("the input changed while it was decoded")
        builder.add_text(replacement)
        return replacement, resume
    try:
        again = _walk(source, errors, final,
                      lambda piece: builder.add_text(piece.decode("utf-8")), answer_again)
        if again != pos:
            raise RuntimeError("the input changed while it was decoded")
        return builder.finish(), pos
    finally:
        builder.discard()


def _release(conv, busy):
    """Keeps the conversion for the thread's next call, unless a call of it
    was cut short and left it in a state of its own."""
    if busy:
        conv.close()
    else:
        _library.give(conv)


def decode(data, errors="strict", final=True):
    """Decodes BIG5-HKSCS-2008 bytes; returns (text, bytes consumed)."""
    return _decode_any(data, errors, final)


def _handler_answer(result):
    if (not isinstance(result, tuple) or len(result) != 2
            or not isinstance(result[0], (str, bytes)) or not isinstance(result[1], int)):
        raise TypeError("encoding error handler must return (str, int) tuple")
    return result


class _Encoding:
    """One encode call: the conversion of the text and, opened when first
    needed, a second one for the replacements error handlers give, which
    are converted by themselves (nothing composes across their ends)."""

    def __init__(self, errors, out, watch=False):
        self.errors = errors
        self.out = out
        self.handler = None
        self.replacements = None
        # With watch, the characters found without a code, until there are
        # enough errors to answer them all ahead (see _encode_text).
        self.found = set() if watch else None
        self.errors_seen = 0
        self.conv = _library.take(_ENCODE_FLAGS.get(errors, 0), _library.BIG5, _library.UTF8)
        self.busy = False

    def close(self):
        _release(self.conv, self.busy)
        if self.replacements is not None:
            self.replacements.close()

    def _watch(self, c):
        if c not in _MARKS:
            self.found.add(c)
        self.errors_seen += 1
        if self.errors_seen >= _ANSWER_AHEAD_AFTER:
            raise _AnswerAhead

    def replacement(self, text):
        if isinstance(text, bytes):
            self.out.append(text)
        elif text.isascii():
            # ASCII is the same bytes in BIG5-HKSCS.
            self.out.append(text.encode("ascii"))
        else:
            if self.replacements is None:
                self.replacements = _Encoding("strict", self.out)
            # An unencodable replacement raises its own error, on itself, as
            # the interpreter's own codecs do.
            self.replacements.run(text, 0, len(text))

    def run(self, text, pos, limit):
        """Converts text from pos up to limit, every character of it ended
        (flushed). Returns where it ended: limit, or further when an error
        handler resumed beyond it."""
        size = len(text)
        while pos < limit:
            stop = min(pos + _CHUNK, limit)
            # A chunk does not end between two characters that may compose.
            while stop < limit and text[stop - 1] in _STARTERS:
                stop += 1
            chunk = text[pos:stop]
            ascii = chunk.isascii()
            raw = chunk.encode("utf-8", "surrogatepass")
            source = _library.InputBuffer(raw)
            at_byte = at_char = 0
            resume = stop
            while at_char < len(chunk):
                self.busy = True
                pieces, used, err, _, unmapped = self.conv.convert(
                    source.address + at_byte, len(raw) - at_byte, flush=True)
                self.busy = False
                self.out.extend(pieces)
                if err == 0:
                    break
                if err != errno.EILSEQ:
                    raise OSError(err, "BIG5-HKSCS-2008 conversion failed")
                bad_byte = at_byte + used
                # The module stops in front of a whole character: counting the
                # characters of what it took costs what it took.
                if ascii:
                    at_char += used
                else:
                    at_char += len(raw[at_byte:bad_byte].decode("utf-8", "surrogatepass"))
                bad = pos + at_char
                # One character at a time, as the interpreter's own codecs
                # report unencodable characters (lone surrogates included).
                exc = UnicodeEncodeError(NAME, text, bad, bad + 1, _REASON)
                exc.unmapped = unmapped
                if self.found is not None:
                    self._watch(text[bad])
                if self.errors == "strict":
                    raise exc
                if self.handler is None:
                    self.handler = codecs.lookup_error(self.errors)
                replacement, resume = _handler_answer(self.handler(exc))
                self.replacement(replacement)
                if resume < 0:
                    resume += size
                if not 0 <= resume <= size:
                    raise IndexError("position %d from error handler out of bounds" % resume)
                if not bad <= resume <= stop:
                    break  # outside this chunk: the next one starts there
                skipped = text[bad:resume]
                at_byte = bad_byte + (len(skipped) if ascii else
                                      len(skipped.encode("utf-8", "surrogatepass")))
                at_char = resume - pos
                resume = stop
            source.release()
            pos = resume
        return pos


# The handlers whose answer depends on the character alone and is always
# ASCII (written as itself, composing with nothing), resuming right after
# it. After this many errors in one call, the characters found so far are
# answered ahead, all at once in the text, and the call starts over on that
# text: a text with many errors then costs two passes, not a module call for
# each. The marks that compose with a starter have a code after one, so they
# are never answered ahead.
_BY_CHARACTER = frozenset(("replace", "xmlcharrefreplace", "backslashreplace", "namereplace"))
_ANSWER_AHEAD_AFTER = 32
_MARKS = frozenset("\u0304\u030c")


class _AnswerAhead(Exception):
    pass


def _answered_ahead(text, errors, found):
    """text with each found character replaced by the handler's answer for
    it; None when an answer is not ASCII."""
    handler = codecs.lookup_error(errors)
    table = {}
    for c in found:
        replacement, _ = handler(UnicodeEncodeError(NAME, c, 0, 1, _REASON))
        if not isinstance(replacement, str) or not replacement.isascii():
            return None
        table[ord(c)] = replacement
    return text.translate(table)


def _encode_text(text, errors, final):
    """Returns (bytes, characters consumed). Without final, a last character
    that may compose with the next call's first is left unconsumed."""
    if not isinstance(text, str):
        raise TypeError("a str is needed to encode to BIG5-HKSCS-2008, not %s"
                        % type(text).__name__)
    original = len(text)
    watch = errors in _BY_CHARACTER and not text.isascii()
    while True:
        limit = len(text)
        if not final and limit and text[-1] in _STARTERS:
            limit -= 1
        out = []
        encoding = _Encoding(errors, out, watch)
        try:
            pos = encoding.run(text, 0, limit)
        except _AnswerAhead:
            ahead = _answered_ahead(text, errors, encoding.found)
            watch = False
            if ahead is not None:
                # The answers only change the length: these handlers always
                # resume right after the character.
                text = ahead
            continue
        finally:
            encoding.close()
        return b"".join(out), original - (len(text) - pos)


def encode(text, errors="strict", final=True):
    """Encodes a str to BIG5-HKSCS-2008; returns (bytes, characters consumed)."""
    return _encode_any(text, errors, final)


def _encode(text, errors="strict"):
    return _encode_text(text, errors, True)


def _library_handle():
    return _library.library()._handle


if _codec is not None:
    # The compiled calls answer "strict", "replace" and "ignore"
    # themselves and give every other handler to the functions above.
    _codec.setup(_library_handle, _decode, _encode_text)
    _decode_any = _codec.decode
    _encode_any = _codec.encode
    _codec_decode = _codec.decode
    _codec_encode = _codec.encode
else:
    _decode_any = _decode
    _encode_any = _encode_text
    _codec_decode = lambda data, errors="strict": _decode(data, errors, True)  # noqa: E731
    _codec_encode = _encode


class IncrementalDecoder(codecs.BufferedIncrementalDecoder):
    """Keeps a character cut off at the end of one chunk for the next."""

    def _buffer_decode(self, data, errors, final):
        return _decode_any(data, errors, final)


class IncrementalEncoder(codecs.IncrementalEncoder):
    """Holds back a last U+00CA or U+00EA until the next call (or the final
    one) shows whether it composes with what follows. An error raised by a
    call leaves the encoder as it was before the call, and counts positions
    from the held character, which its object starts with."""

    def __init__(self, errors="strict"):
        super().__init__(errors)
        self._held = ""

    def encode(self, text, final=False):
        if not isinstance(text, str):
            raise TypeError("a str is needed to encode to BIG5-HKSCS-2008, not %s"
                            % type(text).__name__)
        whole = self._held + text if self._held else text
        data, used = _encode_any(whole, self.errors, final)
        self._held = whole[used:]
        return data

    def reset(self):
        self._held = ""

    def getstate(self):
        return ord(self._held) if self._held else 0

    def setstate(self, state):
        self._held = chr(state) if state else ""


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
        return _decode_any(data, errors, False)

    def read(self, size=-1, chars=-1, firstline=False):
        watch = _EndWatch(self.stream)
        self.stream = watch
        try:
            text = super().read(size, chars, firstline)
        finally:
            self.stream = watch.stream
        if watch.ended and self.bytebuffer:
            rest, _ = _decode_any(self.bytebuffer, self.errors, True)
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
    """Encodes as it writes; a last U+00CA or U+00EA waits for the next
    write, and reset() or close() writes it."""

    def __init__(self, stream, errors="strict"):
        super().__init__(stream, errors)
        self._encoder = IncrementalEncoder(errors)

    def encode(self, text, errors="strict"):
        self._encoder.errors = errors
        return self._encoder.encode(text), len(text)

    def reset(self):
        data = self._encoder.encode("", final=True)
        self._encoder.reset()
        if data:
            self.stream.write(data)

    def seek(self, offset, whence=0):
        # What waits belongs where the writing was, not where it goes next.
        self.reset()
        self.stream.seek(offset, whence)

    def close(self):
        self.reset()
        self.stream.close()

    def __exit__(self, *exc):
        self.close()


def _normal(name):
    return "".join(c for c in name.lower() if c.isalnum())


_NAMES = {_normal(n) for n in (NAME,) + ALIASES}

_INFO = codecs.CodecInfo(
    name=NAME,
    encode=_codec_encode,
    decode=_codec_decode,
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
