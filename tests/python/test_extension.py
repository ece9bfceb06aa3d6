"""The codec's compiled part (hkiconv._codec) against its ctypes path: the
same results, exceptions and consumed counts on a table of inputs with
errors under every handler, split at every point, on large inputs of every
width, at each processor level; and one open per direction, at most one
module call per error."""

import codecs
import hashlib
import os
import random
import subprocess
import sys
import unittest

import hkiconv

SAMPLE = os.path.join(os.environ["HKICONV_SOURCE_DIR"], "samples", "hkscs-sample.big5hkscs")
with open(SAMPLE, "rb") as f:
    SAMPLE_BYTES = f.read()

# Set by the test run that is meant to use the compiled part: then its
# absence is a failure, not a reason to skip.
REQUIRED = os.environ.get("HKICONV_TEST_EXTENSION") == "1"
_codec = hkiconv._codec

codecs.register_error("test_extension.mark", lambda exc: ("<%d:%d>" % (exc.start, exc.end), exc.end))

HANDLERS = ("strict", "replace", "ignore", "backslashreplace", "surrogateescape",
            "xmlcharrefreplace", "test_extension.mark")

BAD_BYTES = [
    b"", b"A", b"\xff", b"\xa4", b"\xa4\x40", b"A\xffB", b"\xa4\x40\x80\xa4\x40", b"xy\x81\x40z",
    b"\xa4\x40\xa4\x20tail", b"\xa4\x40\xa4\xa0tail", b"\x88\x62\xff\x88\xa3", b"ab\xa4",
    b"\xff" * 40, b"\xa4 " * 20, b"\x81\x40" * 20, b"\xa4\x85" * 20, b"\xff\xa4\x40" * 20,
    b"\x87\x45\xa1\x5a\x88\x66", b"\xfe\xfe\xff\xa4", SAMPLE_BYTES[:300] + b"\xff\x80" + SAMPLE_BYTES[300:600],
]

# Characters without a code, lone surrogates, the composing pairs and
# their parts, next to each other and to what has a code.
TEXTS = [
    "", "a", "\u4e00", "\u00ca", "\u00ca\u0304", "\u00ea\u030c", "\u0304", "a\u0102b",
    "\u0102" * 40, "\U0001f600\u0102\U0001f600", "a\ud800b", "\ud800\udc00", "\udc80" * 5,
    "\u00ca\u0102\u0304\u00ca\u0304", "\u00ea\ud800\u030c\u00ca", "\u0102\u00ca",
    "\u4e00\u0102" * 30 + "\u00ca", "\U00027267x\u00e9\u0102", "\u00e9\u00ca" * 10,
    SAMPLE_BYTES.decode("big5-hkscs-2008")[:500] + "\u0102\u00ca",
]


def outcome(f, *args):
    try:
        return f(*args)
    except UnicodeError as exc:
        return (type(exc), exc.encoding, exc.object, exc.start, exc.end, exc.reason,
                getattr(exc, "unmapped", None))
    except (IndexError, TypeError, LookupError) as exc:
        return type(exc)


def kinds(result):
    """A result with the width of each text in it, which equal texts of
    different widths would hide."""
    if isinstance(result, tuple) and result and isinstance(result[0], str):
        return result + (sys.getsizeof(result[0]), result[0].isascii())
    return result


@unittest.skipIf(_codec is None and not REQUIRED, "the compiled part is not built")
class SameAsCtypes(unittest.TestCase):
    def setUp(self):
        self.assertIsNotNone(_codec, "the compiled part was not imported")

    def test_decode_table(self):
        for data in BAD_BYTES:
            for errors in HANDLERS:
                for final in (True, False):
                    with self.subTest(data=data, errors=errors, final=final):
                        self.assertEqual(kinds(outcome(_codec.decode, data, errors, final)),
                                         kinds(outcome(hkiconv._decode, data, errors, final)))
                        view = memoryview(bytearray(data))
                        self.assertEqual(kinds(outcome(_codec.decode, view, errors, final)),
                                         kinds(outcome(hkiconv._decode, data, errors, final)))

    def test_encode_table(self):
        for text in TEXTS:
            for errors in HANDLERS + ("namereplace", "test_extension.no_such_handler"):
                for final in (True, False):
                    with self.subTest(text=text[:20], errors=errors, final=final):
                        self.assertEqual(outcome(_codec.encode, text, errors, final),
                                         outcome(hkiconv._encode_text, text, errors, final))

    def test_incremental_split_at_every_point(self):
        data = b"".join(BAD_BYTES[:12]) + SAMPLE_BYTES[:80] + b"\xa4"
        text = "".join(TEXTS[:16])
        for errors in ("strict", "replace", "ignore", "backslashreplace"):
            want = outcome(hkiconv._decode, data, errors, True)
            want_bytes = outcome(hkiconv._encode_text, text, errors, True)
            for i in range(len(data) + 1):
                with self.subTest(errors=errors, split=i):
                    dec = codecs.getincrementaldecoder("big5-hkscs-2008")(errors)
                    got = outcome(lambda: (dec.decode(data[:i]) + dec.decode(data[i:], True), len(data)))
                    if isinstance(want, tuple) and isinstance(want[0], str):
                        self.assertEqual(got, want)
                    else:
                        self.assertIsInstance(got, tuple)
                        self.assertIs(got[0], UnicodeDecodeError)
            for i in range(len(text) + 1):
                with self.subTest(errors=errors, split=i):
                    enc = codecs.getincrementalencoder("big5-hkscs-2008")(errors)
                    got = outcome(lambda: (enc.encode(text[:i]) + enc.encode(text[i:], True), len(text)))
                    if isinstance(want_bytes[0], bytes):
                        self.assertEqual(got, want_bytes)

    def test_keywords_and_defaults(self):
        self.assertEqual(_codec.decode(b"\xa4\x40"), ("\u4e00", 2))
        self.assertEqual(_codec.decode(data=b"\xa4", errors="strict", final=False), ("", 0))
        self.assertEqual(_codec.encode(text="\u00ca", final=False), (b"", 0))
        self.assertEqual(hkiconv.decode(b"A\xff", errors="replace"), ("A\ufffd", 2))
        with self.assertRaises(TypeError):
            _codec.decode(b"", "strict", True, 4)
        with self.assertRaises(TypeError):
            _codec.decode(b"", nonsense=1)
        with self.assertRaises(TypeError):
            _codec.decode()
        with self.assertRaises(TypeError):
            _codec.encode(b"abc")


def data_pairs():
    """The data file's pairs in its order: each code as two bytes, and the
    code points it stands for (two for the composed ones)."""
    with open(os.path.join(os.environ["HKICONV_SOURCE_DIR"], "data", "big5hkscs-2008.txt"),
              encoding="ascii") as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                fields = line.split()
                yield int(fields[0], 16).to_bytes(2, "big"), [int(c, 16) for c in fields[1].split("+")]


def table_codes(most):
    """Every code of the data file up to the character most, in its order:
    characters of every UTF-8 length that text of that width has."""
    return [code for code, chars in data_pairs() if all(c <= most for c in chars)]


def large_inputs():
    """Inputs past the first output buffer, so that the text is made as
    long as the input and grown wider on the way, of each width."""
    cjk = SAMPLE_BYTES * 200
    codes = table_codes(0x10FFFF)
    two_byte = table_codes(0xFFFF)
    return {
        "every code": b"".join(codes) * 2,
        "every code of two-byte text between ASCII":
            b"".join(c + b"a" * (i % 5) for i, c in enumerate(two_byte)) * 2,
        "ascii": b"plain text\n" * 30000,
        "latin-1 then ideographs": b"\x88\x66 caf\xa1\xb2 " * 20000 + cjk,
        "ascii then ideographs": b"a" * 200000 + cjk,
        "ideographs then plane 2": cjk + b"x\x87\x45y" * 3 + cjk,
        "errors in a long run": (b"\xff" * 5000 + b"\xa4\x40") * 40 + b"\x81\x40\xa4",
    }


def codes_in(low, high):
    """The codes of the data file whose character is one in [low, high]."""
    return [code for code, chars in data_pairs() if len(chars) == 1 and low <= chars[0] <= high]


def cut_inputs():
    """Inputs in which each UTF-8 length, and bad bytes, follow runs of
    ASCII of every length up to two of the 16-byte blocks the vector steps
    take, so that each begins and ends at every offset of a block; short
    ones of every length, which end inside the first block or the last;
    long ones, which the output buffer cuts."""
    latin, two, three, four = (codes_in(0x80, 0xFF), codes_in(0x100, 0x7FF),
                               codes_in(0x800, 0xFFFF), codes_in(0x10000, 0x10FFFF))
    forms = [two[0], three[0], latin[0], three[1] + two[1], b"\xff", three[2] * 2, b"\x81\x40",
             two[2] * 3, b"\xa4"]
    runs = b"".join(b"a" * r + f for r in range(34) for f in forms)
    mixed = three[0] + b"".join(f + b"xy" for f in forms[:6]) + four[0] + b"z" * 17 + three[3]
    # Every order of lengths the eight lanes of a vector step can see.
    pick = random.Random(20).choices
    shuffled = b"".join(pick([b"a", b"b ", two[5], three[4], two[6] + b"c", three[5]], k=40000))
    # And of four-byte text, whose lanes are kept four at a time.
    shuffled_plane2 = b"".join(pick([b"a", b"b ", two[5], three[4], four[1], four[2] + b"c", three[5]], k=30000))
    inputs = {"runs": runs, "runs, long": runs * 4, "shuffled": shuffled, "shuffled plane 2": shuffled_plane2,
              "shuffled with errors": shuffled[:20000] + b"\xff" + shuffled[20001:30000] + b"\x80" +
              shuffled[30000:],
              "runs of plane 2": b"".join(b"a" * r + four[r % 5] + three[r] for r in range(34)),
              "runs then plane 2": runs + four[0]}
    for n in range(len(mixed) + 1):
        inputs["mixed %d" % n] = mixed[:n]
    return inputs


def cut_texts():
    """The same for encoding: characters of each UTF-8 length, lone
    surrogates, characters without a code and the composing pairs after
    runs of ASCII of every length up to two of the 16-character steps, in
    two-byte text and in four-byte text;
    short texts of every length; long ones, which the UTF-8 buffer cuts."""
    known = ["\u00c1", "\u0100", "\u43f0", "\u00ca\u0304", "\u4c32\u01cd", "\u00ea", "\uff0c"]
    bad = ["\u0102", "\udc80", "\ud800\u4e00", "\u00ca\u0102"]
    fine = "".join("a" * r + c for r in range(34) for c in known)
    with_errors = "".join("a" * r + c for r in range(34) for c in known + bad)
    shuffled = "".join(random.Random(21).choices(["a", "b ", "\u00c1", "\u0100", "\u43f0", "\u4c32"], k=40000))
    texts = {"runs": fine, "runs, long": fine * 4, "runs with errors": with_errors, "shuffled": shuffled,
             "shuffled with errors": shuffled[:20000] + "\u0102" + shuffled[20000:30000] + "\udc80" +
             shuffled[30000:],
             "runs with errors, long": with_errors * 3}
    # Four-byte text: eight characters of the first plane at a time, and
    # those that share eight with one beyond it.
    plane2 = "".join("a" * r + c + "\U00027267" * (r % 3 == 0) for r in range(34) for c in known + bad)
    texts["runs of plane 2"] = plane2
    texts["shuffled plane 2"] = "".join(random.Random(22).choices(
        ["a", "\u00c1", "\u43f0", "\U00027267", "\U00027cb1", "\udc80"], k=20000))
    mixed = "\u43f0" + "".join(c + "xy" for c in known + bad) + "z" * 9 + "\u4e00"
    for n in range(len(mixed) + 1):
        texts["mixed %d" % n] = mixed[:n]
        texts["mixed, plane 2, %d" % n] = "\U00027267" + mixed[:n]
    return texts


def cut_outcomes(decode, encode):
    found = {}
    for name, data in cut_inputs().items():
        for errors in ("strict", "replace", "ignore"):
            for final in (True, False):
                found[name, errors, final] = kinds(outcome(decode, data, errors, final))
    for name, text in cut_texts().items():
        for errors in ("strict", "replace", "ignore"):
            for final in (True, False):
                found["encode", name, errors, final] = outcome(encode, text, errors, final)
    return found


def level_outcomes(decode, encode):
    found = large_outcomes(decode, encode)
    found.update(cut_outcomes(decode, encode))
    return found


def digest(pairs):
    h = hashlib.sha256()
    for name in sorted(pairs, key=repr):
        h.update(repr(pairs[name]).encode("utf-8", "surrogatepass"))
    return h.hexdigest()


LEVEL_CHILD = """
import hkiconv, sys
sys.path.insert(0, sys.argv[1])
import test_extension as t
print(t.digest(t.level_outcomes(hkiconv._codec.decode, hkiconv._codec.encode)))
"""


def large_outcomes(decode, encode):
    found = {}
    for name, data in large_inputs().items():
        for errors in ("strict", "replace", "ignore"):
            text = outcome(decode, data, errors, True)
            found[name, errors] = kinds(text)
            if isinstance(text, tuple) and isinstance(text[0], str):
                found[name, errors, "encode"] = outcome(encode, text[0] + "\u0102\u00ca", errors, True)
    return found


@unittest.skipIf(_codec is None and not REQUIRED, "the compiled part is not built")
class Large(unittest.TestCase):
    def test_every_width_as_ctypes_gives_it(self):
        want = large_outcomes(hkiconv._decode, hkiconv._encode_text)
        got = large_outcomes(_codec.decode, _codec.encode)
        self.assertEqual(got.keys(), want.keys())
        for key in want:
            with self.subTest(key=key):
                # Not assertEqual: its difference of texts this long takes
                # minutes.
                self.assertTrue(got[key] == want[key], "differs from the ctypes path: %r" % (key,))

    def test_cut_at_every_offset_as_ctypes_gives_it(self):
        want = cut_outcomes(hkiconv._decode, hkiconv._encode_text)
        got = cut_outcomes(_codec.decode, _codec.encode)
        self.assertEqual(got.keys(), want.keys())
        for key in want:
            with self.subTest(key=key):
                self.assertEqual(got[key], want[key])

    def test_texts_of_many_megabytes(self):
        # Large enough that huge pages are asked for as the result grows:
        # of two-byte width throughout, of four (widened near the end in
        # decoding), and with an error replaced in the middle.
        # (Without the code for U+FFFD, which has none back.)
        three = [c for c in codes_in(0x800, 0xFFFF) if c.decode("big5-hkscs-2008") != "\ufffd"]
        four = codes_in(0x10000, 0x10FFFF)
        unit = b"".join(c + b"a" * (i % 3) for i, c in enumerate(three))
        unit_text = hkiconv._decode(unit, "strict", True)[0]
        copies = (17 << 20) // len(unit) + 1
        half = copies // 2
        cases = [
            (unit * copies, "strict", unit_text * copies),
            (unit * half + four[0] + unit * half, "strict",
             unit_text * half + four[0].decode("big5-hkscs-2008") + unit_text * half),
            (unit * half + b"\xff" + unit * half, "replace", unit_text * half + "\ufffd" + unit_text * half),
        ]
        for data, errors, want in cases:
            with self.subTest(length=len(data), errors=errors):
                got = _codec.decode(data, errors, True)
                self.assertEqual(got[1], len(data))
                self.assertTrue(got[0] == want, "differs from the text decoded in pieces")
                self.assertEqual(sys.getsizeof(got[0]), sys.getsizeof(want))
        # Encoded, the same for output as large: as the pieces encoded.
        unit_bytes = _codec.encode(unit_text, "strict", True)[0]
        plane2 = four[0].decode("big5-hkscs-2008")
        cases = [
            (unit_text * copies, "strict", unit_bytes * copies),
            (unit_text * half + plane2 + unit_text * half, "strict", unit_bytes * half + four[0] + unit_bytes * half),
            (unit_text * half + "\u0102" + unit_text * half, "replace", unit_bytes * half + b"?" + unit_bytes * half),
        ]
        for text, errors, want in cases:
            with self.subTest(length=len(text), errors=errors, encode=True):
                got = _codec.encode(text, errors, True)
                self.assertEqual(got[1], len(text))
                self.assertTrue(got[0] == want, "differs from the text encoded in pieces")

    def test_every_processor_level(self):
        # The widest step the processor has is taken in this process; the
        # others in one with HKICONV_ISA asking for them, on the large
        # inputs and on those cut at every offset.
        want = digest(level_outcomes(hkiconv._decode, hkiconv._encode_text))
        here = os.path.dirname(os.path.abspath(__file__))
        for level in ("sse2", "avx2", "avx512"):
            with self.subTest(level=level):
                done = subprocess.run([sys.executable, "-c", LEVEL_CHILD, here],
                                      env=dict(os.environ, HKICONV_ISA=level),
                                      capture_output=True, text=True, check=True)
                self.assertEqual(done.stdout.strip(), want)


@unittest.skipIf(_codec is None and not REQUIRED, "the compiled part is not built")
class Counts(unittest.TestCase):
    """What the ctypes path's call counting shows of it, for the compiled
    part: a call costs no open, and each error at most one module call."""

    def counted(self, action):
        opens, calls = _codec.counts()
        action()
        now = _codec.counts()
        return now[0] - opens, now[1] - calls

    def test_calls_open_nothing_once_warm(self):
        b"a".decode("big5-hkscs-2008")
        "a".encode("big5-hkscs-2008")
        "a".encode("big5-hkscs-2008", "ignore")
        for errors in ("strict", "replace", "ignore"):
            self.assertEqual(self.counted(lambda: b"\xa4\x40\xa4".decode("big5-hkscs-2008", errors)
                                          if errors != "strict" else b"\xa4\x40".decode("big5-hkscs-2008"))[0], 0)
            self.assertEqual(self.counted(lambda: "\u4e00\u0102".encode("big5-hkscs-2008", errors)
                                          if errors != "strict" else "\u4e00".encode("big5-hkscs-2008"))[0], 0)

    def test_each_error_costs_at_most_one_module_call(self):
        for n in (10, 1000):
            for errors in ("replace", "ignore"):
                with self.subTest(n=n, errors=errors):
                    data = b"\xff\xa4\x40" * n
                    self.assertLessEqual(self.counted(lambda: data.decode("big5-hkscs-2008", errors))[1], n + 1)
                    # A run of errors alike costs a call, however long (and
                    # one more for its last byte, which ends the input).
                    self.assertLessEqual(self.counted(lambda: (b"\xff" * n).decode("big5-hkscs-2008", errors))[1], 2)
            text = ("\u0102\u4e00") * n
            # A call, and the flush of what the module held, per error.
            self.assertLessEqual(self.counted(lambda: text.encode("big5-hkscs-2008", "replace"))[1], 2 * n + 2)
            self.assertLessEqual(self.counted(lambda: ("\u0102" * n).encode("big5-hkscs-2008", "replace"))[1], 4)
            self.assertLessEqual(self.counted(lambda: text.encode("big5-hkscs-2008", "ignore"))[1], 2)

    def test_a_handler_that_converts_again(self):
        # The Python path answers other handlers; one that decodes and
        # encodes through the compiled part meanwhile gets what a call of
        # its own gets.
        def nested(exc):
            inner = ("\u4e00\u0102").encode("big5-hkscs-2008", "replace")
            return inner.decode("big5-hkscs-2008", "replace"), exc.end
        codecs.register_error("test_extension.nested", nested)
        self.assertEqual(b"a\xffb\xa4\x40".decode("big5-hkscs-2008", "test_extension.nested"),
                         "a\u4e00?b\u4e00")


class Fallback(unittest.TestCase):
    def test_ctypes_alone_when_asked(self):
        done = subprocess.run([sys.executable, "-c", "import hkiconv; print(hkiconv._codec is None, "
                               "b'\\xa4\\x40'.decode('big5-hkscs-2008') == '\\u4e00')"],
                              env=dict(os.environ, HKICONV_PYTHON_CTYPES="1"),
                              capture_output=True, text=True, check=True)
        self.assertEqual(done.stdout.split(), ["True", "True"])


if __name__ == "__main__":
    unittest.main()
