"""The Python codec, against the module's own handling of the same input as
the hkiconv command shows it (HKICONV_COMMAND), and against the offsets the
module gives illegal input."""

import codecs
import io
import os
import random
import subprocess
import sys
import tempfile
import unittest

import hkiconv

SAMPLE = os.path.join(os.environ["HKICONV_SOURCE_DIR"], "samples", "hkscs-sample.big5hkscs")
COMMAND = os.environ["HKICONV_COMMAND"]

with open(SAMPLE, "rb") as f:
    SAMPLE_BYTES = f.read()


def command(data, *options):
    """What the hkiconv command writes for data; its exit status is not
    looked at (it is 1 whenever input was left out or replaced)."""
    done = subprocess.run([COMMAND, "-s", *options], input=data, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, check=False)
    return done.stdout.decode("utf-8")


# Illegal input, the offsets of the first illegal sequence in it, and some
# good text around it.
ILLEGAL = [
    (b"A\xffB", 1, 2),                # a byte that starts nothing
    (b"\xa4\x40\x80\xa4\x40", 2, 3),  # 0x80 after a character
    (b"xy\x81\x40z", 2, 4),           # well-formed, no mapping
    (b"\xa4\x40\xa4\x20tail", 2, 3),  # lead byte before an ASCII byte: the lead alone
    (b"\xa4\x40\xa4\xa0tail", 2, 4),  # lead byte, a bad trail byte from 0x80 up: both go
    (b"\x88\x62\xff\x88\xa3", 2, 3),  # around composed characters
]


# A lead byte followed by each kind of byte: the strict error's span (None
# when the text decodes), and the text under "ignore" and "replace". An ASCII
# byte that cannot trail the lead byte is text of its own; a byte from 0x80
# up that cannot trail it goes with it.
LEAD_BYTE = [
    ("trail 0x40", b"a\xa4\x40b", None, "a\u4e00b", "a\u4e00b"),
    ("trail 0xA1", b"a\xa4\xa1b", None, "a\u4e11b", "a\u4e11b"),
    ("lead as trail", b"a\xa4\xa4\x40b", None, "a\u4e2d@b", "a\u4e2d@b"),
    ("line feed", b"a\xa4\nb", (1, 2), "a\nb", "a\ufffd\nb"),
    ("NUL", b"a\xa4\x00b", (1, 2), "a\x00b", "a\ufffd\x00b"),
    ("space", b"a\xa4 b", (1, 2), "a b", "a\ufffd b"),
    ("digit", b"a\xa40b", (1, 2), "a0b", "a\ufffd0b"),
    ("0x3F", b"a\xa4?b", (1, 2), "a?b", "a\ufffd?b"),
    ("0x7F", b"a\xa4\x7fb", (1, 2), "a\x7fb", "a\ufffd\x7fb"),
    ("first lead", b"a\x81\nb", (1, 2), "a\nb", "a\ufffd\nb"),
    ("last lead", b"a\xfe\tb", (1, 2), "a\tb", "a\ufffd\tb"),
    ("lead 0x85, no trail", b"a\xa4\x85b", (1, 3), "ab", "a\ufffdb"),
    ("0x80", b"a\xa4\x80b", (1, 3), "ab", "a\ufffdb"),
    ("0xA0", b"a\xa4\xa0b", (1, 3), "ab", "a\ufffdb"),
    ("0xFF", b"a\xa4\xffb", (1, 3), "ab", "a\ufffdb"),
    ("end of input", b"a\xa4", (1, 2), "a", "a\ufffd"),
    ("two lead bytes", b"a\xa4\x85\xa4\n", (1, 3), "a\n", "a\ufffd\ufffd\n"),
]


def lead_alone(data):
    """True when every broken lead byte in data is followed by ASCII, where
    the interpreter's own big5hkscs codec splits the input as ours does."""
    i = 0
    while i + 1 < len(data):
        if 0x81 <= data[i] <= 0xfe:
            nxt = data[i + 1]
            if not (0x40 <= nxt <= 0x7e or 0xa1 <= nxt <= 0xfe) and nxt >= 0x80:
                return False
            i += 2
        else:
            i += 1
    return True


class LeadByte(unittest.TestCase):
    def test_decode_every_errors_mode(self):
        for name, data, span, ignored, replaced in LEAD_BYTE:
            with self.subTest(name):
                if span is None:
                    self.assertEqual(data.decode("big5-hkscs-2008"), ignored)
                else:
                    with self.assertRaises(UnicodeDecodeError) as caught:
                        data.decode("big5-hkscs-2008")
                    self.assertEqual((caught.exception.start, caught.exception.end), span)
                self.assertEqual(data.decode("big5-hkscs-2008", "ignore"), ignored)
                self.assertEqual(data.decode("big5-hkscs-2008", "replace"), replaced)

    def test_the_command_agrees(self):
        for name, data, _, ignored, replaced in LEAD_BYTE:
            with self.subTest(name):
                self.assertEqual(command(data, "-c"), ignored)
                self.assertEqual(command(data, "--substitute"), replaced)

    def test_the_interpreters_codec_agrees_after_ascii(self):
        compared = 0
        for name, data, span, ignored, replaced in LEAD_BYTE:
            if span is None or not lead_alone(data):
                continue
            with self.subTest(name):
                self.assertEqual(data.decode("big5hkscs", "ignore"), ignored)
                self.assertEqual(data.decode("big5hkscs", "replace"), replaced)
                with self.assertRaises(UnicodeDecodeError) as caught:
                    data.decode("big5hkscs")
                self.assertEqual((caught.exception.start, caught.exception.end), span)
                compared += 1
        self.assertGreaterEqual(compared, 9)

    def test_incremental_and_stream_byte_by_byte(self):
        for name, data, _, ignored, replaced in LEAD_BYTE:
            for errors, want in (("ignore", ignored), ("replace", replaced)):
                with self.subTest(name, errors=errors):
                    dec = codecs.getincrementaldecoder("big5-hkscs-2008")(errors)
                    got = "".join(dec.decode(data[i:i + 1]) for i in range(len(data)))
                    self.assertEqual(got + dec.decode(b"", final=True), want)
                    reader = codecs.getreader("big5-hkscs-2008")(io.BytesIO(data), errors)
                    pieces = []
                    while True:
                        piece = reader.read(1, 1)
                        if not piece:
                            break
                        pieces.append(piece)
                    self.assertEqual("".join(pieces), want)


class Decode(unittest.TestCase):
    def test_sample_matches_the_command(self):
        self.assertEqual(SAMPLE_BYTES.decode("big5-hkscs-2008"), command(SAMPLE_BYTES))

    def test_names(self):
        for name in ("big5-hkscs-2008", "big5hkscs2008", "big5-hkscs:2008", "BIG5-HKSCS2008",
                     "Big5_HKSCS_2008"):
            self.assertEqual(codecs.lookup(name).name, "big5-hkscs-2008", name)
        # The interpreter's own codecs of other editions are left alone.
        self.assertNotEqual(codecs.lookup("big5hkscs").name, "big5-hkscs-2008")
        self.assertNotEqual(codecs.lookup("big5-hkscs").name, "big5-hkscs-2008")

    def test_composed_characters_are_two_code_points(self):
        self.assertEqual(b"\x88\x62\x88\x64\x88\xa3\x88\xa5".decode("big5-hkscs-2008"),
                         "\u00ca\u0304\u00ca\u030c\u00ea\u0304\u00ea\u030c")

    def test_bytearray_and_memoryview(self):
        want = SAMPLE_BYTES.decode("big5-hkscs-2008")
        self.assertEqual(bytearray(SAMPLE_BYTES).decode("big5-hkscs-2008"), want)
        self.assertEqual(codecs.decode(memoryview(SAMPLE_BYTES), "big5-hkscs-2008"), want)
        self.assertEqual(b"".decode("big5-hkscs-2008"), "")

    def test_strict_errors_carry_the_offsets(self):
        for data, start, end in ILLEGAL:
            with self.subTest(data=data):
                with self.assertRaises(UnicodeDecodeError) as caught:
                    data.decode("big5-hkscs-2008")
                exc = caught.exception
                self.assertEqual((exc.encoding, exc.start, exc.end), ("big5-hkscs-2008", start, end))
                self.assertEqual(exc.object, data)
                self.assertEqual(exc.reason, "illegal multibyte sequence")

    def test_ignore_and_replace_match_the_module(self):
        for data, _, _ in ILLEGAL:
            with self.subTest(data=data):
                self.assertEqual(data.decode("big5-hkscs-2008", "ignore"), command(data, "-c"))
                self.assertEqual(data.decode("big5-hkscs-2008", "replace"),
                                 command(data, "--substitute"))
        many = b"\xff" * 1000 + SAMPLE_BYTES + b"\x80\xa4"
        self.assertEqual(many.decode("big5-hkscs-2008", "replace"), command(many, "--substitute"))

    @unittest.skipIf(hkiconv._codec is not None, "counts the opens of the ctypes path, which the "
                     "compiled part does not take (test_extension.Counts counts its own)")
    def test_illegal_sequences_are_measured_by_the_module(self):
        # The module says how long each sequence it stopped at is; the codec
        # opens no conversions of its own to find out.
        opened = []
        real = hkiconv._library.Conversion

        class Counting(real):
            def __init__(self, *args, **kwargs):
                opened.append(args)
                super().__init__(*args, **kwargs)

        hkiconv._library.Conversion = Counting
        # Nothing kept from earlier calls: the one opened is counted.
        hkiconv._library._pool.kept = {}
        try:
            got = (b"\xa4\x85\xa4\n\x81\x40\xff" * 50).decode("big5-hkscs-2008", "replace")
        finally:
            hkiconv._library.Conversion = real
        self.assertEqual(got, "\ufffd\ufffd\n\ufffd\ufffd" * 50)
        self.assertEqual(len(opened), 1)

    def test_replace_and_ignore_given_by_the_module_match_a_handler(self):
        # The module answers "replace" and "ignore" itself; handlers doing
        # the same one error at a time reach the same text, whole and split.
        codecs.register_error("test_codec.replace", lambda exc: ("\ufffd", exc.end))
        codecs.register_error("test_codec.ignore", lambda exc: ("", exc.end))
        rng = random.Random(20)
        pieces = [b"\xa4\x40", b"\x88\x62", b"\x81\x40", b"\xa4", b"\x80", b"\xff", b"a",
                  b"\n", b"\xa1\x5a", b"\xfe", b"\x87\x7a", b"\xc8\xfe", b"\xa0"]
        for _ in range(400):
            data = b"".join(rng.choice(pieces) for _ in range(rng.randrange(1, 25)))
            for errors in ("replace", "ignore"):
                with self.subTest(data=data, errors=errors):
                    want = data.decode("big5-hkscs-2008", "test_codec." + errors)
                    self.assertEqual(data.decode("big5-hkscs-2008", errors), want)
                    split = rng.randrange(len(data) + 1)
                    dec = codecs.getincrementaldecoder("big5-hkscs-2008")(errors)
                    got = dec.decode(data[:split]) + dec.decode(data[split:], final=True)
                    self.assertEqual(got, want)

    def test_slices_of_a_large_input(self):
        # A large input is decoded a slice at a time; characters, errors and
        # handlers across the slices' ends give what one slice gives.
        data = (SAMPLE_BYTES + b"\xa4\x40\xff\x81\x40\xa4\n\x88\x62") * 3 + b"\xa4"
        want = {errors: data.decode("big5-hkscs-2008", errors)
                for errors in ("replace", "ignore", "backslashreplace")}
        with self.assertRaises(UnicodeDecodeError) as caught:
            data.decode("big5-hkscs-2008")
        first = caught.exception.start
        real = hkiconv._SLICE
        try:
            for size in (4, 5, 7, 64):
                hkiconv._SLICE = size
                for errors, text in want.items():
                    with self.subTest(size=size, errors=errors):
                        self.assertEqual(data.decode("big5-hkscs-2008", errors), text)
                with self.assertRaises(UnicodeDecodeError) as caught:
                    data.decode("big5-hkscs-2008")
                self.assertEqual(caught.exception.start, first)
                dec = codecs.getincrementaldecoder("big5-hkscs-2008")("replace")
                self.assertEqual(dec.decode(data) + dec.decode(b"", True), want["replace"])
        finally:
            hkiconv._SLICE = real

    def test_large_input_built_in_place(self):
        # From a size up the text is measured first and then written into a
        # text of that size; it must be the very text the joined parts give,
        # of every width, and ask each handler once per error.
        texts = [b"plain ascii\n" * 3, b"\x88\x66 \xa1\xb2 abc",  # U+00CA, a Latin-1 form
                 SAMPLE_BYTES, b"x\x87\x45y" + SAMPLE_BYTES]           # U+27267, beyond U+FFFF
        calls = []

        def counting(exc):
            calls.append(exc.start)
            return "<%d>" % exc.start, exc.end
        codecs.register_error("test_codec.counting", counting)
        bad = b"\xff\xa4\x40\x81\x40\xa4"
        real = hkiconv._BUILT_IN_PLACE
        for data in texts + [t + bad for t in texts] + [b"", bad]:
            for errors in ("strict", "replace", "ignore", "test_codec.counting"):
                for final in (True, False):
                    with self.subTest(data=data, errors=errors, final=final):
                        calls.clear()
                        try:
                            want = hkiconv.decode(data, errors, final)
                        except UnicodeDecodeError as exc:
                            want = (exc.start, exc.end)
                        asked = list(calls)
                        calls.clear()
                        hkiconv._BUILT_IN_PLACE = 0
                        try:
                            got = hkiconv.decode(data, errors, final)
                        except UnicodeDecodeError as exc:
                            got = (exc.start, exc.end)
                        finally:
                            hkiconv._BUILT_IN_PLACE = real
                        self.assertEqual(got, want)
                        self.assertEqual(hash(got), hash(want))
                        self.assertEqual(calls, asked)
                        if isinstance(got[0], str) and got[0]:
                            self.assertEqual(sys.getsizeof(got[0]), sys.getsizeof(want[0]))

    def test_read_only_views_are_read_in_place(self):
        # bytes.decode gives the codec a read-only view of the bytes; so may
        # a caller. Large ones are read where they are, and errors still
        # carry bytes.
        data = SAMPLE_BYTES * 1000 + b"\xff"
        for source in (data, memoryview(data), memoryview(bytearray(data)).toreadonly()):
            with self.subTest(type(source)):
                self.assertEqual(codecs.decode(source, "big5-hkscs-2008", "replace"),
                                 SAMPLE_BYTES.decode("big5-hkscs-2008") * 1000 + "\ufffd")
                with self.assertRaises(UnicodeDecodeError) as caught:
                    codecs.decode(source, "big5-hkscs-2008")
                self.assertEqual(caught.exception.object, data)

    def test_other_error_handlers(self):
        self.assertEqual(b"A\xffB".decode("big5-hkscs-2008", "backslashreplace"), "A\\xffB")
        # The lead byte before the space is illegal by itself; the space
        # then decodes as itself.
        self.assertEqual(b"A\xa4\x20B".decode("big5-hkscs-2008", "surrogateescape"),
                         "A\udca4 B")

    def test_cut_off_character_at_the_end(self):
        with self.assertRaises(UnicodeDecodeError) as caught:
            b"ab\xa4".decode("big5-hkscs-2008")
        self.assertEqual((caught.exception.start, caught.exception.end), (2, 3))
        self.assertEqual(caught.exception.reason, "incomplete multibyte sequence")
        self.assertEqual(b"ab\xa4".decode("big5-hkscs-2008", "replace"), "ab\ufffd")
        self.assertEqual(b"ab\xa4".decode("big5-hkscs-2008", "ignore"), "ab")


class Incremental(unittest.TestCase):
    def test_every_split(self):
        want = SAMPLE_BYTES.decode("big5-hkscs-2008")
        for size in (1, 2, 3, 7):
            dec = codecs.getincrementaldecoder("big5-hkscs-2008")()
            got = "".join(dec.decode(SAMPLE_BYTES[i:i + size])
                          for i in range(0, len(SAMPLE_BYTES), size))
            got += dec.decode(b"", final=True)
            self.assertEqual(got, want, size)

    def test_state_and_reset(self):
        dec = codecs.getincrementaldecoder("big5-hkscs-2008")()
        self.assertEqual(dec.decode(b"A\xa4"), "A")
        state = dec.getstate()
        self.assertEqual(state[0], b"\xa4")
        self.assertEqual(dec.decode(b"\x40"), "\u4e00")
        dec.setstate(state)
        self.assertEqual(dec.decode(b"\x40", final=True), "\u4e00")
        dec.decode(b"\xa4")
        dec.reset()
        self.assertEqual(dec.decode(b"B", final=True), "B")

    def test_cut_off_at_the_final_chunk(self):
        dec = codecs.getincrementaldecoder("big5-hkscs-2008")()
        self.assertEqual(dec.decode(b"ab\xa4"), "ab")
        with self.assertRaises(UnicodeDecodeError):
            dec.decode(b"", final=True)
        dec = codecs.getincrementaldecoder("big5-hkscs-2008")("replace")
        self.assertEqual(dec.decode(b"ab\xa4") + dec.decode(b"", final=True), "ab\ufffd")

    def test_errors_inside_chunks(self):
        dec = codecs.getincrementaldecoder("big5-hkscs-2008")("replace")
        got = dec.decode(b"A\xff\xa4") + dec.decode(b"\x40\x80") + dec.decode(b"", final=True)
        self.assertEqual(got, "A\ufffd\u4e00\ufffd")


class Files(unittest.TestCase):
    def setUp(self):
        fd, self.path = tempfile.mkstemp()
        with os.fdopen(fd, "wb") as f:
            f.write(SAMPLE_BYTES)
        self.want = command(SAMPLE_BYTES)

    def tearDown(self):
        os.unlink(self.path)

    def test_read_whole(self):
        with open(self.path, encoding="big5-hkscs-2008", newline="") as f:
            self.assertEqual(f.read(), self.want)

    def test_reads_that_split_characters(self):
        for chunk in (1, 2, 3, 5):
            with open(self.path, encoding="big5-hkscs-2008", newline="") as f:
                f._CHUNK_SIZE = chunk  # the text layer reads this many bytes at a time
                got = []
                while True:
                    piece = f.read(1)
                    if not piece:
                        break
                    got.append(piece)
                self.assertEqual("".join(got), self.want, chunk)

    def test_lines_tell_and_seek(self):
        with open(self.path, encoding="big5hkscs2008", newline="") as f:
            f._CHUNK_SIZE = 3
            first = f.readline()
            mark = f.tell()
            rest = f.read()
            f.seek(mark)
            self.assertEqual(f.read(), rest)
        self.assertEqual(first + rest, self.want)

    def test_stream_reader_reports_a_character_cut_by_the_end(self):
        # As the interpreter's own big5hkscs reader does.
        for codec in ("big5hkscs", "big5-hkscs-2008"):
            with self.subTest(codec):
                reader = codecs.getreader(codec)(io.BytesIO(b"a\xa4"))
                with self.assertRaises(UnicodeDecodeError) as caught:
                    reader.read()
                self.assertEqual(caught.exception.reason, "incomplete multibyte sequence")
                self.assertEqual(codecs.getreader(codec)(io.BytesIO(b"a\xa4"), "replace").read(),
                                 "a\ufffd")
                self.assertEqual(codecs.getreader(codec)(io.BytesIO(b"a\xa4"), "ignore").read(), "a")
                lines = codecs.getreader(codec)(io.BytesIO(b"ab\nc\xa4"), "replace").readlines()
                self.assertEqual(lines, ["ab\n", "c\ufffd"])
        # A read of no bytes does not end the stream.
        reader = codecs.getreader("big5-hkscs-2008")(io.BytesIO(b"a\xa4\x40"))
        self.assertEqual(reader.read(2, 1), "a")
        self.assertEqual(reader.read(0, 1), "")
        self.assertEqual(reader.read(), "\u4e00")
        # Asked for fewer characters than the end gives, the reader keeps
        # the rest for the next read.
        reader = codecs.getreader("big5-hkscs-2008")(io.BytesIO(b"\xa4\x40\x80\xa4"), "replace")
        self.assertEqual([reader.read(chars=1) for _ in range(4)], ["\u4e00", "\ufffd", "\ufffd", ""])

    def test_codecs_open_reports_a_character_cut_by_the_end(self):
        with open(self.path, "ab") as f:
            f.write(b"\xa4")
        with codecs.open(self.path, encoding="big5-hkscs-2008") as f:
            with self.assertRaises(UnicodeDecodeError):
                f.read()
        with codecs.open(self.path, encoding="big5-hkscs-2008", errors="replace") as f:
            self.assertEqual(f.read(), self.want + "\ufffd")

    def test_stream_reader(self):
        reader = codecs.getreader("big5-hkscs-2008")(io.BytesIO(SAMPLE_BYTES))
        got = []
        while True:
            piece = reader.read(1, 3)  # at most 3 bytes a read
            if not piece:
                break
            got.append(piece)
        self.assertEqual("".join(got), self.want)


class Loading(unittest.TestCase):
    def failed_decode(self, code="b'A'.decode('big5-hkscs-2008')", **env):
        done = subprocess.run([sys.executable, "-c", "import hkiconv; " + code],
                              env=dict(os.environ, **env), stderr=subprocess.PIPE, check=False)
        self.assertNotEqual(done.returncode, 0)
        # One error, and no second one from the half-made object's cleanup.
        self.assertEqual(done.stderr.count(b"Traceback"), 1, done.stderr)
        self.assertNotIn(b"Exception ignored", done.stderr)
        return done.stderr

    def test_missing_library_is_reported(self):
        stderr = self.failed_decode(HKICONV_LIBRARY="/nonexistent/libhkiconv.so.1")
        self.assertIn(b"HKICONV_LIBRARY", stderr)

    def test_missing_module_is_reported(self):
        stderr = self.failed_decode(HKICONV_MODULE_DIR="/nonexistent")
        self.assertIn(b"/nonexistent/BIG5-HKSCS2008%UTF-8.so", stderr)
        stderr = self.failed_decode("'A'.encode('big5-hkscs-2008')", HKICONV_MODULE_DIR="/nonexistent")
        self.assertIn(b"/nonexistent/UTF-8%BIG5-HKSCS2008.so", stderr)


if __name__ == "__main__":
    unittest.main()
