"""Second-generation QMPT containers through the virtual device: a container programs
a card with the first-generation transfer and a chip with the negotiated one (line speed,
packet size, segment handshake) over the simulator's boot loader; containers that name
a target they cannot install, or hold no good sub-file, are never answered as success."""
import os
import struct

import pytest

from conftest import LIMIT, wait_for
from test_upgrade import card, image, link, module_ver, outcome, start_load

MARK = b"MOXUP000"


def body(program, platform=1, address=0, customs=b"", wait=0):
    """One sub-file body: the fixed segment (platform, start address, wait), the custom
    segments, the continuation flag 0, the program length and the program; its
    checksum in bytes 62-63."""
    fixed = bytearray(64)
    fixed[9] = platform
    fixed[14:18] = struct.pack(">I", address)
    fixed[18:20] = struct.pack(">H", wait)
    block = bytes(fixed) + customs + b"\x00"
    b = bytearray(bytes([len(block)]) + block + struct.pack(">I", len(program)) + program)
    b[62] = b[63] = 0
    s = sum(b) & 0xFFFF
    b[62:64] = struct.pack(">H", s or 1)
    return bytes(b)


def container(*bodies):
    return MARK + b"".join(struct.pack(">I", len(b)) + b for b in bodies)


def run(vdev, name, data):
    lk = link(vdev)
    try:
        start_load(lk, name, data)
        return outcome(lk)
    finally:
        lk.close()


def test_container_programs_a_card(vdev):
    name = "CARD[IN2_41_1.4.2]_2.QMPT"
    data = container(body(image(41, 1, 4, 2, size=2500, seed=7)))
    lines = run(vdev, name, data)
    assert lines == ["~01@LOAD 2,1,1 OK", "~01@LOAD %s,%d OK" % (name, len(data))], lines
    assert module_ver(vdev, 2) == "~01@MODULE-VER 2,01.04.0002"
    c = card(vdev, 2)
    assert "1.4.2" in c["line"] and c["app"] and not c["boot"], c


def test_container_programs_a_chip_with_the_negotiated_transfer(vdev):
    program = bytes((i * 31 + 5) & 0xFF for i in range(9000))  # three 4101-byte packets
    name = "CHIP[IN2_41_9.9.9]_3.QMPT"
    data = container(body(program, platform=2, address=0x8000, customs=b"\x03abc\x02xy", wait=1))
    lines = run(vdev, name, data)
    assert lines == ["~01@LOAD 3,1,1 OK", "~01@LOAD %s,%d OK" % (name, len(data))], lines
    with open(os.path.join(vdev.dir, "sim-state", "card_3.chip"), "rb") as f:
        assert f.read() == program
    # The line is back at its normal speed: the card still answers.
    assert module_ver(vdev, 3).startswith("~01@MODULE-VER 3,")


def test_containers_that_cannot_be_installed_are_errors(vdev):
    good = body(image(41, 1, 4, 3))
    bad = bytearray(good)
    bad[-1] ^= 0x55
    cases = [
        ("NOSUB[IN2_41_1.4.3]_2.QMPT", container(bytes(bad)), "~01@LOAD ERR 007"),
        ("CORE2[APP_X_1.0.0]_0.QMPT", container(good, good), "~01@LOAD ERR 016"),
        ("EDID2[EDID_X_1.0.0]_300.QMPT", container(good), "~01@LOAD ERR 016"),
        ("CHIP0[IN2_41_9.9.9]_2.QMPT", container(body(b"x" * 600, platform=2, address=0)),
         "~01@LOAD ERR 016"),
    ]
    before = module_ver(vdev, 2)
    for name, data, last in cases:
        lines = run(vdev, name, data)
        assert lines[-1] == last, (name, lines)
    assert module_ver(vdev, 2) == before
    out = vdev.exec("ls", "/tmp").stdout.split()
    assert not [n for n in out if "QMPT" in n], out


def chip_image(vdev, slot):
    try:
        with open(os.path.join(vdev.dir, "sim-state", "card_%d.chip" % slot), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


# (fault, the card's line) -- a refused speed is not an error: the transfer runs at 19200.
CHIP_FAULTS = [
    ("speed-refuse", "OK"),
    ("segment-refuse", "FAIL"),     # the fixed segment
    ("segment-refuse 2", "FAIL"),   # the second custom segment
    ("no-verdict", "FAIL"),
]


@pytest.mark.parametrize("fault,result", CHIP_FAULTS)
def test_chip_fault_ends_in_its_reply_with_the_line_back_at_19200(vdev, fault, result):
    slot = 3
    i = CHIP_FAULTS.index((fault, result))
    program = bytes((n * 13 + i) & 0xFF for n in range(5000 + i))
    name = "CF%d[IN2_41_9.9.9]_%d.QMPT" % (i, slot)
    data = container(body(program, platform=2, address=0x8000, customs=b"\x03abc\x02xy"))
    before = chip_image(vdev, slot)
    vdev.ctl("fault", str(slot), *fault.split())
    try:
        lines = run(vdev, name, data)
    finally:
        vdev.ctl("fault", str(slot), "none")
    last = "~01@LOAD %s,%d OK" % (name, len(data)) if result == "OK" else "~01@LOAD ERR 016"
    assert lines == ["~01@LOAD %d,1,1 %s" % (slot, result), last], (fault, lines)
    assert chip_image(vdev, slot) == (program if result == "OK" else before), fault
    # The card was told 19200 again (the simulator shows any other speed) and hears the
    # line (it only hears the speed it was last told); the next upload programs the chip.
    assert "speed=" not in card(vdev, slot)["line"], fault
    # A card whose transfer failed may take a poll or two to answer its version again.
    wait_for(lambda: module_ver(vdev, slot).startswith("~01@MODULE-VER %d,01." % slot), LIMIT,
             "card %d's version after %s" % (slot, fault))
    again = program[::-1]
    lines = run(vdev, name, container(body(again, platform=2, address=0x8000)))
    assert lines[0] == "~01@LOAD %d,1,1 OK" % slot, (fault, lines)
    assert chip_image(vdev, slot) == again, fault


def test_card_without_verdict_waits_in_its_boot_loader_until_the_next_upload(vdev):
    slot = 4
    name = "NV[IN2_41_1.4.6]_%d.QMPT" % slot
    data = container(body(image(41, 1, 4, 6, size=2600, seed=9)))
    vdev.ctl("fault", str(slot), "no-verdict")
    try:
        lines = run(vdev, name, data)
    finally:
        vdev.ctl("fault", str(slot), "none")
    assert lines == ["~01@LOAD %d,1,1 FAIL" % slot, "~01@LOAD ERR 016"], lines
    c = card(vdev, slot)
    assert not c["app"] and c["boot"], c
    lines = run(vdev, name, data)
    assert lines == ["~01@LOAD %d,1,1 OK" % slot, "~01@LOAD %s,%d OK" % (name, len(data))], lines
    assert module_ver(vdev, slot) == "~01@MODULE-VER %d,01.04.0006" % slot
