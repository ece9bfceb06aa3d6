"""Encoding to BIG5-HKSCS-2008: the error handlers against the interpreter's
own big5hkscs codec, the whole reverse table, composition across calls, and
the writers."""

import codecs
import collections
import io
import os
import random
import tempfile
import unittest

import hkiconv
from hkiconv import _library

DATA_FILE = os.path.join(os.environ["HKICONV_SOURCE_DIR"], "data", "big5hkscs-2008.txt")


def table_codes():
    """Every code of the data file, as two bytes each, in its order."""
    codes = []
    with open(DATA_FILE, encoding="ascii") as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                codes.append(int(line.split()[0], 16).to_bytes(2, "big"))
    return codes


CODES = table_codes()
# Each code decoded by the module: one character, or two for the four
# composed ones.
DECODED = {code: code.decode("big5-hkscs-2008") for code in CODES}
BY_TEXT = collections.defaultdict(list)
for _code, _text in DECODED.items():
    BY_TEXT[_text].append(_code)

# The eight box-drawing characters with an 0xA2xx and an 0xF9xx code are
# written as the 0xF9xx one, as the interpreter's codec and the system iconv
# write them.
BOX_DRAWING = {"\u2550": b"\xf9\xf9", "\u255e": b"\xf9\xe9", "\u2561": b"\xf9\xeb",
               "\u256a": b"\xf9\xea", "\u256d": b"\xf9\xfa", "\u256e": b"\xf9\xfb",
               "\u256f": b"\xf9\xfd", "\u2570": b"\xf9\xfc"}
# Seven codes decode to U+FFFD, which is never written as any of them.
REPLACEMENT_CODES = {b"\xa1\x5a", b"\xa1\xc3", b"\xa1\xc5", b"\xa1\xfe", b"\xa2\x40",
                     b"\xa2\xcc", b"\xa2\xce"}

UNMAPPED = "\u0102"   # Latin capital A with breve: no code
UNMAPPED2 = "\U0001f600"


def recorder(log):
    def handler(exc):
        log.append((exc.start, exc.end, exc.object[exc.start:exc.end]))
        return "<%d>" % exc.start, exc.end
    return handler


_LOG = []
codecs.register_error("test_encode.record", recorder(_LOG))
codecs.register_error("test_encode.bytes", lambda exc: (b"\xa1\x48", exc.end))
codecs.register_error("test_encode.skip2", lambda exc: ("#", exc.end + 1))
codecs.register_error("test_encode.unencodable", lambda exc: ("\u0103", exc.end))
codecs.register_error("test_encode.composing", lambda exc: ("\u00ca", exc.end))
codecs.register_error("test_encode.far", lambda exc: ("?", 10 ** 6))
codecs.register_error("test_encode.bad_answer", lambda exc: ("?", "1"))
codecs.register_error("test_encode.drop", lambda exc: ("", exc.end))
_BACK = []


def _back(exc):
    # The first error is answered once by starting over from 0.
    if not _BACK:
        _BACK.append(exc.start)
        return "[back]", 0
    return "?", exc.end


codecs.register_error("test_encode.back", _back)
codecs.register_error("test_encode.last", lambda exc: ("!", -1))

# Text, errors, and the bytes (or for strict and failing handlers the
# exception's type and span).
HANDLERS = [
    ("a\u4e00b", "strict", b"a\xa4\x40b"),
    ("a" + UNMAPPED + "b", "strict", (UnicodeEncodeError, 1, 2)),
    ("a" + UNMAPPED + UNMAPPED2 + "b", "strict", (UnicodeEncodeError, 1, 2)),
    ("a\ud800b", "strict", (UnicodeEncodeError, 1, 2)),
    ("\u00ca" + UNMAPPED, "strict", (UnicodeEncodeError, 1, 2)),
    ("a" + UNMAPPED + UNMAPPED2 + "b", "ignore", b"ab"),
    ("a\ud800\udc00b", "ignore", b"ab"),
    ("\u00ca" + UNMAPPED + "\u0304", "ignore", b"\x88\x66"),
    ("\u00ca\ud800\u030c", "ignore", b"\x88\x66"),
    ("a" + UNMAPPED + UNMAPPED2 + "b", "replace", b"a??b"),
    ("\u00ca" + UNMAPPED + "\u0304\u00ca\u0304", "replace", b"\x88\x66??\x88\x62"),
    ("a\udc80b", "replace", b"a?b"),
    ("a" + UNMAPPED + UNMAPPED2 + "b", "xmlcharrefreplace", b"a&#258;&#128512;b"),
    ("\u0304", "xmlcharrefreplace", b"&#772;"),
    ("a" + UNMAPPED + UNMAPPED2 + "b", "backslashreplace", b"a\\u0102\\U0001f600b"),
    ("a\ud800b", "backslashreplace", b"a\\ud800b"),
    (UNMAPPED2, "namereplace", b"\\N{GRINNING FACE}"),
    ("a\udc80\udcffb", "surrogateescape", b"a\x80\xffb"),
    ("a\ud800b", "surrogateescape", (UnicodeEncodeError, 1, 2)),
    ("a" + UNMAPPED, "surrogateescape", (UnicodeEncodeError, 1, 2)),
    ("a\ud800b", "surrogatepass", (UnicodeEncodeError, 1, 2)),
    ("ab" + UNMAPPED + "\u4e00" + UNMAPPED2, "test_encode.record", b"ab<2>\xa4\x40<4>"),
    ("a" + UNMAPPED + "b", "test_encode.bytes", b"a\xa1\x48b"),
    ("a" + UNMAPPED + "bc", "test_encode.skip2", b"a#c"),
    ("a" + UNMAPPED, "test_encode.skip2", (IndexError, None, None)),
    ("a" + UNMAPPED, "test_encode.unencodable", (UnicodeEncodeError, 0, 1)),
    # A replacement is converted by itself: it does not compose with what
    # follows it.
    (UNMAPPED + "\u0304", "test_encode.composing", b"\x88\x66\x88\x66"),
    ("a" + UNMAPPED, "test_encode.far", (IndexError, None, None)),
    ("a" + UNMAPPED, "test_encode.bad_answer", (TypeError, None, None)),
    ("ab" + UNMAPPED + "cd", "test_encode.last", b"ab!d"),
]


def encode_outcome(text, errors, codec):
    try:
        return text.encode(codec, errors)
    except (UnicodeEncodeError, IndexError, TypeError) as exc:
        if isinstance(exc, UnicodeEncodeError):
            return type(exc), exc.start, exc.end
        return type(exc), None, None


class Handlers(unittest.TestCase):
    def test_table(self):
        for text, errors, want in HANDLERS:
            with self.subTest(text=text, errors=errors):
                _LOG.clear()
                self.assertEqual(encode_outcome(text, errors, "big5-hkscs-2008"), want)

    def test_the_interpreters_codec_agrees(self):
        for text, errors, want in HANDLERS:
            with self.subTest(text=text, errors=errors):
                _LOG.clear()
                self.assertEqual(encode_outcome(text, errors, "big5hkscs"), want)

    def test_handler_sees_each_character_and_the_whole_text(self):
        text = "x" + UNMAPPED + UNMAPPED2 + "\ud800y" + UNMAPPED
        seen = []

        def look(exc):
            seen.append((exc.object is text, exc.start, exc.end, exc.reason))
            return "", exc.end
        codecs.register_error("test_encode.look", look)
        text.encode("big5-hkscs-2008", "test_encode.look")
        self.assertEqual(seen, [(True, i, i + 1, "illegal multibyte sequence")
                                for i in (1, 2, 3, 5)])

    def test_strict_error_message_and_object(self):
        with self.assertRaises(UnicodeEncodeError) as caught:
            ("a" + UNMAPPED).encode("big5-hkscs-2008")
        exc = caught.exception
        self.assertEqual((exc.encoding, exc.object), ("big5-hkscs-2008", "a" + UNMAPPED))
        self.assertTrue(exc.unmapped)
        with self.assertRaises(UnicodeEncodeError) as caught:
            "a\udfff".encode("big5-hkscs-2008")
        self.assertFalse(caught.exception.unmapped)
        # The replacement's own error is about the replacement.
        with self.assertRaises(UnicodeEncodeError) as caught:
            ("a" + UNMAPPED).encode("big5-hkscs-2008", "test_encode.unencodable")
        self.assertEqual(caught.exception.object, "\u0103")

    def test_handler_going_back(self):
        _BACK.clear()
        got = ("ab" + UNMAPPED + "cd" + UNMAPPED).encode("big5-hkscs-2008", "test_encode.back")
        self.assertEqual(got, b"ab[back]ab?cd?")

    def test_not_a_str(self):
        with self.assertRaises(TypeError):
            codecs.encode(b"abc", "big5-hkscs-2008")

    def test_errors_past_the_text_a_call_converts_at_once(self):
        # Errors next to and across the pieces a long text is converted in,
        # and a composing pair across such a place.
        piece = hkiconv._CHUNK
        for at in (piece - 2, piece - 1, piece, piece + 1):
            texts = ["a" * at + UNMAPPED + "\u4e00" * 3 + UNMAPPED2 + "b",
                     "\u4e00" * at + "\u00ca\u0304" + UNMAPPED + "z",
                     "a" * at + "\u00ea" * 3 + "\u030c" + UNMAPPED]
            for text in texts:
                for errors in ("xmlcharrefreplace", "ignore", "test_encode.skip2",
                               "test_encode.record"):
                    with self.subTest(at=at, errors=errors):
                        self.assertEqual(encode_outcome(text, errors, "big5-hkscs-2008"),
                                         encode_outcome(text, errors, "big5hkscs"))

    def test_random_text_against_the_interpreters_codec(self):
        # Characters both cover, characters neither covers, composing pairs
        # and lone surrogates, in random order, with every handler.
        rng = random.Random(18)
        common = [t for t in BY_TEXT if len(t) == 1 and t != "\ufffd"
                  and t not in BOX_DRAWING and BY_TEXT[t][0][0] != 0x87]
        pool = ["a", "\n", "\u00ca", "\u00ea", "\u0304", "\u030c", UNMAPPED, UNMAPPED2,
                "\ud800", "\udc80", "\u00ca\u0304", "\u00ea\u030c"]
        for _ in range(300):
            parts = [rng.choice(pool) if rng.random() < 0.5 else rng.choice(common)
                     for _ in range(rng.randrange(1, 40))]
            text = "".join(parts)
            for errors in ("strict", "ignore", "replace", "xmlcharrefreplace",
                           "backslashreplace", "surrogateescape", "test_encode.record",
                           "test_encode.drop"):
                with self.subTest(text=text, errors=errors):
                    self.assertEqual(encode_outcome(text, errors, "big5-hkscs-2008"),
                                     encode_outcome(text, errors, "big5hkscs"))

    def test_answered_ahead(self):
        # After enough errors the characters found are answered in the text
        # itself and the call starts over: the same bytes as one error at a
        # time, next to starters and marks, whole and split, with few errors
        # and with many, and with new characters after the start over.
        pieces = ["\u00ca" + UNMAPPED + "\u0304", UNMAPPED + "\u00ca", "\u00ca\u0304" + UNMAPPED2,
                  "\u00ea\ud800\u030c\u00ca", "\u0304\u00ca\u0304\u0304" + UNMAPPED + "\u00ea",
                  "a\u0301\u00ca\u0301\u030c\u00a0" + UNMAPPED * 3]
        many = "".join(pieces) * hkiconv._ANSWER_AHEAD_AFTER
        texts = pieces + [many, many + "\u0103\u00ca\u0304\u0105" * 40 + "\u00ca"]
        for errors in sorted(hkiconv._BY_CHARACTER):
            for text in texts:
                want = text.encode("big5hkscs", errors)
                with self.subTest(errors=errors, text=text[:40]):
                    self.assertEqual(text.encode("big5-hkscs-2008", errors), want)
                    for i in sorted({0, 1, len(text) // 2, len(text) - 1, len(text)}):
                        enc = codecs.getincrementalencoder("big5-hkscs-2008")(errors)
                        got = enc.encode(text[:i]) + enc.encode(text[i:]) + enc.encode("", True)
                        self.assertEqual(got, want, i)

    def test_ignore_given_by_the_module_matches_a_handler(self):
        # "ignore" is answered inside the module; a handler that drops
        # reaches the same text one error at a time.
        rng = random.Random(6)
        pool = ["a", "\u4e00", "\u00ca", "\u00ea", "\u0304", "\u030c", UNMAPPED, UNMAPPED2,
                "\ud800", "\udfff"]
        for _ in range(500):
            text = "".join(rng.choice(pool) for _ in range(rng.randrange(1, 30)))
            with self.subTest(text=text):
                self.assertEqual(text.encode("big5-hkscs-2008", "ignore"),
                                 text.encode("big5-hkscs-2008", "test_encode.drop"))


class ReverseTable(unittest.TestCase):
    def test_every_code_point_round_trips(self):
        for text, codes in BY_TEXT.items():
            with self.subTest(text=text, codes=codes):
                if text == "\ufffd":
                    self.assertEqual(set(codes), REPLACEMENT_CODES)
                    with self.assertRaises(UnicodeEncodeError):
                        text.encode("big5-hkscs-2008")
                    continue
                data = text.encode("big5-hkscs-2008")
                self.assertEqual(data.decode("big5-hkscs-2008"), text)
                if len(codes) > 1:
                    self.assertEqual(data, BOX_DRAWING[text])
                    self.assertIn(data, codes)
                else:
                    self.assertEqual(data, codes[0])
        self.assertEqual(len(BY_TEXT), 18456)
        self.assertEqual(sorted(t for t, c in BY_TEXT.items() if len(c) > 1),
                         sorted(BOX_DRAWING) + ["\ufffd"])

    def test_the_whole_table_in_one_text(self):
        # All at once, the composed characters between the others.
        kept = [code for code in CODES if code not in REPLACEMENT_CODES
                and DECODED[code] not in BOX_DRAWING]
        data = b"".join(kept)
        text = data.decode("big5-hkscs-2008")
        self.assertEqual(text.encode("big5-hkscs-2008"), data)
        enc = codecs.getincrementalencoder("big5-hkscs-2008")()
        step = 997
        got = b"".join(enc.encode(text[i:i + step]) for i in range(0, len(text), step))
        self.assertEqual(got + enc.encode("", True), data)

    def test_ascii_is_itself(self):
        text = "".join(map(chr, range(128)))
        self.assertEqual(text.encode("big5-hkscs-2008"), text.encode("ascii"))

    def test_differences_from_the_interpreters_codec(self):
        # The interpreter's big5hkscs follows the 2004 edition: it lacks the
        # 68 codes 0x877A-0x877E and 0x87A1-0x87DF added in 2008. Otherwise
        # every code point of the table is written the same, the box-drawing
        # duplicates included.
        lacking = []
        for text, codes in BY_TEXT.items():
            if text == "\ufffd":
                continue
            ours = text.encode("big5-hkscs-2008")
            try:
                theirs = text.encode("big5hkscs")
            except UnicodeEncodeError:
                lacking.append(ours)
                continue
            self.assertEqual(ours, theirs, text)
        added = [bytes([0x87, t]) for t in list(range(0x7a, 0x7f)) + list(range(0xa1, 0xe0))]
        self.assertEqual(sorted(lacking), added)

    def test_what_only_the_interpreters_codec_writes(self):
        # Three of the seven codes that are U+FFFD here are characters of
        # their own there; no other code point it writes is missing here.
        missing = []
        for lead in range(0x81, 0xff):
            for trail in list(range(0x40, 0x7f)) + list(range(0xa1, 0xff)):
                try:
                    text = bytes([lead, trail]).decode("big5hkscs")
                except UnicodeDecodeError:
                    continue
                try:
                    text.encode("big5-hkscs-2008")
                except UnicodeEncodeError:
                    missing.append(text)
        self.assertEqual(sorted(missing), ["\u02cd", "\u2574", "\uffe3"])


# Text with the composed characters at every kind of place.
COMPOSING = ("\u00ca\u0304\u00ca\u030c\u00ea\u0304\u00ea\u030c \u00ca\u00ca\u0304\u00ea"
             "x\u00ca\u00ea\u030c\u4e2d\u00ca")


class Incremental(unittest.TestCase):
    def test_split_at_every_character(self):
        with open(os.path.join(os.environ["HKICONV_SOURCE_DIR"], "samples",
                               "hkscs-sample.big5hkscs"), "rb") as f:
            sample = f.read()
        for text in (COMPOSING, sample.decode("big5-hkscs-2008")[:400] + COMPOSING):
            whole = text.encode("big5-hkscs-2008")
            for i in range(len(text) + 1):
                enc = codecs.getincrementalencoder("big5-hkscs-2008")()
                got = enc.encode(text[:i]) + enc.encode(text[i:]) + enc.encode("", final=True)
                self.assertEqual(got, whole, i)
            enc = codecs.getincrementalencoder("big5-hkscs-2008")()
            got = b"".join(enc.encode(c) for c in text) + enc.encode("", final=True)
            self.assertEqual(got, whole)
            self.assertEqual(b"".join(codecs.iterencode(text, "big5-hkscs-2008")), whole)

    def test_held_character(self):
        enc = codecs.getincrementalencoder("big5-hkscs-2008")()
        self.assertEqual(enc.encode("a\u00ca"), b"a")
        state = enc.getstate()
        self.assertNotEqual(state, 0)
        self.assertEqual(enc.encode("\u0304"), b"\x88\x62")
        self.assertEqual(enc.getstate(), 0)
        enc.setstate(state)
        self.assertEqual(enc.encode("", final=True), b"\x88\x66")
        enc.encode("\u00ea")
        enc.reset()
        self.assertEqual(enc.encode("", final=True), b"")
        self.assertEqual(enc.encode("\u00ea", final=True), b"\x88\xa7")

    def test_an_error_leaves_the_encoder_as_it_was(self):
        # As the interpreter's own codec: the error's object starts with the
        # held character, and that character is still held afterwards.
        for codec in ("big5hkscs", "big5-hkscs-2008"):
            with self.subTest(codec):
                enc = codecs.getincrementalencoder(codec)()
                self.assertEqual(enc.encode("\u00ca"), b"")
                with self.assertRaises(UnicodeEncodeError) as caught:
                    enc.encode(UNMAPPED + "x")
                exc = caught.exception
                self.assertEqual((exc.object, exc.start, exc.end), ("\u00ca" + UNMAPPED + "x", 1, 2))
                self.assertEqual(enc.encode("\u0304", final=True), b"\x88\x62")

    def test_errors_modes(self):
        for errors in ("replace", "ignore", "xmlcharrefreplace"):
            text = "a\u00ca" + UNMAPPED + "\u00ea" + "\u030c" + UNMAPPED2 + "\u00ca"
            for i in range(len(text) + 1):
                with self.subTest(errors=errors, split=i):
                    enc = codecs.getincrementalencoder("big5-hkscs-2008")(errors)
                    got = enc.encode(text[:i]) + enc.encode(text[i:], final=True)
                    self.assertEqual(got, text.encode("big5hkscs", errors))


class Writers(unittest.TestCase):
    def setUp(self):
        fd, self.path = tempfile.mkstemp()
        os.close(fd)

    def tearDown(self):
        os.unlink(self.path)

    def read(self):
        with open(self.path, "rb") as f:
            return f.read()

    def test_open_for_writing(self):
        text = "\u4e2d\u6587\n" + COMPOSING + "\nend\n"
        with open(self.path, "w", encoding="big5-hkscs-2008", newline="") as f:
            for i in range(0, len(text), 3):
                f.write(text[i:i + 3])
        self.assertEqual(self.read(), text.encode("big5-hkscs-2008"))
        with open(self.path, encoding="big5-hkscs-2008", newline="") as f:
            self.assertEqual(f.read(), text)
        with self.assertRaises(UnicodeEncodeError):
            with open(self.path, "w", encoding="big5-hkscs-2008") as f:
                f.write("a" + UNMAPPED)
        with open(self.path, "w", encoding="big5-hkscs-2008", errors="xmlcharrefreplace") as f:
            f.write("a" + UNMAPPED)
        self.assertEqual(self.read(), b"a&#258;")

    def test_stream_writer(self):
        out = io.BytesIO()
        writer = codecs.getwriter("big5-hkscs-2008")(out)
        for piece in ("a\u00ca", "\u0304\u00ea", "", "\u030c", "\u00ca"):
            writer.write(piece)
        self.assertEqual(out.getvalue(), b"a\x88\x62\x88\xa5")
        writer.reset()
        self.assertEqual(out.getvalue(), b"a\x88\x62\x88\xa5\x88\x66")
        writer.writelines(["x", "\u4e00"])
        self.assertEqual(out.getvalue()[-3:], b"x\xa4\x40")

    def test_stream_writer_close_writes_the_held_character(self):
        with codecs.getwriter("big5-hkscs-2008")(open(self.path, "wb")) as writer:
            writer.write("\u4e00\u00ea")
        self.assertEqual(self.read(), b"\xa4\x40\x88\xa7")
        writer = codecs.getwriter("big5-hkscs-2008")(open(self.path, "wb"), "replace")
        writer.write("\u00ea" + UNMAPPED + "\u00ca")
        writer.close()
        self.assertEqual(self.read(), b"\x88\xa7?\x88\x66")


class Threads(unittest.TestCase):
    def test_threads_and_handlers_that_convert_again(self):
        # Conversions are kept per thread between calls; threads at once,
        # and a handler that decodes and encodes while its call waits, each
        # get one of their own.
        import threading
        text = "".join(DECODED[c] for c in CODES[:3000]) + UNMAPPED + "\u00ca"
        data = text.encode("big5-hkscs-2008", "replace")

        def nested(exc):
            inner = ("\u4e00" + UNMAPPED).encode("big5-hkscs-2008", "replace")
            return inner.decode("big5-hkscs-2008"), exc.end
        codecs.register_error("test_encode.nested", nested)
        want = text.encode("big5-hkscs-2008", "test_encode.nested")
        self.assertEqual(want, data[:-3] + b"\xa4\x40?\x88\x66")
        failures = []

        def work():
            for _ in range(20):
                if (data.decode("big5-hkscs-2008").encode("big5-hkscs-2008") != data
                        or text.encode("big5-hkscs-2008", "test_encode.nested") != want):
                    failures.append(1)
        threads = [threading.Thread(target=work) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])


@unittest.skipIf(hkiconv._codec is not None, "counts the calls of the ctypes path, which the "
                 "compiled part does not take (test_extension.Counts counts its own)")
class Linear(unittest.TestCase):
    """Each error costs one module call, never a pass over the rest."""

    def count_calls(self, action):
        calls = []
        real = _library.Conversion.convert

        def counting(conv, address, size, flush=False):
            calls.append(size)
            return real(conv, address, size, flush)
        _library.Conversion.convert = counting
        try:
            action()
        finally:
            _library.Conversion.convert = real
        return len(calls)

    def test_encoding(self):
        for n in (10, 1000):
            text = (UNMAPPED + "\u4e00") * n
            self.assertEqual(self.count_calls(
                lambda: text.encode("big5-hkscs-2008", "test_encode.record")), n + 1)
            # The handlers that answer by the character alone answer ahead
            # after a few errors, and the call starts over.
            ahead = hkiconv._ANSWER_AHEAD_AFTER
            self.assertEqual(self.count_calls(
                lambda: text.encode("big5-hkscs-2008", "xmlcharrefreplace")),
                n + 1 if n < ahead else ahead + 1)
            # The module answers "ignore" in one call.
            self.assertEqual(self.count_calls(lambda: text.encode("big5-hkscs-2008", "ignore")), 1)

    def test_decoding(self):
        for n in (10, 1000):
            data = b"\xff\xa4\x40" * n
            self.assertEqual(self.count_calls(
                lambda: data.decode("big5-hkscs-2008", "backslashreplace")), n + 1)
            for errors in ("replace", "ignore"):
                self.assertEqual(self.count_calls(lambda: data.decode("big5-hkscs-2008", errors)), 1)


if __name__ == "__main__":
    unittest.main()
