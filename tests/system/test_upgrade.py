"""Firmware upgrades through the virtual device: QMPT names judged by LOAD, card
programming over the simulator's card boot loader (one slot, every card of a type,
injected faults, two uploads from two ports), progress on the panel FIFO, and the
core daemon replacing itself."""
import os
import random
import select
import subprocess
import time

import pytest

from conftest import LIMIT, boot_described, wait_for
from q3packet import Link

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("MOX_BUILD_DIR", os.path.join(TOP, "build"))
JOB_LIMIT = 120  # a job's outcome: programming cards takes a while


def image(card_type, major, minor, build, size=1500, seed=1):
    """A card image as the simulator reads it: its first four bytes are the attributes
    the card then reports (type, major << 4 | minor, link/MCU byte, build)."""
    rnd = random.Random(seed)
    return bytes([card_type, (major << 4) | minor, 0x10, build]) + bytes(
        rnd.randrange(256) for _ in range(size - 4))


def link(vdev):
    return Link(sock=vdev.tcp(timeout=LIMIT))


def start_load(lk, name, data):
    """LOAD name,size and the upload; the acknowledgement lines. The device
    stores another port's upload for a moment after that port's last
    acknowledgement and answers busy meanwhile: ask again, as a control system
    would."""
    for _ in range(40):
        lk.command("LOAD %s,%d" % (name, len(data)))
        # Another job's result lines reach every port and may come first.
        ready = lk.line_starting(("~01@LOAD %s," % name.upper(), "~01@ ERR 006"))
        if ready != "~01@ ERR 006":
            break
        time.sleep(0.25)
    assert ready == "~01@LOAD %s,%d READY" % (name.upper(), len(data)), ready
    acks = lk.upload(data)
    assert acks and all(a.endswith(" OK") for a in acks), acks


def outcome(lk, limit=JOB_LIMIT):
    """Per-card lines and the final line of a job, as they reach this port."""
    lines = []
    while True:
        line = lk.line_starting("~01@LOAD", limit)
        assert line is not None, "no outcome, got %r" % lines
        lines.append(line)
        if line.endswith(" ERR 007") or line.endswith(" ERR 016") or (
                line.endswith(" OK") and "QMPT" in line):
            return lines


def load(vdev, name, data):
    """One upload on a new link, to the end of its job: the outcome lines."""
    lk = link(vdev)
    try:
        start_load(lk, name, data)
        return outcome(lk)
    finally:
        lk.close()


def card(vdev, slot):
    """The simulator's line for a slot as a dict of its key=value words."""
    for line in vdev.ctl("cards"):
        words = line.split()
        if words and words[0] == str(slot):
            return {"line": line, "app": "app=1" in words, "boot": "mode=boot" in words}
    pytest.fail("no slot %d in ctl cards" % slot)


def module_ver(vdev, slot):
    return vdev.q3("MODULE-VER? %d" % slot)


@pytest.fixture(scope="module")
def vdev(make_vdev):
    """The progress test plays the front-panel program on its FIFO pair, so the
    device boots without the program (it would take the frames)."""
    return boot_described(make_vdev, "--no-panel")


@pytest.fixture(scope="module")
def ports(vdev):
    """Ports per card of the module's device (box 16: 2)."""
    return 2


# ---------------------------------------------------------------------------
# Names

NAMES = [
    # (load parameters, reply) -- the first is the example of a valid name
    ("MATRIX[IN2_41&42_1.2.3]_N.QMPT,20480", "~01@LOAD MATRIX[IN2_41&42_1.2.3]_N.QMPT,20480 READY"),
    ("MATRIX[IN2_41_1.2.3]_N.QMPT", "~01@LOAD ERR 003"),             # -1 no comma
    ("MATRIX_IN2_41_1.2.3_N.QMPT,20", "~01@LOAD ERR 003"),           # -1 no [
    ("[XX2_41_1.2.3]_N.QMPT,20", "~01@LOAD ERR 003"),                # -2 target
    ("[IN2_41&&42_1.2.3]_N.QMPT,20", "~01@LOAD ERR 003"),            # -2 types
    ("[IN2_41_1.2]_N.QMPT,20", "~01@LOAD ERR 003"),                  # -3 version
    ("[IN2_41_1.2.3]_X.QMPT,20", "~01@LOAD ERR 003"),                # -4 suffix
    ("[IN2_41_1.2.3]_3.QMPT,2X", "~01@LOAD ERR 003"),                # -5 size
    ("[IN4_41_1.2.3]_3.QMPT,20", "~01@LOAD ERR 003"),                # -5 ports per card
    ("[IN2_41_1.2.3]_17.QMPT,20", "~01@LOAD ERR 003"),               # -6 input in an output slot
    ("[IN2_41_1.2.3]_3.QMPT,1", "~01@LOAD ERR 023"),                 # size below 2
    ("README.TXT,10", "~01@LOAD ERR 003"),                           # no upgrade file
    ("../../NANDFLASH/[IN2_41_1.2.3]_3.QMPT,20", "~01@LOAD ERR 003"),
    (".HIDDEN[IN2_41_1.2.3]_3.QMPT,20", "~01@LOAD ERR 003"),
    ("A;REBOOT[IN2_41_1.2.3]_3.QMPT,20", "~01@LOAD ERR 003"),
    ("$(REBOOT)[IN2_41_1.2.3]_3.QMPT,20", "~01@LOAD ERR 003"),
    ("A`REBOOT`[IN2_41_1.2.3]_3.QMPT,20", "~01@LOAD ERR 003"),
    ("%s[IN2_41_1.2.3]_3.QMPT,20" % ("X" * 60), "~01@LOAD ERR 003"),  # longer than 63
]


def test_names_are_judged_before_anything_is_stored(vdev):
    for text, reply in NAMES:
        lk = link(vdev)
        try:
            lk.command("LOAD " + text)
            assert lk.line_starting("~01@LOAD") == reply, text
        finally:
            lk.close()
        if reply.endswith("READY"):
            # The unfinished transfer is dropped after its time-out.
            wait_for(lambda: vdev.q3("VERSION?").startswith("~01@VERSION"), 60, "the transfer's end")
    listing = vdev.sh("ls -a /tmp")
    assert "REBOOT" not in listing and "HIDDEN" not in listing and "XXXX" not in listing
    assert vdev.core_pid()


# ---------------------------------------------------------------------------
# Cards

def read_panel_frames(panel, seconds):
    """Raw upgrade notices (cmd 0x20) seen on the panel FIFO for a while."""
    seen = []
    end = time.time() + seconds
    buf = b""
    while time.time() < end:
        if select.select([panel.r], [], [], 0.2)[0]:
            chunk = os.read(panel.r, 4096)
            buf += chunk
    i = 0
    while True:
        i = buf.find(b"\xeb\x90\x20", i)
        if i < 0 or i + 4 > len(buf):
            break
        n = buf[i + 3]
        seen.append(bytes(buf[i:i + 5 + n]))
        i += 5 + n
    return seen


def test_one_slot_upgraded_with_progress_on_panel_and_ports(vdev):
    from test_panel import Panel
    panel = Panel(vdev)
    other = vdev.q3_udp()
    other.quiet()
    lk = link(vdev)
    try:
        name = "CARD[IN2_41_1.3.9]_1.QMPT"
        start_load(lk, name, image(41, 1, 3, 9, size=3000))
        frames = read_panel_frames(panel, 3)
        lines = outcome(lk)
    finally:
        lk.close()
        panel.close()
    assert lines == ["~01@LOAD 1,1,1 OK", "~01@LOAD %s,3000 OK" % name], lines
    # Every other ASCII port hears the same lines.
    other.note("~01@LOAD 1,1,1 OK", JOB_LIMIT)
    other.note("~01@LOAD %s,3000 OK" % name, JOB_LIMIT)
    other.close()
    # Board progress for slot 1 (code 1), then transfer progress 0 ... 100 and the end.
    assert b"\xeb\x90\x20\x03\x06\x00\x01\x0f" in frames, frames
    values = [f[5] for f in frames if f[3:5] == b"\x02\x05"]
    assert values[0] == 0 and 100 in values and values[-1] == 255, values
    assert module_ver(vdev, 1) == "~01@MODULE-VER 1,01.03.0009"
    c = card(vdev, 1)
    assert "1.3.9" in c["line"] and c["app"] and not c["boot"], c
    # The description file says the new version too.
    from test_config import parsed
    wait_for(lambda: parsed(vdev)["data"]["card"][0]["fw_info"][0]["version"] == "1.3.9", LIMIT,
             "the new version in the description file")
    assert parsed(vdev)["data"]["card"][0]["type"] == 41


def test_all_cards_of_a_type(vdev):
    name = "OUTS[OUT2_42_1.4.2]_N.QMPT"
    lines = load(vdev, name, image(42, 1, 4, 2, size=1200, seed=2))
    slots = [5, 6, 7, 8, 13, 14, 15, 16]
    assert lines == ["~01@LOAD %d,%d,8 OK" % (s, i + 1) for i, s in enumerate(slots)] + [
        "~01@LOAD %s,1200 OK" % name], lines
    for s in slots:
        assert module_ver(vdev, s) == "~01@MODULE-VER %d,01.04.0002" % s
        assert "1.4.2" in card(vdev, s)["line"]
    # Nothing of the other side changed.
    assert module_ver(vdev, 2) == "~01@MODULE-VER 2,01.00.0003"


FAULTS = ["boot-refuse", "ack-lost 1", "nak 0 4", "verdict", "mute-after 2"]


@pytest.mark.parametrize("fault", FAULTS)
def test_fault_ends_in_an_error_and_a_later_upload_recovers(vdev, fault):
    slot = 3
    name = "C%d[IN2_41_1.5.%d]_%d.QMPT" % (FAULTS.index(fault), FAULTS.index(fault), slot)
    data = image(41, 1, 5, FAULTS.index(fault), size=2600, seed=3)
    vdev.ctl("fault", str(slot), *fault.split())
    lines = load(vdev, name, data)
    assert lines == ["~01@LOAD %d,1,1 FAIL" % slot, "~01@LOAD ERR 016"], (fault, lines)
    c = card(vdev, slot)
    if fault == "boot-refuse":
        assert c["app"], c  # never left its program
    else:
        assert not c["app"] and c["boot"], c  # waits in its boot loader
    vdev.ctl("fault", str(slot), "none")
    lines = load(vdev, name, data)
    assert lines == ["~01@LOAD %d,1,1 OK" % slot, "~01@LOAD %s,2600 OK" % name], (fault, lines)
    assert module_ver(vdev, slot) == "~01@MODULE-VER %d,01.05.%04d" % (slot, FAULTS.index(fault))
    assert card(vdev, slot)["app"]


def deferred_reply(lk):
    """The handshake's lines on the uploading port: its OK, then the upload's
    confirmation (or None when none comes)."""
    lk.send(b"#\r")
    return lk.line_starting("~01@ "), lk.line_starting("~01@LOAD", 10)


def test_a_failed_job_is_confirmed_as_failed_on_the_next_handshake(vdev):
    slot = 10
    name = "S[IN2_41_1.8.1]_%d.QMPT" % slot
    data = image(41, 1, 8, 1, size=2000, seed=8)
    vdev.ctl("fault", str(slot), "silent")
    lk = link(vdev)
    try:
        start_load(lk, name, data)
        assert outcome(lk) == ["~01@LOAD %d,1,1 FAIL" % slot, "~01@LOAD ERR 016"]
        assert deferred_reply(lk) == ("~01@ OK", "~01@LOAD %s,%d ERR 016" % (name, len(data)))
        # Told once.
        assert deferred_reply(lk) == ("~01@ OK", None)
    finally:
        lk.close()
        vdev.ctl("fault", str(slot), "none")
    # Programmed again, as after any failed job: the tests after this one find
    # every card in its application.
    assert load(vdev, name, data)[-1] == "~01@LOAD %s,%d OK" % (name, len(data))


def test_power_cut_mid_transfer_then_a_second_upload_succeeds(vdev):
    slot = 12
    name = "P[IN2_41_1.7.1]_%d.QMPT" % slot
    data = image(41, 1, 7, 1, size=5000, seed=6)
    # The card stops answering after two packets; its power goes while the
    # firmware still waits for the third acknowledgement.
    vdev.ctl("fault", str(slot), "mute-after", "2")
    lk = link(vdev)
    try:
        start_load(lk, name, data)
        vdev.ctl("card", "power", str(slot), "off")
        time.sleep(0.5)
        vdev.ctl("card", "power", str(slot), "on")
        lines = outcome(lk)
    finally:
        lk.close()
    assert lines == ["~01@LOAD %d,1,1 FAIL" % slot, "~01@LOAD ERR 016"], lines
    vdev.ctl("fault", str(slot), "none")
    assert not card(vdev, slot)["app"]
    lines = load(vdev, name, data)
    assert lines == ["~01@LOAD %d,1,1 OK" % slot, "~01@LOAD %s,5000 OK" % name], lines
    assert module_ver(vdev, slot) == "~01@MODULE-VER %d,01.07.0001" % slot


def test_two_uploads_from_two_ports_run_one_after_the_other(vdev):
    # A third port only listens: result lines reach every port, in the order the jobs ran.
    a, b, watcher = link(vdev), link(vdev), link(vdev)
    try:
        start_load(a, "A[IN2_41_1.6.1]_2.QMPT", image(41, 1, 6, 1, size=20000, seed=4))
        # The first job usually still runs while the second file comes in; it waits its turn.
        start_load(b, "B[IN2_41_1.6.2]_4.QMPT", image(41, 1, 6, 2, size=1500, seed=5))
        seen = outcome(watcher) + outcome(watcher)
    finally:
        a.close()
        b.close()
        watcher.close()
    assert seen == ["~01@LOAD 2,1,1 OK", "~01@LOAD A[IN2_41_1.6.1]_2.QMPT,20000 OK",
                    "~01@LOAD 4,1,1 OK", "~01@LOAD B[IN2_41_1.6.2]_4.QMPT,1500 OK"], seen
    assert module_ver(vdev, 2) == "~01@MODULE-VER 2,01.06.0001"
    assert module_ver(vdev, 4) == "~01@MODULE-VER 4,01.06.0002"


def test_edid_file_goes_to_every_input(vdev):
    from test_edid import gedid, new_edid
    lk = link(vdev)
    try:
        edid = new_edid(gedid(lk, 0, 1), 0x3C)
        name = "E[EDID_X_1.0.0]_300.QMPT"
        start_load(lk, name, edid)
        assert outcome(lk)[-1] == "~01@LOAD %s,256 OK" % name
        for n in (1, 9, 16):
            assert gedid(lk, 0, n) == edid, n
    finally:
        lk.close()


# ---------------------------------------------------------------------------
# The core replaces itself

def wait_core(vdev, other_than):
    return wait_for(lambda: (vdev.core_pid() not in (0, other_than)) and vdev.core_pid(), 120,
                    "a new core daemon")


def handshake(vdev):
    """'#' on a new connection once the core answers: its lines up to a pause."""
    def attempt():
        try:
            lk = link(vdev)
        except OSError:
            return None
        try:
            lk.send(b"#\r")
            first = lk.line(5)
            if first is None:
                return None
            lines = [first]
            while True:
                more = lk.line(2)
                if more is None:
                    return lines
                lines.append(more)
        except (ConnectionError, OSError):
            return None
        finally:
            lk.close()
    return wait_for(attempt, 120, "the core's handshake")


def test_core_self_upgrade_and_a_program_that_cannot_run(make_vdev, tmp_path):
    dev = make_vdev()
    wait_for(lambda: dev.q3("EXT-CFGFILE?").endswith("EXT-CFGFILE 1"), 300, "the description file")
    new = str(tmp_path / "core")
    subprocess.run(["strip", "-o", new, os.path.join(BUILD, "core", "mox_core_veve")], check=True)
    with open(new, "rb") as f:
        program = f.read()
    old_pid = dev.core_pid()
    name = "CORE[APP_X_9.9.9]_0.QMPT"
    lk = link(dev)
    try:
        start_load(lk, name, program)
    finally:
        lk.close()
    wait_core(dev, old_pid)
    # The new daemon answers the LOAD on the same port type and address.
    lines = handshake(dev)
    assert "~01@LOAD %s,%d OK" % (name, len(program)) in lines, lines
    assert dev.sh("cmp /nandflash/mox_core_veve /nandflash/daemons/oldbak/mox_core_veve.last.bak"
                  " >/dev/null && echo same || echo differ").strip() == "differ"
    installed = dev.sh("md5sum /nandflash/mox_core_veve").split()[0]

    # A program that cannot run: the supervisor puts the saved copy back.
    junk = bytes(random.Random(7).randrange(256) for _ in range(4000))
    old_pid = dev.core_pid()
    lk = link(dev)
    try:
        start_load(lk, "JUNK[APP_X_9.9.10]_0.QMPT", junk)
    finally:
        lk.close()
    wait_core(dev, old_pid)
    # The saved program answers the upload: it failed.
    lines = handshake(dev)
    upload = "~01@LOAD JUNK[APP_X_9.9.10]_0.QMPT,%d" % len(junk)
    assert upload + " ERR 016" in lines and upload + " OK" not in lines, lines
    assert dev.sh("md5sum /nandflash/mox_core_veve").split()[0] == installed
