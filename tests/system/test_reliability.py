"""Short versions of the reliability campaigns (tests/reliability: load, crash, power
cut, power cut during upgrades) and the injection probes, on one device for the module.

The campaigns' long runs are commands with figures (tests/reliability/README.md).
"""
import os
import sqlite3
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "reliability"))
import crash  # noqa: E402
import load  # noqa: E402
import powercut  # noqa: E402
import rel  # noqa: E402
import upgrade_powercut  # noqa: E402

MARK = "/tmp/INJ"
# Shell metacharacters, quotes, a newline, SQL and a path out of a folder; each tries
# to create MARK (as a file, or a file whose name begins with it).
PAYLOADS = [
    ";touch %s1" % MARK, "$(touch %s2)" % MARK, "`touch %s3`" % MARK, "|touch %s4" % MARK,
    "&&touch %s5&" % MARK, "'\";touch %s6;'" % MARK, "a\ntouch %s7" % MARK,
    "X';DROP TABLE sysconf;--", "../../../../tmp/INJ8", "..%2F..%2Fetc%2Fpasswd",
    "../../../etc/passwd",
]
# Commands whose parameter text reaches a shell command, an SQL statement or a path,
# with the parameter placed where the text goes ("%s").
PROBES = [
    "NAME %s", "NET-IP %s", "NET-MASK %s", "NET-GATE %s", "NET-CONFIG 0,%s,255.255.0.0,192.168.0.1",
    "NET-CONFIG 0,192.168.1.39,255.255.0.0,%s", "NET-DHCP %s", "ETH-PORT TCP,%s", "EXT-ETH-PORT TCP,%s",
    "EXT-PING %s", "EXT-LOG %s", "EXT-LOG 1,%s", "LOG-TAIL? %s", "EXT-TELNETD %s", "BAUD %s",
    "TIME %s", "TIME MON,%s,10:00:00", "FCT-MODEL %s", "FCT-SN %s", "FCT-MAC %s", "GET %s",
    "LOAD %s,10", "MODULE-LOAD %s,10", "MODULE-ISP 1,%s,8,0,1,5",
]

MARK_ADDRESS = "255@"
MARK_REPLY = "~255@ OK"


def probe_lines():
    for probe in PROBES:
        for payload in PAYLOADS:
            yield probe % payload


def cleaned(payload):
    """A setting as the device keeps it: up to a line end, upper case, no blanks."""
    return payload.split("\n")[0].upper().replace(" ", "")


def sent_as_lines(text):
    """A newline inside a payload ends the line where the device splits it (CR or LF)."""
    return text.replace("\n", "\r")


@pytest.fixture(scope="module")
def dev(vdev):
    d = rel.Device(vdev.dir)
    d.tcp_port, d.udp_port = vdev.tcp_port, vdev.udp_port
    return d


def test_load_short(dev):
    """4 TCP and 4 UDP clients x 100 mixed commands: every reply, every notification,
    whole lines, and the core's threads and descriptors back to their baseline."""
    fig = load.load_campaign(dev, 4, 4, 100, seed=7, with_interference=False)
    assert fig["load"]["commands"] == 800


def test_crash_short(dev):
    """A few SIGKILLs of the core while a client switches, stores and renames."""
    fig = crash.campaign(dev, 3, seed=5)
    assert fig["trials"] == 3


def test_powercut_short(dev):
    """A few power cuts of the whole board during the same writes."""
    fig = crash.campaign(dev, 2, seed=9, cut=powercut.cut)
    assert fig["trials"] == 2


def test_injection_probes_execute_nothing_and_leave_no_folder(vdev):
    """Nothing a probe carried was run (no marker file), no
    stored setting holds anything but a literal value or its old one, the database
    is whole, and GET never hands out a file from outside its folder."""
    dev = rel.Device(vdev.dir)
    dev.tcp_port, dev.udp_port = vdev.tcp_port, vdev.udp_port
    before = {q: vdev.q3(q) for q in ("NAME?", "MODEL?", "SN?", "NET-IP?", "NET-MASK?", "NET-GATE?")}
    answers = []
    with vdev.q3_tcp() as c:
        for line in probe_lines():
            # Not every probe is answered (a "|" makes a command list, EXT-TELNETD
            # answers nothing): a handshake under an address nobody uses follows it, and
            # the port answers in order, so its reply ends the probe's. Without it (a
            # probe that left the port in another mode) a short quiet ends them.
            c.send(sent_as_lines(line) + "\r#" + MARK_ADDRESS)
            end = time.time() + 2
            while MARK_REPLY not in c.lines and c._pump(end):
                if MARK_REPLY not in c.lines:
                    end = min(end, time.time() + 1)
            answers.append((line, [r for r in c.lines if r != MARK_REPLY]))
            c.lines = []
    # GET with a path out of its folder is refused, never the file's text.
    for line, replies in answers:
        if line.startswith("GET "):
            assert not [r for r in replies if r.startswith("~01@GET ") and " ERR " not in r], (line, replies)
    # Nothing ran: no marker in the device's /tmp (nor anywhere a ../ could reach).
    found = vdev.sh("ls -d /tmp/INJ* /INJ* /nandflash/INJ* /nandflash/*/INJ* 2>/dev/null; true")
    assert found.strip() == "", found
    # Settings are unchanged or hold the literal text; nothing half-parsed.
    for q, old in before.items():
        now = vdev.q3(q)
        assert now == old or any(now.endswith(" " + cleaned(p)) for p in PAYLOADS), (q, old, now)
    db = dev.nand(*crash.DB)
    with sqlite3.connect("file:%s?mode=ro" % db, uri=True) as con:
        assert con.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
        assert con.execute("SELECT count(*) FROM sysconf").fetchone()[0] > 0
    assert vdev.q3("").endswith(" OK")


def test_upgrade_powercut_short(dev):
    """A power cut during a card's first-generation programming, a chip's negotiated
    programming and the core's self-upgrade: the board comes back with a working core,
    the card or chip holds its old or new image or waits in its boot loader, nothing
    reported done that was not, and the next upload programs it."""
    # The jobs' lengths on this device (cards paced at 50 ms an answer) are known:
    # no uncut job is timed first, and the core is not uploaded again after its cut.
    fig = upgrade_powercut.campaign(dev, 3, seed=4, kinds=("card", "chip", "core"), pace_ms=50,
                                    windows={"card": 1.5, "chip": 2.0, "core": 15.0}, recover_core=False)
    assert fig["trials"] == 3
