"""Routing, presets, signals and displays through the virtual device, as a control system sees them.

The default 16x16 chassis with its test board: 17 usable inputs and outputs.
VID and ROUTE reply before they switch, so the chip is compared only after a
following command on the same connection has been answered.
"""
import os
import sqlite3

import pytest

from testkit import chip

PORTS = 17  # 16 ports and the test port
LIMIT = 30  # generous wait for the database


def routes(client):
    """VID? * as {output: input}."""
    reply = client.ask("VID? *")
    assert reply.startswith("~01@VID "), reply
    pairs = [p.split(">") for p in reply[len("~01@VID "):].split(",")]
    return {int(o): int(i) for i, o in pairs}


@pytest.fixture(scope="module")
def link(vdev):
    c = vdev.q3_tcp().quiet()
    yield c
    c.close()


def check_routes(vdev, client, expect):
    """VID? * (answered after every earlier switch of this connection) holds expect; the chip agrees."""
    got = routes(client)
    for out, inp in expect.items():
        assert got[out] == inp, (out, got)
    assert chip(vdev) == got


def test_vid_forms_switch_the_chip(vdev, link):
    assert link.ask("INFO-IO?") == "~01@INFO-IO IN %d,OUT %d" % (PORTS, PORTS)
    cases = [
        ("VID 1>2", "~01@VID 1>2 ", {2: 1}),
        ("VID 1>2,3>4", "~01@VID 1>2,3>4 ", {2: 1, 4: 3}),
        ("vid 6>7", "~01@VID 6>7 ", {7: 6}),
        ("V 5>*", "~01@VID 5>*", {o: 5 for o in range(1, PORTS + 1)}),
        ("VID 1>2,3>*", "~01@VID 3>*", {o: 3 for o in range(1, PORTS + 1)}),
        ("VID 0>3", "~01@VID 0>3 ", {3: 0, 4: 3}),
        ("VID 1>16,2>17,16>1", "~01@VID 1>16,2>17,16>1 ", {16: 1, 17: 2, 1: 16}),
        ("VID 8>9,9>9", "~01@VID 8>9,9>9 ", {9: 9}),  # a later pair for the same output wins
    ]
    for send, reply, expect in cases:
        assert link.ask(send) == reply, send
        check_routes(vdev, link, expect)
    assert link.ask("VID? 16") == "~01@VID 1>16"
    assert link.ask("V? 3") == "~01@VID 0>3"


def test_route_forms(vdev, link):
    assert link.ask("ROUTE 1,5,2") == "~01@ROUTE 1,5,2"
    assert link.ask("ROUTE? 1,5") == "~01@ROUTE 1,5,2"
    check_routes(vdev, link, {5: 2})
    assert link.ask("ROUTE 1,*,4") == "~01@ROUTE 1,*,4"
    assert link.ask("ROUTE? 1,*") == "~01@ROUTE 1,*" + ",4" * PORTS
    check_routes(vdev, link, {o: 4 for o in range(1, PORTS + 1)})
    assert link.ask("ROUTE 1,6,0") == "~01@ROUTE 1,6,0"
    check_routes(vdev, link, {6: 0})
    link.ask("VID 1>1,2>2,3>3")
    check_routes(vdev, link, {1: 1, 2: 2, 3: 3})


def test_refused_requests_switch_nothing(vdev, link):
    link.ask("VID 1>1,2>2,3>3,4>4,5>5")
    before = routes(link)
    cases = [
        ("VID", "~01@VID ERR 001"),
        ("VID 12", "~01@VID ERR 001"),
        ("VID 1>2,3", "~01@VID ERR 001"),
        ("VID 1>0", "~01@VID ERR 003"),
        ("VID 1>18", "~01@VID ERR 003"),
        ("VID 18>1", "~01@VID ERR 003"),
        ("VID 1>2,99>3", "~01@VID ERR 003"),
        ("VID 2>3,4>5,0>99", "~01@VID ERR 003"),
        ("VID? 0", "~01@VID ERR 003"),
        ("VID? 18", "~01@VID ERR 003"),
        ("VID? X", "~01@VID ERR 001"),
        ("ROUTE 2,1,1", "~01@ROUTE ERR 003"),
        ("ROUTE 1,0,1", "~01@ROUTE ERR 003"),
        ("ROUTE 1,1,18", "~01@ROUTE ERR 003"),
        ("ROUTE 1,*,18", "~01@ROUTE ERR 003"),
        ("ROUTE 1,1", "~01@ROUTE ERR 003"),
        ("ROUTE? 2,1", "~01@ROUTE ERR 003"),
        ("ROUTE? 1,18", "~01@ROUTE ERR 003"),
        ("PRST-RCL 0", "~01@PRST-RCL ERR 003"),
        ("PRCL 61", "~01@PRST-RCL ERR 003"),
        ("PSTO 0", "~01@PRST-STO ERR 003"),
        ("PRST-VID? 1,0", "~01@PRST-VID ERR 003"),
        ("PVID? 1", "~01@PRST-VID ERR 001"),
        ("INFO-IO? 1", "~01@INFO-IO ERR 001"),
        ("PLST? 1", "~01@PRST-LST ERR 001"),
        ("SIGNAL? 0", "~01@SIGNAL ERR 003"),
        ("DISPLAY? 18", "~01@DISPLAY ERR 003"),
        ("HDCP-MOD 1,2", "~01@HDCP-MOD ERR 003"),
        ("HDCP-STAT? 2,1", "~01@HDCP-STAT ERR 003"),
        ("LOCK-FP 2", "~01@LOCK-FP ERR 003"),
        ("LOCK-FP OFFX", "~01@LOCK-FP ERR 001"),
    ]
    for send, reply in cases:
        assert link.ask(send) == reply, send
    assert routes(link) == before
    assert chip(vdev) == before


def test_forged_notification_lines_are_refused(vdev, link):
    other = vdev.q3_tcp().quiet()
    try:
        # A line feed inside the parameter text would end the echoed line early on
        # every other port and start a line of the sender's choosing.
        link.send("1@VID 1>2\n~01@FACTORY OK")
        assert link.take(lambda line: line.startswith("~01@VID")) == "~01@VID ERR 001"
        link.ask("VID 7>8")
        other.note("~01@VID 7>8 ")
        assert not any("FACTORY" in line for line in other.lines + link.lines)
    finally:
        other.close()


def heard(sender, clients, text):
    """Every client but the sender receives the notification line text. Waiting for it
    everywhere also keeps a late notification from passing for the reply to a later command."""
    for c in clients:
        if c is not sender:
            c.note(text)


def test_changes_reach_the_other_clients_and_not_the_sender(vdev, link):
    a, b, u = vdev.q3_tcp().quiet(), vdev.q3_tcp().quiet(), vdev.q3_udp().quiet()
    serial = vdev.q3_rs232().quiet()
    everyone = (link, a, b, u, serial)
    try:
        assert a.ask("VID 2>3") == "~01@VID 2>3 "
        heard(a, everyone, "~01@VID 2>3 ")
        a.ask("INFO-IO?")  # the others have it: one writer delivers it to every port at once
        assert not a.received("~01@VID 2>3 ")

        assert b.ask("ROUTE 1,4,5") == "~01@ROUTE 1,4,5"
        heard(b, everyone, "~01@VID 5>4")
        assert u.ask("VID 6>*") == "~01@VID 6>*"
        heard(u, everyone, "~01@VID 6>*")

        # A change made over the RS-232 port reaches the network clients.
        assert serial.ask("VID 7>8,9>10") == "~01@VID 7>8,9>10 "
        heard(serial, everyone, "~01@VID 7>8,9>10 ")

        assert a.ask("PSTO 4") == "~01@PRST-STO 4"
        heard(a, everyone, "~01@PRST-STO 4")
        assert b.ask("VID 1>*") == "~01@VID 1>*"
        heard(b, everyone, "~01@VID 1>*")
        assert b.ask("PRCL 4") == "~01@PRST-RCL 4"
        heard(b, everyone, "~01@PRST-RCL 4")
        for c in everyone:
            if c is not b:
                listed = c.take(lambda line: line.startswith("~01@VID ") and line.count(">") == PORTS)
                assert "7>8," in listed and "9>10," in listed and "6>1," in listed
        check_routes(vdev, b, {8: 7, 10: 9, 1: 6, 4: 6})
        for c in (a, u, serial):
            assert not [line for line in c.lines if line.startswith("~01@")], (c.name, c.lines)
    finally:
        for c in (a, b, u, serial):
            c.close()


def test_presets(vdev, link):
    n = int(link.ask("INFO-PRST?").split("VID ")[1].split(",")[0])
    assert link.ask("INFO-PRST?") == "~01@INFO-PRST VID %d,AUD 0" % n
    link.ask("VID 1>*")
    link.ask("VID 3>2,4>5")
    assert link.ask("PRST-STO %d" % n) == "~01@PRST-STO %d" % n
    assert link.ask("PSTO 1") == "~01@PRST-STO 1"
    listed = link.ask("PLST?")[len("~01@PRST-LST "):].split(",")
    assert "1" in listed and str(n) in listed
    assert link.ask("PVID? 1,2") == "~01@PRST-VID 1,3>2"
    assert link.ask("PRST-VID? 1,*") == "~01@PRST-VID 1," + ",".join(
        "%d>%d" % ({2: 3, 5: 4}.get(o, 1), o) for o in range(1, PORTS + 1))
    link.ask("VID 9>*")
    assert link.ask("PRST-RCL 1") == "~01@PRST-RCL 1"
    check_routes(vdev, link, {o: {2: 3, 5: 4}.get(o, 1) for o in range(1, PORTS + 1)})
    # A preset never stored recalls nothing but is still answered.
    empty = next(k for k in range(2, n) if str(k) not in listed)
    assert link.ask("PRCL %d" % empty) == "~01@PRST-RCL %d" % empty
    assert link.ask("PVID? %d,2" % empty) == "~01@PRST-VID ERR 001"
    check_routes(vdev, link, {2: 3, 5: 4})


def test_signals_and_displays(vdev, link):
    watcher = vdev.q3_tcp().quiet()
    try:
        assert link.ask("SIGNAL? 3") == "~01@SIGNAL 3,1"
        assert link.ask_lines("SIGNAL? *", PORTS) == ["~01@SIGNAL %d,1" % i for i in range(1, PORTS + 1)]
        vdev.ctl("signal", "3", "off")
        heard(None, (watcher, link), "~01@SIGNAL 3,0")
        assert link.ask("SIGNAL? 3") == "~01@SIGNAL 3,0"
        vdev.ctl("signal", "3", "on")
        heard(None, (watcher, link), "~01@SIGNAL 3,1")
        assert link.ask("SIGNAL? 3") == "~01@SIGNAL 3,1"

        assert link.ask("DISPLAY? 4") == "~01@DISPLAY 4,2"
        vdev.ctl("display", "4", "disconnect")
        heard(None, (watcher, link), "~01@DISPLAY 4,0")
        assert link.ask("DISPLAY? 4") == "~01@DISPLAY 4,0"
        lines = link.ask_lines("DISPLAY? *", PORTS)
        assert lines[3] == "~01@DISPLAY 4,0" and lines[0] == "~01@DISPLAY 1,2"
        vdev.ctl("display", "4", "connect")
        heard(None, (watcher, link), "~01@DISPLAY 4,1")
        heard(None, (watcher, link), "~01@DISPLAY 4,2")
        assert link.ask("DISPLAY? 4") == "~01@DISPLAY 4,2"
    finally:
        watcher.close()


def test_hdcp_and_front_panel(vdev, link):
    assert link.ask("HDCP-MOD 2,0") == "~01@HDCP-MOD 2,0"
    assert link.ask("HDCP-MOD? 2") == "~01@HDCP-MOD 2,0"
    assert link.ask("HDCP-MOD 2,1") == "~01@HDCP-MOD 2,1"
    assert link.ask("HDCP-MOD? 2") == "~01@HDCP-MOD 2,1"
    assert link.ask("HDCP-STAT? 0,2") == "~01@HDCP-STAT 0,2,0"
    assert len(link.ask_lines("HDCP-STAT? 1,*", PORTS)) == PORTS
    # LOCK-FP answers nothing on success; the next query shows the state. The
    # front panel, told by the core, sends the lock back, which the core
    # announces to the other ports; it comes before the query, so it is no reply.
    link.send("LOCK-FP ON")
    link.note("~01@LOCK-FP ON OK")
    assert link.ask("LOCK-FP?") == "~01@LOCK-FP ON"
    link.send("LOCK-FP 0")
    link.note("~01@LOCK-FP OFF OK")
    assert link.ask("LOCK-FP?") == "~01@LOCK-FP OFF"
    assert link.ask("IDV") == "~01@IDV OK"


def stored_input_hdcp(vdev, inp):
    """The HDCP mode the system database holds for an input (read from the host side)."""
    path = os.path.join(vdev.dir, "nandflash", "vantacore", "db", "mox_system.db")
    with sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=LIMIT) as db:
        return db.execute("SELECT hdcptype FROM inportstate WHERE phyid = ?", (inp,)).fetchone()[0]


def test_routes_presets_and_hdcp_mode_survive_power_off(make_vdev):
    dev = make_vdev()
    c = dev.q3_tcp().quiet()
    # The factory database holds mode 1 (on) for every input.
    assert c.ask("HDCP-MOD 2,0") == "~01@HDCP-MOD 2,0"
    assert c.ask("HDCP-MOD 3,0") == "~01@HDCP-MOD 3,0"
    assert c.ask("HDCP-MOD 3,1") == "~01@HDCP-MOD 3,1"
    stored = {o: {2: 1, 4: 3}.get(o, 5) for o in range(1, PORTS + 1)}
    final = {o: {7: 6}.get(o, 8) for o in range(1, PORTS + 1)}
    c.ask("VID 5>*")
    c.ask("VID 1>2,3>4")
    c.ask("PSTO 2")
    c.ask("VID 8>*")
    c.ask("VID 6>7")
    check_routes(dev, c, final)
    c.close()
    dev.down()
    dev.up()
    c = dev.q3_tcp().quiet()
    try:
        check_routes(dev, c, final)
        assert (stored_input_hdcp(dev, 2), stored_input_hdcp(dev, 3)) == (0, 1)
        # The query asks the card: start-up gave it the stored mode back.
        assert c.ask("HDCP-MOD? 2") == "~01@HDCP-MOD 2,0"
        assert c.ask("HDCP-MOD? 3") == "~01@HDCP-MOD 3,1"
        assert c.ask("PLST?") == "~01@PRST-LST 2"
        assert c.ask("PRCL 2") == "~01@PRST-RCL 2"
        check_routes(dev, c, stored)
    finally:
        c.close()
