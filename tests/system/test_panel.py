"""The panel protocol on the panel FIFO pair, as the front-panel program
speaks it: frames in /tmp/serverfifo, replies out of /tmp/clientfifo, both
reached from the host through the board's root."""
import os
import select
import time

import pytest

from conftest import boot_described, wait_for
from testkit import chip as routes

ADDR = 0x90  # the factory device address


def frame(addr, cmd, data, check=0x0F):
    return bytes([0xEB, addr, cmd, len(data)] + list(data) + [check])


def check_byte(body):
    s = sum(body) & 0xFF
    return 0x14 if s == 0xEB else s


class Panel:
    """The panel's end of the FIFO pair."""

    def __init__(self, vdev):
        root = "/proc/%d/root/tmp/" % vdev.board_pid()
        self.w = os.open(root + "serverfifo", os.O_WRONLY)
        self.r = os.open(root + "clientfifo", os.O_RDONLY | os.O_NONBLOCK)
        self.buf = b""
        self.drain()

    def close(self):
        os.close(self.w)
        os.close(self.r)

    def drain(self):
        while select.select([self.r], [], [], 0.3)[0]:
            if not os.read(self.r, 4096):
                break
        self.buf = b""

    def send(self, raw):
        os.write(self.w, raw)

    def frames(self, n, timeout=10):
        """The next n reply frames as (addr, cmd, data); checks each check byte."""
        out = []
        end = time.time() + timeout
        while len(out) < n:
            while True:
                start = self.buf.find(b"\xeb")
                if start < 0 or len(self.buf) < start + 4:
                    break
                total = 5 + self.buf[start + 3]
                if len(self.buf) < start + total:
                    break
                f = self.buf[start:start + total]
                self.buf = self.buf[start + total:]
                assert f[-1] == check_byte(f[1:-1]), f.hex()
                out.append((f[1], f[2], list(f[4:-1])))
            if len(out) >= n:
                break
            left = end - time.time()
            assert left > 0, "waited for %d frames, got %r" % (n, out)
            if select.select([self.r], [], [], left)[0]:
                self.buf += os.read(self.r, 4096)
        return out

    def ask(self, cmd, data, addr=ADDR, n=1):
        self.send(frame(addr, cmd, data))
        got = self.frames(n)
        return got[0][2] if n == 1 else got

    def silent(self, wait=0.8):
        """Nothing more arrives for a while."""
        if select.select([self.r], [], [], wait)[0]:
            self.buf += os.read(self.r, 4096)
        return self.buf == b""


N = {}


@pytest.fixture(scope="module")
def vdev(make_vdev):
    """This module plays the front-panel program itself, so the device boots
    without it (the program would take the frames off the FIFO pair)."""
    v = boot_described(make_vdev, "--no-panel")
    assert not v.exec("sh", "-c", "ls /nandflash/mox_keyboard 2>/dev/null", check=False).stdout
    return v


@pytest.fixture(scope="module")
def panel(vdev):
    counts = vdev.q3("INFO-IO?")  # "~01@INFO-IO IN 17,OUT 17": the test port counts
    N["in"], N["out"] = (int(x) for x in counts.split("IN ")[1].split(",OUT "))
    p = Panel(vdev)
    yield p
    p.close()


def test_address_counts_and_framing(panel):
    # The address query answers with the device's address in the address field.
    panel.send(frame(0x00, 0x00, [0x00]))
    assert panel.frames(1) == [(ADDR, 0x00, [0x66, 0xFA])]
    assert panel.ask(0x00, [0x00]) == [0x80, N["in"], N["out"]]
    assert panel.ask(0x00, [0x00], addr=0x50) == [0x80, N["in"], N["out"]]
    # A foreign address with command sync off is refused.
    assert panel.ask(0x00, [0x00], addr=0x33) == [0xF2]
    # A start byte inside a frame drops it; a length-0 frame never completes;
    # the check byte is not verified; 0x20 is never answered.
    panel.send(bytes([0xEB, ADDR, 0x02, 0x04, 0x01]) + bytes([0xEB, ADDR, 0x00, 0x00, 1, 2, 3]) +
               frame(ADDR, 0x20, [7, 1, 1, 2, 0, 3]) + frame(ADDR, 0x2D, [0], check=0x77))
    assert panel.frames(1) == [(ADDR, 0x2D, [1])]
    assert panel.silent()
    for cmd in (0x05, 0x31, 0x4A, 0xB2, 0xD0):
        assert panel.ask(cmd, [0]) == [0xF1], hex(cmd)
    assert panel.ask(0x2A, [0]) == [1] * 6
    assert panel.ask(0x2A, [0, 0]) == [0xF2]
    a2 = panel.ask(0xA2, [0])
    assert a2[:4] == [ADDR, N["in"], N["out"], 0x80] and a2[4] & 0xFE == 0x0E


def test_routing_reaches_the_chip_and_the_ascii_ports(vdev, panel):
    with vdev.q3_tcp() as listener:
        listener.quiet()
        assert panel.ask(0x02, [0, 2, 1, N["in"]]) == [0xFA]  # out1 <- in3, out2 <- none
        note = listener.take(lambda l: l.startswith("~01@"))
        r = routes(vdev)
        assert r[1] == 3 and r[2] == 0, r
        assert "VID" in note, note
        cur = panel.ask(0x04, [0])
        assert cur[:2] == [2, N["in"]], cur
        assert panel.ask(0x02, [0]) == [0xF7]  # odd length
        assert panel.ask(0x1B, [4]) == [0xFA]
        assert set(routes(vdev)[o] for o in range(1, N["out"] + 1)) == {5}
        assert panel.ask(0x01, [0, 1, 2, 3]) == [0xFA]
        r = routes(vdev)
        assert [r[o] for o in range(1, 5)] == [1, 2, 3, 4] and r[5] == 5
        # A list with a pair naming no output is refused whole: nothing is
        # switched and no client is told (the panel is answered OK as ever).
        listener.quiet()
        assert panel.ask(0x02, [0, 7, 200, 1]) == [0xFA]
        assert routes(vdev) == r
        assert panel.ask(0x02, [0, 8]) == [0xFA]  # out1 <- in9: the next word heard
        note = listener.take(lambda l: l.startswith("~01@VID"))
        assert note == "~01@VID 9>1 ", note


def test_presets(vdev, panel):
    assert panel.ask(0x9C, [3, 60]) == [0xF7]
    assert panel.ask(0x9C, [9, 1]) == [0xF7]
    assert panel.ask(0x9C, [1, 2, 5, 6, N["in"]]) == [0xFA]  # store out1 <- 6, out2 <- 7, out3 <- none
    got = panel.ask(0x9C, [2, 2])
    assert got[:4] == [2, 5, 6, N["in"]], got
    assert panel.ask(0x9C, [1, 2]) == [0xFA]  # recall
    r = routes(vdev)
    assert (r[1], r[2], r[3]) == (6, 7, 0), r


def edid_of(frames):
    assert [f[2][3] for f in frames] == [0x00, 0x40, 0x80, 0xC0]
    out = []
    for _, _, d in frames:
        assert len(d) == 132
        out += [(d[4 + 2 * k] & 0xF0) | (d[5 + 2 * k] & 0x0F) for k in range(64)]
    return out


def test_edid_read_and_write(vdev, panel):
    display = edid_of(panel.ask(0x9E, [0, 0, 0, 0], n=4))  # output 1's display
    assert display[:8] == [0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0]
    before = edid_of(panel.ask(0x9E, [0, 0, 1, 1], n=4))  # input 2
    assert panel.ask(0x9E, [0, 0, 7, 0]) == [0xF7]
    assert panel.ask(0x9E, [0, 0, 1, N["in"]]) == [0xF7]

    def chunk(inp, off, edid):
        split = []
        for b in edid[off:off + 64]:
            split += [b & 0xF0, b & 0x0F]
        return [0, 0, inp, off] + split

    # A chunk naming another input than the first one spoils the transfer.
    assert panel.ask(0x9F, chunk(1, 0x00, display)) == chunk(1, 0x00, display)
    assert panel.ask(0x9F, chunk(2, 0x40, display)) == [0xF7]
    assert panel.ask(0x9F, chunk(1, 0x80, display)) == [0xF7]
    for off in (0x00, 0x40, 0x80):
        assert panel.ask(0x9F, chunk(1, off, display)) == chunk(1, off, display)
    assert panel.ask(0x9F, chunk(1, 0xC0, display)) == [0xFA]
    after = edid_of(panel.ask(0x9E, [0, 0, 1, 1], n=4))
    assert after == display != before
    # Back to the card's own EDID.
    assert panel.ask(0xFD, [0x02, 1]) == [0xFA]
    assert edid_of(panel.ask(0x9E, [0, 0, 1, 1], n=4)) == before


def test_states_lock_and_protocol_switch(vdev, panel):
    online = panel.ask(0xFA, [0x00, 0x0E])
    assert online[:2] == [0x00, 0x0E] and len(online) == 19
    assert panel.ask(0xFA, [0x00, 0xF0]) == [0x00, 0xF0, 0x00, 0x03, 0x00, 0x03, 0x03]
    assert panel.ask(0xFA, [0x00, 0x77]) == [0xF2]
    with vdev.q3_tcp() as listener:
        listener.quiet()
        assert panel.ask(0xE3, [0, 1]) == [0xFA]
        listener.note("~01@LOCK-FP ON OK")
        assert panel.ask(0xE3, [1]) == [1, 1]
        assert panel.ask(0xE3, [0, 0]) == [0xFA]
    # Answered first, then the port speaks ASCII.
    assert panel.ask(0xFA, [0x03, 0x03, 0xAA, 0x55]) == [0xFA]
    time.sleep(0.5)
    os.write(panel.w, b"#\r")
    deadline = time.time() + 10
    while b"~01@ OK" not in panel.buf and time.time() < deadline:
        if select.select([panel.r], [], [], 0.5)[0]:
            panel.buf += os.read(panel.r, 4096)
    assert b"~01@ OK\r\n" in panel.buf
