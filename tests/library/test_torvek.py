"""The torvek module as installed, against torvek-sim emulators on pseudo-terminals."""

import os
import pathlib
import pydoc
import subprocess
import sys
import threading
import time

import pytest

import torvek

SIM = os.environ.get("TORVEK_SIM", "torvek-sim")


@pytest.fixture
def sim(tmp_path):
    """sim(*args, count=1): starts torvek-sim ARGS on links in tmp_path; the port's path
    (a list of them for count > 1). Every emulator is stopped at the end of the test."""
    started = []

    def start(*args, count=1):
        link = tmp_path / f"sim{len(started)}"
        extra = ["--count", str(count)] if count > 1 else []
        process = subprocess.Popen([SIM, "--link", str(link), *extra, *args],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started.append(process)
        links = [link] if count == 1 else [pathlib.Path(f"{link}{n}") for n in range(1, count + 1)]
        deadline = time.monotonic() + 5
        while not all(os.path.islink(p) for p in links):
            assert time.monotonic() < deadline, f"torvek-sim {args} made no link"
            time.sleep(0.02)
        return str(links[0]) if count == 1 else [str(p) for p in links]

    yield start
    for process in started:
        process.terminate()
    for process in started:
        process.wait(timeout=10)


def pattern(size, seed=0):
    return bytes((a * 7 + seed) & 0xFF for a in range(size))


def test_every_operation_with_progress(sim, capfd):
    port = sim("--chip", "Z86E08")
    calls = []
    with torvek.Programmer(port, chip="E08", progress=lambda d, t: calls.append((d, t))) as p:
        assert p.zone == (0, 0x7FF) and p.memory_top == 0x7FF
        p.blank()
        assert calls == [(d, 2048) for d in range(1, 2049)]
        image = pattern(2048)
        p.write(image)
        p.verify(bytearray(image))
        assert p.read() == image
        assert p.checksum() == sum(image) & 0xFFFF
        assert p.last_address == 0x800
        # A zone: read gives the zone's bytes, the sum is the zone's, progress counts the zone.
        p.zone = (0x100, 0x17F)
        mine = []
        assert p.read(progress=lambda d, t: mine.append((d, t))) == image[0x100:0x180]
        assert mine[-1] == (0x80, 0x80) and len(mine) == 0x80
        assert p.checksum() == sum(image[0x100:0x180]) & 0xFFFF
    assert "closed" in repr(p)
    p.close()  # again: nothing
    # The library writes nothing on standard output or standard error.
    assert capfd.readouterr() == ("", "")


def test_write_and_verify_a_code_file(sim, tmp_path):
    port = sim("--chip", "Z86E02")
    hex_file = tmp_path / "fw.hex"
    hex_file.write_text(":0400100001020304E2\n:00000001FF\n")
    with torvek.Programmer(port, chip="Z86E02", zone=(0x10, 0x13)) as p:
        p.write(str(hex_file))
        p.verify(hex_file)  # a path-like too
        assert p.read() == bytes([1, 2, 3, 4])
        p.zone = (0, 0x1FF)
        # Outside the file's bytes the image is FFh, as the chip still is.
        p.verify(hex_file)
    image = torvek.load_file(hex_file, 0x20)
    assert image[0x10:0x14] == bytes([1, 2, 3, 4]) and image[:0x10] == b"\xff" * 0x10
    srec = tmp_path / "fw.s19"
    srec.write_text("S107000001020304EE\nS9030000FC\n")
    assert torvek.load_file(srec, 8) == bytes([1, 2, 3, 4]) + b"\xff" * 4
    assert torvek.load_file(tmp_path / "fw.s19", 4) == bytes([1, 2, 3, 4])


@pytest.mark.parametrize("name, text, why", [
    ("sum.hex", ":0400100001020304E3\n:00000001FF\n", "sum.hex:1"),
    ("far.hex", ":0108000001F6\n:00000001FF\n", "far.hex"),
    ("big.bin", "x" * 3000, "big.bin"),
    ("none.hex", ":00000001FF\n", "sets no byte"),
], ids=["record-checksum", "past-the-chip", "too-long-binary", "no-data"])
def test_file_errors(sim, tmp_path, name, text, why):
    path = tmp_path / name
    path.write_text(text)
    with pytest.raises(torvek.FileError) as caught:
        torvek.load_file(path)
    assert why in str(caught.value) and caught.value.code == -8
    port = sim("--chip", "Z86E08")
    with torvek.Programmer(port, chip="E08") as p:
        with pytest.raises(torvek.FileError):
            p.write(path)
        p.blank()  # nothing was written
    with pytest.raises(torvek.FileError):
        torvek.load_file(tmp_path / "missing.hex")


def test_not_blank_and_mismatch_carry_their_bytes(sim):
    port = sim("--chip", "Z86E08", "--stuck", "0x42=0x00")
    with torvek.Programmer(port, chip="E08") as p:
        with pytest.raises(torvek.NotBlank) as caught:
            p.blank()
        e = caught.value
        assert (e.address, e.expected, e.actual) == (0x42, 0xFF, 0x00)
        assert isinstance(e, torvek.Error) and not isinstance(e, torvek.Mismatch)
        with pytest.raises(torvek.Mismatch) as caught:
            p.write(b"\x3c" * 2048)
        e = caught.value
        assert (e.address, e.expected, e.actual) == (0x42, 0x3C, 0x00)
        assert "0042" in str(e)
        assert p.last_address == 0x42
        # Verify: the first differing byte of the image.
        image = bytearray(b"\x3c" * 2048)
        image[0x42] = 0
        image[0x10] = 0x3D
        with pytest.raises(torvek.Mismatch) as caught:
            p.verify(image, progress=None)
        assert (caught.value.address, caught.value.expected, caught.value.actual) == (0x10, 0x3D, 0x3C)


def test_no_contact_and_option_failed(sim):
    silent = sim("--chip", "Z86E02", "--silent")
    with torvek.Programmer(silent, chip="E02") as p:
        with pytest.raises(torvek.NoContact) as caught:
            p.checksum()
        assert "no contact" in str(caught.value)
    deaf = sim("--chip", "Z86E04", "--no-option-answer")
    with torvek.Programmer(deaf, chip="E04", zone=(0, 0xF), options=torvek.OPTION_EPROM_PROTECT) as p:
        with pytest.raises(torvek.OptionFailed):
            p.write(pattern(0x10))
        p.set_options(None, 0)
        p.verify(pattern(0x400))  # the code itself went in


def test_bad_arguments_and_ports(sim, tmp_path):
    port = sim("--chip", "Z86E08")
    with pytest.raises(torvek.BadArgument):
        torvek.Programmer(port, chip="E09")
    with pytest.raises(torvek.PortError):
        torvek.Programmer(str(tmp_path / "no-tty"), chip="E08")
    with torvek.Programmer(port, chip="E08") as p:
        # The port is held while it is open.
        with pytest.raises(torvek.PortError):
            torvek.Programmer(port, chip="E08")
        with pytest.raises(torvek.BadArgument):
            p.zone = (0x10, 0x800)
        with pytest.raises(ValueError):  # BadArgument is a ValueError too
            p.set_zone(0x20, 0x10)
        with pytest.raises(torvek.BadArgument):
            p.write(b"\xff" * 0x7FF)  # one byte short of the zone
        with pytest.raises(torvek.BadArgument):
            p.set_options("SL1925", 0)
        with pytest.raises(torvek.BadArgument):
            p.set_options(None, torvek.OPTION_RC_OSCILLATOR)
        p.set_options("sl1903", torvek.OPTION_WDT_ENABLE)
    with pytest.raises(torvek.BadArgument):
        p.blank()  # closed
    with torvek.Programmer(port, chip="E08") as again:  # let go at the end of the block
        again.blank()


def test_cancel_from_another_thread(sim):
    port = sim("--chip", "Z86E08", "--line-timing")
    with torvek.Programmer(port, chip="E08") as p:
        seen = threading.Event()

        def progress(done, total):
            if done >= 40:
                seen.set()

        def canceller():
            seen.wait(10)
            p.cancel()

        thread = threading.Thread(target=canceller)
        thread.start()
        with pytest.raises(torvek.Cancelled) as caught:
            p.write(b"\x00" * 2048, progress=progress)
        thread.join()
        assert 40 <= caught.value.address < 0x800
        assert caught.value.address == p.last_address
        p.zone = (0, 0xF)
        p.verify(b"\x00" * 0x10)  # the next run starts afresh


def test_an_exception_in_the_callback_ends_the_run(sim):
    port = sim("--chip", "Z86E02")

    def progress(done, total):
        if done == 10:
            raise KeyError("enough")

    with torvek.Programmer(port, chip="E02") as p:
        with pytest.raises(KeyError):
            p.read(progress=progress)
        assert p.last_address == 10
        assert len(p.read()) == 512


def test_eight_programmers_from_eight_threads(sim):
    ports = sim("--chip", "Z86E02", "--line-timing", count=8)

    def checksum(port, results, index):
        with torvek.Programmer(port, chip="E02") as p:
            results[index] = p.checksum()

    one = [None]
    started = time.monotonic()
    checksum(ports[0], one, 0)
    alone = time.monotonic() - started

    results = [None] * 8
    threads = [threading.Thread(target=checksum, args=(port, results, i)) for i, port in enumerate(ports)]
    started = time.monotonic()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    together = time.monotonic() - started
    assert one == [0xFF * 512 & 0xFFFF] and results == [0xFF * 512 & 0xFFFF] * 8
    sys.stderr.write(f"\none checksum of a Z86E02 alone: {alone:.2f} s; eight from eight threads: {together:.2f} s\n")
    print(f"one alone {alone:.2f} s, eight at once {together:.2f} s")


def test_help_reads_well():
    text = pydoc.render_doc(torvek, renderer=pydoc.plaintext)
    for word in ("Programmer", "NotBlank", "Mismatch", "NoContact", "OptionFailed", "Cancelled",
                 "FileError", "releases the GIL", "checksum(self"):
        assert word in text, word
    assert torvek.Programmer.write.__annotations__
