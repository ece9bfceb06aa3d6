"""Loads libhkiconv with ctypes and wraps the few calls the codec needs."""

import ctypes
import errno
import os
import sys
import threading

# The environment variable that names the library file to load, ahead of
# every other place.
LIBRARY_ENV = "HKICONV_LIBRARY"

_SONAME = "libhkiconv.so.1"
_INVALID = ctypes.c_void_p(-1).value
_SIZE_MAX = ctypes.c_size_t(-1).value
# What hkiconv_stop() says of a well-formed sequence without a character.
STOP_UNMAPPED = 2



class _Attr(ctypes.Structure):
    _fields_ = [("module_dir", ctypes.c_char_p), ("flags", ctypes.c_int)]


class LibraryNotFound(OSError):
    """libhkiconv.so.1 is nowhere the package looks for it."""


def _candidates():
    """Where the library is looked for, in this order; the first that loads
    is used:
      1. the path in the environment variable HKICONV_LIBRARY, if it is set
         (and then nothing else);
      2. the library installed with this package by `cmake --install`
         (recorded in _installed.py, relative to the package);
      3. libhkiconv.so.1 through the dynamic loader: LD_LIBRARY_PATH and the
         system's library directories, where the libhkiconv1 package puts it.
    """
    path = os.environ.get(LIBRARY_ENV)
    if path:
        yield path
        return
    try:
        from . import _installed  # written at install time
    except ImportError:
        _installed = None
    if _installed is not None:
        here = os.path.dirname(os.path.abspath(__file__))
        yield os.path.normpath(os.path.join(here, _installed.LIBRARY_RELATIVE))
    yield _SONAME


def _load():
    errors = []
    for path in _candidates():
        try:
            lib = ctypes.CDLL(path, use_errno=True)
            _declare(lib)
        except (OSError, AttributeError) as exc:
            errors.append(str(exc))
            continue
        return lib
    raise LibraryNotFound(
        errno.ENOENT,
        "the big5-hkscs-2008 codec needs the hkiconv library %s, which was not found: "
        "install the libhkiconv1 package, or set %s to the path of %s (tried: %s)"
        % (_SONAME, LIBRARY_ENV, _SONAME, "; ".join(errors)))


def _declare(lib):
    """Gives the calls their C types; AttributeError for a library that
    lacks one of them."""
    lib.hkiconv_open_attr.restype = ctypes.c_void_p
    lib.hkiconv_open_attr.argtypes = [ctypes.c_char_p, ctypes.c_char_p,
                                      ctypes.POINTER(_Attr)]
    lib.hkiconv.restype = ctypes.c_size_t
    lib.hkiconv.argtypes = [ctypes.c_void_p,
                            ctypes.POINTER(ctypes.c_void_p),
                            ctypes.POINTER(ctypes.c_size_t),
                            ctypes.POINTER(ctypes.c_void_p),
                            ctypes.POINTER(ctypes.c_size_t)]
    lib.hkiconv_close.restype = ctypes.c_int
    lib.hkiconv_close.argtypes = [ctypes.c_void_p]
    lib.hkiconv_last_error.restype = ctypes.c_char_p
    lib.hkiconv_last_error.argtypes = []
    lib.hkiconv_stop.restype = ctypes.c_int
    lib.hkiconv_stop.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_size_t)]


_lib = None


def library():
    global _lib
    if _lib is None:
        _lib = _load()
    return _lib


# Behaviour bits of the module (the host library passes them on unchanged).
ILLEGAL_SUBSTITUTE = 0x0002
ILLEGAL_DROP = 0x0100
NONID_DROP = 0x0800

BIG5 = b"BIG5-HKSCS2008"
UTF8 = b"UTF-8"


class Conversion:
    """One open conversion, by default from BIG5-HKSCS2008 to UTF-8."""

    # What close() and __del__ find when __init__ failed before the handle
    # was open: nothing to close, so the failure is reported once.
    _lib = None
    _handle = None
    # The output buffer, kept for the next call of the same conversion.
    _out = None
    _room = 0
    _args = None

    def __init__(self, flags=0, tocode=UTF8, fromcode=BIG5):
        lib = library()
        attr = _Attr(None, flags)
        handle = lib.hkiconv_open_attr(tocode, fromcode, ctypes.byref(attr))
        if handle is None or handle == _INVALID:
            err = ctypes.get_errno()
            raise OSError(err, "cannot open the %s to %s conversion: %s"
                          % (fromcode.decode(), tocode.decode(),
                             lib.hkiconv_last_error().decode("utf-8", "replace")))
        self._lib = lib
        self._handle = handle

    def close(self):
        if self._handle is not None:
            self._lib.hkiconv_close(self._handle)
            self._handle = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        self.close()

    def _buffers(self, room):
        """The output buffer and the four counts the calls go through, made
        once and kept, so that a call costs no allocation of its own."""
        if self._out is None or self._room < room:
            self._out = ctypes.create_string_buffer(room)
            self._room = room
            self._out_address = ctypes.addressof(self._out)
        if self._args is None:
            self._inptr = ctypes.c_void_p()
            self._inleft = ctypes.c_size_t()
            self._outptr = ctypes.c_void_p()
            self._outleft = ctypes.c_size_t()
            self._stopped = ctypes.c_size_t()
            self._args = (ctypes.byref(self._inptr), ctypes.byref(self._inleft),
                          ctypes.byref(self._outptr), ctypes.byref(self._outleft))

    def _call(self, flush, pieces):
        """One module call, repeated while the output is full; what it wrote
        is appended to pieces. Returns the errno it ended with, or 0."""
        inp, inleft, outp, outleft = self._args
        if flush:
            inp = inleft = None
        outptr = self._outptr
        outcount = self._outleft
        hkiconv = self._lib.hkiconv
        handle = self._handle
        start = self._out_address
        room = self._room
        while True:
            outptr.value = start
            outcount.value = room
            r = hkiconv(handle, inp, inleft, outp, outleft)
            err = ctypes.get_errno() if r == _SIZE_MAX else 0
            written = room - outcount.value
            if written:
                # Only what was written is copied, not the whole buffer.
                pieces.append(ctypes.string_at(start, written))
            if err != errno.E2BIG:
                return err

    def convert(self, address, size, flush=False):
        """Converts size bytes at address, in one call as far as the module
        is concerned.

        Returns (output pieces, bytes consumed, errno or 0, length, unmapped):
        the call ends at the end of the input (0), at illegal input or a
        character without a form in the target (EILSEQ) or at a cut-off
        character (EINVAL); everything before that is converted. For EILSEQ
        and EINVAL, length is the number of bytes of the sequence in front of
        which the module stopped (at least 1), else 0; unmapped tells a
        well-formed sequence without a character from a malformed one.

        The conversion is back in its initial state afterwards. With flush,
        what it held back (a character waiting for one that may compose with
        it) is written first; without, it is dropped.
        """
        # At most four bytes of output come of each input byte; the output
        # is taken in pieces of bounded size so that no call allocates in
        # proportion to all the input that remains.
        self._buffers(4 * min(size, 1 << 16) + 16)
        pieces = []
        self._inptr.value = address
        self._inleft.value = size
        err = self._call(False, pieces)
        left = self._inleft.value
        length = 0
        unmapped = False
        if err in (errno.EILSEQ, errno.EINVAL):
            # Asked before the reset below, which starts a record of its own.
            kind = self._lib.hkiconv_stop(self._handle, ctypes.byref(self._stopped))
            if kind > 0:
                length = self._stopped.value
            unmapped = kind == STOP_UNMAPPED
            length = max(1, min(length, left))
        elif err:
            raise OSError(err, "the hkiconv conversion failed")
        if flush:
            flushed = self._call(True, pieces)
            if flushed:
                raise OSError(flushed, "the hkiconv conversion failed to write what it held")
        else:
            # Back to the initial state, whatever the call ended with.
            self._lib.hkiconv(self._handle, None, None, None, None)
        return pieces, size - left, err, length, unmapped


_pool = threading.local()


def take(flags=0, tocode=UTF8, fromcode=BIG5):
    """An open conversion for one call of the codec: one kept from an earlier
    call of the same thread, else a new one. Give it back with give()."""
    key = (flags, tocode, fromcode)
    kept = getattr(_pool, "kept", None)
    if kept is None:
        kept = _pool.kept = {}
    free = kept.get(key)
    if free:
        return free.pop()
    conv = Conversion(flags, tocode, fromcode)
    conv.key = key
    return conv


def give(conv):
    """Keeps a conversion for the next call of the thread; every conversion
    is in its initial state between calls of convert(). An error handler
    that decodes or encodes again takes another one meanwhile."""
    free = _pool.kept.setdefault(conv.key, [])
    if len(free) < 4:
        free.append(conv)
    else:
        conv.close()


class InputBuffer:
    """The address of bytes-like data for Conversion.convert, without a copy
    where the data allows it: bytes are read where they are, and so is any
    writable contiguous buffer (bytearray, array, mmap); anything else is
    copied once."""

    _view = None

    def __init__(self, data):
        if isinstance(data, bytes):
            self.data = data
            self._keep = ctypes.c_char_p(data)
            self.address = ctypes.cast(self._keep, ctypes.c_void_p).value
            self.size = len(data)
            return
        view = memoryview(data)
        if not view.c_contiguous:
            view = memoryview(view.tobytes())
        if view.ndim != 1 or view.format != "B":
            view = view.cast("B")
        self.size = view.nbytes
        if not view.readonly and self.size:
            self.data = view
            self._keep = (ctypes.c_char * self.size).from_buffer(view)
            self.address = ctypes.addressof(self._keep)
            return
        if self.size and _read_only_buffer(self, view):
            # bytes.decode() hands a codec of its own a read-only view of the
            # bytes, which are read where they are.
            self.data = view
            return
        self.data = bytes(view)
        self._keep = ctypes.c_char_p(self.data)
        self.address = ctypes.cast(self._keep, ctypes.c_void_p).value

    def as_bytes(self):
        """The data as bytes, for an exception object; copied at most once."""
        if not isinstance(self.data, bytes):
            self.data = bytes(self.data)
        return self.data

    def release(self):
        # A bytearray cannot be resized while a ctypes array is made on it.
        self._keep = None
        if self._view is not None:
            _buffer_calls[1](ctypes.byref(self._view))
        self._view = None
        self.data = None


class _PyBuffer(ctypes.Structure):
    # The interpreter's Py_buffer.
    _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.c_void_p),
                ("len", ctypes.c_ssize_t), ("itemsize", ctypes.c_ssize_t),
                ("readonly", ctypes.c_int), ("ndim", ctypes.c_int),
                ("format", ctypes.c_char_p), ("shape", ctypes.c_void_p),
                ("strides", ctypes.c_void_p), ("suboffsets", ctypes.c_void_p),
                ("internal", ctypes.c_void_p)]


_buffer_calls = None


def _read_only_buffer(source, view):
    """Points source at the bytes of a large read-only contiguous view
    through the interpreter's buffer calls, where it has them; False where
    not, or where a copy costs less."""
    global _buffer_calls
    if source.size < (1 << 16):
        return False
    if _buffer_calls is None:
        try:
            get = ctypes.pythonapi.PyObject_GetBuffer
            release = ctypes.pythonapi.PyBuffer_Release
        except (AttributeError, OSError):
            _buffer_calls = False
        else:
            get.restype = ctypes.c_int
            get.argtypes = [ctypes.py_object, ctypes.POINTER(_PyBuffer), ctypes.c_int]
            release.restype = None
            release.argtypes = [ctypes.POINTER(_PyBuffer)]
            _buffer_calls = (get, release)
    if not _buffer_calls:
        return False
    get, release = _buffer_calls
    buffer = _PyBuffer()
    if get(view, ctypes.byref(buffer), 0) != 0:  # PyBUF_SIMPLE
        return False
    if buffer.len != source.size or not buffer.buf:
        release(ctypes.byref(buffer))
        return False
    source._view = buffer
    source.address = buffer.buf
    return True


# Building a text in place, through the interpreter's own calls for it: a
# text made by PyUnicode_New and not yet shared may be filled by
# PyUnicode_CopyCharacters. Only where the interpreter offers them.
_api = None


def text_builder_available():
    global _api
    if _api is None:
        try:
            api = ctypes.pythonapi
            new = api.PyUnicode_New
            copy = api.PyUnicode_CopyCharacters
            decref = api.Py_DecRef
        except (AttributeError, OSError):
            _api = False
        else:
            new.restype = ctypes.c_void_p
            new.argtypes = [ctypes.c_ssize_t, ctypes.c_uint32]
            copy.restype = ctypes.c_ssize_t
            copy.argtypes = [ctypes.c_void_p, ctypes.c_ssize_t, ctypes.py_object,
                             ctypes.c_ssize_t, ctypes.c_ssize_t]
            decref.restype = None
            decref.argtypes = [ctypes.c_void_p]
            _api = (new, copy, decref)
    return bool(_api)


# What the interpreter's text of n characters of k bytes each occupies
# beyond its header is (n + 1) * k: the width of a decoded piece is read off
# its size, without a pass over its characters.
_HEADER = sys.getsizeof("\xe9") - 2


class TextMeasure:
    """The length and the widest character of a text given in pieces."""

    def __init__(self):
        self.length = 0
        self.maxchar = 0x7F

    def add_utf8(self, piece):
        self.add_text(piece.decode("utf-8"))

    def add_text(self, text):
        self.length += len(text)
        if self.maxchar < 0x10FFFF and text and not text.isascii():
            width = (sys.getsizeof(text) - _HEADER) // (len(text) + 1)
            self.maxchar = max(self.maxchar, {1: 0xFF, 2: 0xFFFF}.get(width, 0x10FFFF))


class TextBuilder:
    """A text of a measured size and width, filled in order. The interpreter
    checks every copy against the text's length and width."""

    def __init__(self, measure):
        new, self._copy, self._decref = _api
        self.length = measure.length
        self.at = 0
        self._text = new(self.length, measure.maxchar) if self.length else None
        if self.length and not self._text:
            raise MemoryError

    def add_text(self, text):
        if text:
            self._copy(self._text, self.at, text, 0, len(text))
            self.at += len(text)

    def finish(self):
        if self.at != self.length:
            raise RuntimeError("the input changed while it was decoded")
        if self._text is None:
            return ""
        text = ctypes.cast(self._text, ctypes.py_object).value
        self.discard()
        return text

    def discard(self):
        if self._text is not None:
            self._decref(self._text)
            self._text = None
