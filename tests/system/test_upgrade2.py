"""Second-generation QMPT containers through the virtual device: a container programs
a card with the first-generation transfer and a chip with the negotiated one (line speed,
packet size, segment handshake) over the simulator's boot loader; containers that name
a target they cannot install, or hold no good sub-file, are never answered as success."""
import os
import struct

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
