"""Drive a Zilog Z86E02/E04/E08 OTP programmer from Python.

One :class:`Programmer` is one programmer on one serial port, held (locked against
every other program) while it is open::

    import torvek

    with torvek.Programmer("usb:A10KZP9L", chip="E08", zone=(0, 0x7FF)) as p:
        p.blank()
        p.write("fw.hex", progress=lambda done, total: print(done, "of", total))
        p.verify("fw.hex")
        data = p.read()          # the zone's bytes
        s = p.checksum()         # the 16-bit sum of the zone

A failure raises a subclass of :class:`Error`: :class:`NotBlank` and :class:`Mismatch`
(with ``.address``, ``.expected`` and ``.actual``), :class:`NoContact`,
:class:`OptionFailed`, :class:`Cancelled`, :class:`FileError`, :class:`BadArgument`,
:class:`PortError`.

The module is a ctypes binding of the C library libtorvek.so.1 (torvek/torvek.h): no
compiled extension, nothing to build for each Python version. ctypes releases the GIL
for the whole of each call into the library, so programmers on several ports run at
once from several threads, and :meth:`Programmer.cancel` works from any other thread.
The library is the one named by $TORVEK_LIBRARY, else the one installed beside this
module, else libtorvek.so.1 as the dynamic linker finds it.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import threading
from typing import Callable, Optional, Tuple, Union

__all__ = [
    "Programmer", "load_file", "Error", "NotBlank", "Mismatch", "NoContact", "OptionFailed",
    "Cancelled", "FileError", "BadArgument", "PortError", "Progress", "Image",
    "OPTION_EPROM_PROTECT", "OPTION_LOW_EMI", "OPTION_AUTO_LATCH_DSB", "OPTION_WDT_ENABLE",
    "OPTION_EPROM_TEST_DSB", "OPTION_RC_OSCILLATOR", "MAX_MEMORY",
]

#: A progress callback: ``progress(done, total)`` after every byte of a run, in the
#: thread that runs it.
Progress = Callable[[int, int], None]
#: What :meth:`Programmer.write` and :meth:`Programmer.verify` take: a code file's path
#: (Intel HEX, S-records or binary, by its extension) or the bytes themselves, indexed by
#: chip address (``image[a]`` is address ``a``), reaching the zone's upper address.
Image = Union[str, "os.PathLike[str]", bytes, bytearray, memoryview]

# The option bits (which ones a chip and topmark offer differs).
OPTION_EPROM_PROTECT = 0x01
OPTION_LOW_EMI = 0x02
OPTION_AUTO_LATCH_DSB = 0x04
OPTION_WDT_ENABLE = 0x08
OPTION_EPROM_TEST_DSB = 0x10
OPTION_RC_OSCILLATOR = 0x20
#: The largest chip's memory in bytes (Z86E08).
MAX_MEMORY = 2048

_OK = 0
_E_NOT_BLANK = -1
_E_MISMATCH = -2
_E_NO_CONTACT = -3
_E_OPTION_FAILED = -4
_E_CANCELLED = -5
_E_BAD_ARGUMENT = -6
_E_PORT = -7
_E_FILE = -8


class Error(Exception):
    """A failed call. ``code`` is the library's return code, ``address`` where the run
    stopped (None where no run took place)."""

    def __init__(self, message: str, code: int, address: Optional[int] = None) -> None:
        super().__init__(message)
        self.code = code
        self.address = address


class _ByteDiffers(Error):
    def __init__(self, message: str, code: int, address: int, expected: int, actual: int) -> None:
        super().__init__(message, code, address)
        self.expected = expected
        self.actual = actual


class NotBlank(_ByteDiffers):
    """The blank test met a byte that is not FFh: ``.address``, ``.expected`` (FFh) and
    ``.actual`` (the chip's byte)."""


class Mismatch(_ByteDiffers):
    """A write or verify met a chip byte that differs from the image: ``.address``,
    ``.expected`` (the image's byte) and ``.actual`` (the chip's)."""


class NoContact(Error):
    """The programmer did not answer, or stopped answering at ``.address``."""


class OptionFailed(Error):
    """The code was written and checked, but the option bits were not confirmed."""


class Cancelled(Error):
    """:meth:`Programmer.cancel` stopped the run at ``.address``."""


class FileError(Error):
    """A code file cannot be read or is not well-formed (the message says where)."""


class BadArgument(Error, ValueError):
    """An unknown chip or topmark, a zone outside the chip, an image too short for the zone."""


class PortError(Error):
    """The port cannot be opened: missing, in use by another program, not a serial line."""


_ERRORS = {
    _E_NOT_BLANK: NotBlank, _E_MISMATCH: Mismatch, _E_NO_CONTACT: NoContact,
    _E_OPTION_FAILED: OptionFailed, _E_CANCELLED: Cancelled, _E_BAD_ARGUMENT: BadArgument,
    _E_PORT: PortError, _E_FILE: FileError,
}

_PROGRESS_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint)
_library: Optional[ctypes.CDLL] = None
_library_lock = threading.Lock()


def _candidates() -> list:
    named = os.environ.get("TORVEK_LIBRARY")
    if named:
        return [named]
    found = []
    try:
        from torvek import _location  # written by the install
        beside = os.path.normpath(os.path.join(os.path.dirname(__file__), _location.LIBRARY))
        if os.path.exists(beside):
            found.append(beside)
    except ImportError:
        pass
    by_name = ctypes.util.find_library("torvek")
    if by_name:
        found.append(by_name)
    found.append("libtorvek.so.1")
    return found


def _declare(lib: ctypes.CDLL) -> None:
    handle, uint, size, text = ctypes.c_void_p, ctypes.c_uint, ctypes.c_size_t, ctypes.c_char_p
    buffer, puint = ctypes.c_char_p, ctypes.POINTER(ctypes.c_uint)
    signatures = {
        "torvek_open": (ctypes.c_int, [text, text, ctypes.POINTER(ctypes.c_void_p)]),
        "torvek_close": (None, [handle]),
        "torvek_set_zone": (ctypes.c_int, [handle, uint, uint]),
        "torvek_get_zone": (ctypes.c_int, [handle, puint, puint, puint]),
        "torvek_set_options": (ctypes.c_int, [handle, text, uint]),
        "torvek_set_progress": (None, [handle, _PROGRESS_FN, ctypes.c_void_p]),
        "torvek_cancel": (None, [handle]),
        "torvek_blank": (ctypes.c_int, [handle]),
        "torvek_read": (ctypes.c_int, [handle, ctypes.c_void_p, size]),
        "torvek_write": (ctypes.c_int, [handle, buffer, size]),
        "torvek_verify": (ctypes.c_int, [handle, buffer, size]),
        "torvek_checksum": (ctypes.c_int, [handle, puint]),
        "torvek_last_address": (uint, [handle]),
        "torvek_last_mismatch": (ctypes.c_int, [handle, puint, puint, puint]),
        "torvek_last_message": (text, [handle]),
        "torvek_strerror": (text, [ctypes.c_int]),
        "torvek_load_file": (ctypes.c_int, [text, ctypes.c_void_p, size, ctypes.c_void_p, size]),
    }
    for name, (restype, argtypes) in signatures.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes


def _lib() -> ctypes.CDLL:
    global _library
    with _library_lock:
        if _library is None:
            tried = []
            for candidate in _candidates():
                try:
                    lib = ctypes.CDLL(candidate)  # CDLL, not PyDLL: the GIL is let go in every call
                except OSError as error:
                    tried.append(f"{candidate}: {error}")
                    continue
                _declare(lib)
                _library = lib
                break
            else:
                raise ImportError("libtorvek.so.1 not found (" + "; ".join(tried) + ")")
        return _library


def _strerror(code: int) -> str:
    return _lib().torvek_strerror(code).decode()


def _path(file: Union[str, "os.PathLike[str]"]) -> bytes:
    return os.fsencode(file)


def load_file(path: Union[str, "os.PathLike[str]"], size: int = MAX_MEMORY) -> bytes:
    """The code file at ``path`` as ``size`` bytes indexed by address, FFh where the file
    sets nothing. Read strictly by its extension: ``.hex`` Intel HEX; ``.s19``, ``.s28``,
    ``.s37``, ``.srec``, ``.mot`` S-records; anything else binary from address 0.
    Raises :class:`FileError` (the message says why and where) or :class:`BadArgument`."""
    image = ctypes.create_string_buffer(size)
    why = ctypes.create_string_buffer(512)
    code = _lib().torvek_load_file(_path(path), image, size, why, len(why))
    if code != _OK:
        message = why.value.decode(errors="replace") or _strerror(code)
        raise _ERRORS.get(code, Error)(message, code)
    return image.raw


class Programmer:
    """One programmer on one port, held from construction to :meth:`close` (or the end
    of the ``with`` block).

    ``port`` is a tty path, ``COM1``/``COM2`` (as the torvek program maps them:
    $TORVEK_COM1, else /dev/ttyS0) or ``usb:SERIAL``, the USB adapter with that serial
    number. ``chip`` is ``E02``, ``E04``, ``E08`` (or ``Z86E02`` ...). ``zone`` is
    ``(lower, upper)``, inclusive; the whole chip when not given. ``topmark`` and
    ``options`` are the option bits programmed after every write (``OPTION_*``); the
    bits must be ones the chip and topmark offer. ``progress`` is the default callback
    of every operation.

    One thread at a time uses a Programmer; :meth:`cancel` may come from any thread.
    """

    def __init__(self, port: str, chip: str, zone: Optional[Tuple[int, int]] = None,
                 topmark: Optional[str] = None, options: int = 0,
                 progress: Optional[Progress] = None) -> None:
        lib = _lib()
        self._lib = lib
        self._handle: Optional[int] = None
        self.port = port
        self.chip = chip
        self.progress = progress
        handle = ctypes.c_void_p()
        code = lib.torvek_open(os.fsencode(port), chip.encode(), ctypes.byref(handle))
        if code != _OK:
            what = f"cannot open {port}" if code == _E_PORT else f"port {port!r}, chip {chip!r}"
            raise _ERRORS.get(code, Error)(f"{_strerror(code)}: {what}", code)
        self._handle = handle.value
        try:
            if zone is not None:
                self.set_zone(*zone)
            if topmark is not None or options:
                self.set_options(topmark, options)
        except Error:
            self.close()
            raise

    # -- the handle -----------------------------------------------------------------

    def close(self) -> None:
        """Lets the port go (with the line settings it was found with). Idempotent."""
        if self._handle is not None:
            self._lib.torvek_close(self._handle)
            self._handle = None

    def __enter__(self) -> "Programmer":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    def __repr__(self) -> str:
        state = "open" if self._handle is not None else "closed"
        return f"<torvek.Programmer {self.port!r} {self.chip} {state}>"

    def _open_handle(self) -> int:
        if self._handle is None:
            raise BadArgument("the programmer is closed", _E_BAD_ARGUMENT)
        return self._handle

    def _fail(self, code: int) -> Error:
        lib, handle = self._lib, self._handle
        message = (lib.torvek_last_message(handle) or b"").decode(errors="replace") or _strerror(code)
        address = int(lib.torvek_last_address(handle))
        if code in (_E_NOT_BLANK, _E_MISMATCH):
            a, e, c = ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()
            lib.torvek_last_mismatch(handle, ctypes.byref(a), ctypes.byref(e), ctypes.byref(c))
            return _ERRORS[code](message, code, a.value, e.value, c.value)
        return _ERRORS.get(code, Error)(message, code, address)

    def _check(self, code: int) -> None:
        if code != _OK:
            raise self._fail(code)

    # -- settings ---------------------------------------------------------------------

    def set_zone(self, lower: int, upper: int) -> None:
        """Every later operation runs over ``lower..upper`` (inclusive, inside the chip)."""
        self._check(self._lib.torvek_set_zone(self._open_handle(), lower, upper))

    @property
    def zone(self) -> Tuple[int, int]:
        """The zone in force, ``(lower, upper)``."""
        lower, upper = ctypes.c_uint(), ctypes.c_uint()
        self._check(self._lib.torvek_get_zone(self._open_handle(), ctypes.byref(lower), ctypes.byref(upper), None))
        return lower.value, upper.value

    @zone.setter
    def zone(self, zone: Tuple[int, int]) -> None:
        self.set_zone(*zone)

    @property
    def memory_top(self) -> int:
        """The chip's highest address (7FFh for the Z86E08)."""
        top = ctypes.c_uint()
        self._check(self._lib.torvek_get_zone(self._open_handle(), None, None, ctypes.byref(top)))
        return top.value

    def set_options(self, topmark: Optional[str], bits: int) -> None:
        """The topmark (``STANDARD`` when None) and the option bits programmed after every
        write (0: none)."""
        mark = topmark.encode() if topmark is not None else None
        self._check(self._lib.torvek_set_options(self._open_handle(), mark, bits))

    @property
    def last_address(self) -> int:
        """Where the last run stopped: the address it would have taken next."""
        return int(self._lib.torvek_last_address(self._open_handle()))

    def cancel(self) -> None:
        """Stops the run under way (or the next one, when none is) after the current
        exchange with the programmer; it raises :class:`Cancelled`. From any thread."""
        handle = self._handle
        if handle is not None:
            self._lib.torvek_cancel(handle)

    # -- operations ---------------------------------------------------------------------

    def _run(self, call: Callable[[int], int], progress: Optional[Progress]) -> None:
        handle = self._open_handle()
        report = progress if progress is not None else self.progress
        raised: list = []
        callback = None
        if report is not None:
            def relay(_user: Optional[int], done: int, total: int) -> None:
                if raised:
                    return
                try:
                    report(done, total)
                except BaseException as error:  # ends the run, raised when it has stopped
                    raised.append(error)
                    self._lib.torvek_cancel(handle)
            callback = _PROGRESS_FN(relay)
            self._lib.torvek_set_progress(handle, callback, None)
        try:
            code = call(handle)
        finally:
            if callback is not None:
                self._lib.torvek_set_progress(handle, _PROGRESS_FN(), None)
        if raised:
            raise raised[0]
        self._check(code)

    def _image(self, image: Image) -> bytes:
        if isinstance(image, (bytes, bytearray, memoryview)):
            return bytes(image)
        return load_file(image, self.memory_top + 1)

    def blank(self, progress: Optional[Progress] = None) -> None:
        """Checks that every byte of the zone is FFh; :class:`NotBlank` at the first that is not."""
        self._run(self._lib.torvek_blank, progress)

    def write(self, image: Image, progress: Optional[Progress] = None) -> None:
        """Programs the zone from ``image`` (a code file's path, or bytes indexed by chip
        address), checking every byte as it goes in, then the option bits when set."""
        data = self._image(image)
        self._run(lambda handle: self._lib.torvek_write(handle, data, len(data)), progress)

    def verify(self, image: Image, progress: Optional[Progress] = None) -> None:
        """Compares the chip's zone with ``image``; :class:`Mismatch` at the first byte that differs."""
        data = self._image(image)
        self._run(lambda handle: self._lib.torvek_verify(handle, data, len(data)), progress)

    def read(self, progress: Optional[Progress] = None) -> bytes:
        """The chip's zone: ``data[0]`` is the zone's lower address."""
        lower, upper = self.zone
        buffer = ctypes.create_string_buffer(upper + 1)
        self._run(lambda handle: self._lib.torvek_read(handle, buffer, upper + 1), progress)
        return buffer.raw[lower:upper + 1]

    def checksum(self, progress: Optional[Progress] = None) -> int:
        """The 16-bit sum of the chip's zone bytes."""
        total = ctypes.c_uint()
        self._run(lambda handle: self._lib.torvek_checksum(handle, ctypes.byref(total)), progress)
        return total.value
