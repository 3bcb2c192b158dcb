"""Routing, presets, signals and displays through the virtual device, as a control system sees them.

The default 16x16 chassis with its test board: 17 usable inputs and outputs.
VID and ROUTE reply before they switch, so the chip is compared only after a
following command on the same connection has been answered.
"""
import os
import select
import sqlite3
import termios
import time
import tty

import pytest

PORTS = 17  # 16 ports and the test port
LIMIT = 30  # generous wait for a reply or a notification
# Abbreviations reply under the long name.
LONG_NAMES = {"V": "VID", "PLST": "PRST-LST", "PSTO": "PRST-STO", "PRCL": "PRST-RCL", "PVID": "PRST-VID"}


class Client:
    """A Q3 client over a TCP or UDP socket or the RS-232 pty: sends lines, sorts what comes back.

    Beside conftest.Q3 it also speaks over the pty, takes replies of several lines and the
    long names of abbreviations, and tells a reply from an identical notification by
    looking only at what arrived after the command was sent."""

    def __init__(self, sock=None, fd=None, name="client"):
        self.sock, self.fd, self.name = sock, fd, name
        self.buf = b""
        self.lines = []  # received and not yet taken

    @classmethod
    def tcp(cls, vdev):
        return cls(sock=vdev.tcp(), name="tcp").quiet()

    @classmethod
    def udp(cls, vdev):
        # The first datagram makes the device's port for this client.
        return cls(sock=vdev.udp(), name="udp").quiet()

    @classmethod
    def rs232(cls, vdev):
        fd = os.open(vdev.endpoints["rs232"], os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd, termios.TCSANOW)
        time.sleep(0.5)  # the launcher notices the client
        return cls(fd=fd, name="rs232").quiet()

    def close(self):
        if self.sock is not None:
            self.sock.close()
        else:
            os.close(self.fd)

    def send(self, text):
        data = b"#" + text.encode("latin-1") + b"\r"
        if self.sock is not None:
            self.sock.sendall(data)
        else:
            os.write(self.fd, data)

    def _pump(self, until):
        handle = self.sock if self.sock is not None else self.fd
        if not select.select([handle], [], [], max(0.0, until - time.time()))[0]:
            return False
        chunk = self.sock.recv(65536) if self.sock is not None else os.read(self.fd, 65536)
        assert chunk, "%s: the device closed the connection" % self.name
        self.buf += chunk
        while b"\r\n" in self.buf:
            line, self.buf = self.buf.split(b"\r\n", 1)
            self.lines.append(line.decode("latin-1"))
        return True

    def take(self, match, limit=LIMIT, start=0):
        """The first line received (from backlog position start on) for which match(line)
        holds, removed from the backlog."""
        end = time.time() + limit
        while True:
            for i in range(start, len(self.lines)):
                if match(self.lines[i]):
                    return self.lines.pop(i)
            if time.time() > end:
                pytest.fail("%s: no matching line within %d s; got %r" % (self.name, limit, self.lines))
            self._pump(end)

    def quiet(self, pause=0.5):
        """Waits until nothing has arrived for a moment (the start-up announcements and the
        greeting are over) and forgets what came so far."""
        for _ in range(40):
            self.ask("")
            before = len(self.lines)
            end = time.time() + pause
            while self._pump(end):
                pass
            if len(self.lines) == before:
                break
        self.lines = []
        return self

    def note(self, text, limit=LIMIT):
        """Waits for the notification line text."""
        return self.take(lambda line: line == text, limit)

    def ask(self, text, count=1):
        """Sends one command; its reply lines (those under its name or a line-level error)."""
        name = text.split(" ")[0].split("@")[-1].upper().replace("?", "")
        name = LONG_NAMES.get(name, name)
        heads = ("~01@%s " % name, "~01@ ") if name else ("~01@ OK",)
        while self._pump(time.time()):  # what already arrived is not a reply
            pass
        start = len(self.lines)
        self.send(text)
        return [self.take(lambda line: line.startswith(heads), start=start) for _ in range(count)]

    def ask1(self, text):
        return self.ask(text)[0]

    def routes(self):
        """VID? * as {output: input}."""
        reply = self.ask1("VID? *")
        assert reply.startswith("~01@VID "), reply
        pairs = [p.split(">") for p in reply[len("~01@VID "):].split(",")]
        return {int(o): int(i) for i, o in pairs}

    def received(self, text):
        return text in self.lines


def chip(vdev):
    """The simulator's crosspoint routes as {output: input}."""
    return {int(o): int(i) for o, i in (line.split() for line in vdev.ctl("routes"))}


@pytest.fixture(scope="module")
def link(vdev):
    c = Client.tcp(vdev)
    yield c
    c.close()


def check_routes(vdev, client, expect):
    """VID? * (answered after every earlier switch of this connection) holds expect; the chip agrees."""
    routes = client.routes()
    for out, inp in expect.items():
        assert routes[out] == inp, (out, routes)
    assert chip(vdev) == routes


def test_vid_forms_switch_the_chip(vdev, link):
    assert link.ask1("INFO-IO?") == "~01@INFO-IO IN %d,OUT %d" % (PORTS, PORTS)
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
        assert link.ask1(send) == reply, send
        check_routes(vdev, link, expect)
    assert link.ask1("VID? 16") == "~01@VID 1>16"
    assert link.ask1("V? 3") == "~01@VID 0>3"


def test_route_forms(vdev, link):
    assert link.ask1("ROUTE 1,5,2") == "~01@ROUTE 1,5,2"
    assert link.ask1("ROUTE? 1,5") == "~01@ROUTE 1,5,2"
    check_routes(vdev, link, {5: 2})
    assert link.ask1("ROUTE 1,*,4") == "~01@ROUTE 1,*,4"
    assert link.ask1("ROUTE? 1,*") == "~01@ROUTE 1,*" + ",4" * PORTS
    check_routes(vdev, link, {o: 4 for o in range(1, PORTS + 1)})
    assert link.ask1("ROUTE 1,6,0") == "~01@ROUTE 1,6,0"
    check_routes(vdev, link, {6: 0})
    link.ask1("VID 1>1,2>2,3>3")
    check_routes(vdev, link, {1: 1, 2: 2, 3: 3})


def test_refused_requests_switch_nothing(vdev, link):
    link.ask1("VID 1>1,2>2,3>3,4>4,5>5")
    before = link.routes()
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
        assert link.ask1(send) == reply, send
    assert link.routes() == before
    assert chip(vdev) == before


def test_forged_notification_lines_are_refused(vdev, link):
    other = Client.tcp(vdev)
    try:
        # A line feed inside the parameter text would end the echoed line early on
        # every other port and start a line of the sender's choosing.
        link.send("1@VID 1>2\n~01@FACTORY OK")
        assert link.take(lambda line: line.startswith("~01@VID")) == "~01@VID ERR 001"
        link.ask1("VID 7>8")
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
    a, b, u = Client.tcp(vdev), Client.tcp(vdev), Client.udp(vdev)
    serial = Client.rs232(vdev)
    everyone = (link, a, b, u, serial)
    try:
        assert a.ask1("VID 2>3") == "~01@VID 2>3 "
        heard(a, everyone, "~01@VID 2>3 ")
        a.ask1("INFO-IO?")  # the others have it: one writer delivers it to every port at once
        assert not a.received("~01@VID 2>3 ")

        assert b.ask1("ROUTE 1,4,5") == "~01@ROUTE 1,4,5"
        heard(b, everyone, "~01@VID 5>4")
        assert u.ask1("VID 6>*") == "~01@VID 6>*"
        heard(u, everyone, "~01@VID 6>*")

        # A change made over the RS-232 port reaches the network clients.
        assert serial.ask1("VID 7>8,9>10") == "~01@VID 7>8,9>10 "
        heard(serial, everyone, "~01@VID 7>8,9>10 ")

        assert a.ask1("PSTO 4") == "~01@PRST-STO 4"
        heard(a, everyone, "~01@PRST-STO 4")
        assert b.ask1("VID 1>*") == "~01@VID 1>*"
        heard(b, everyone, "~01@VID 1>*")
        assert b.ask1("PRCL 4") == "~01@PRST-RCL 4"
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
    n = int(link.ask1("INFO-PRST?").split("VID ")[1].split(",")[0])
    assert link.ask1("INFO-PRST?") == "~01@INFO-PRST VID %d,AUD 0" % n
    link.ask1("VID 1>*")
    link.ask1("VID 3>2,4>5")
    assert link.ask1("PRST-STO %d" % n) == "~01@PRST-STO %d" % n
    assert link.ask1("PSTO 1") == "~01@PRST-STO 1"
    listed = link.ask1("PLST?")[len("~01@PRST-LST "):].split(",")
    assert "1" in listed and str(n) in listed
    assert link.ask1("PVID? 1,2") == "~01@PRST-VID 1,3>2"
    assert link.ask1("PRST-VID? 1,*") == "~01@PRST-VID 1," + ",".join(
        "%d>%d" % ({2: 3, 5: 4}.get(o, 1), o) for o in range(1, PORTS + 1))
    link.ask1("VID 9>*")
    assert link.ask1("PRST-RCL 1") == "~01@PRST-RCL 1"
    check_routes(vdev, link, {o: {2: 3, 5: 4}.get(o, 1) for o in range(1, PORTS + 1)})
    # A preset never stored recalls nothing but is still answered.
    empty = next(k for k in range(2, n) if str(k) not in listed)
    assert link.ask1("PRCL %d" % empty) == "~01@PRST-RCL %d" % empty
    assert link.ask1("PVID? %d,2" % empty) == "~01@PRST-VID ERR 001"
    check_routes(vdev, link, {2: 3, 5: 4})


def test_signals_and_displays(vdev, link):
    watcher = Client.tcp(vdev)
    try:
        assert link.ask1("SIGNAL? 3") == "~01@SIGNAL 3,1"
        assert link.ask("SIGNAL? *", PORTS) == ["~01@SIGNAL %d,1" % i for i in range(1, PORTS + 1)]
        vdev.ctl("signal", "3", "off")
        heard(None, (watcher, link), "~01@SIGNAL 3,0")
        assert link.ask1("SIGNAL? 3") == "~01@SIGNAL 3,0"
        vdev.ctl("signal", "3", "on")
        heard(None, (watcher, link), "~01@SIGNAL 3,1")
        assert link.ask1("SIGNAL? 3") == "~01@SIGNAL 3,1"

        assert link.ask1("DISPLAY? 4") == "~01@DISPLAY 4,2"
        vdev.ctl("display", "4", "disconnect")
        heard(None, (watcher, link), "~01@DISPLAY 4,0")
        assert link.ask1("DISPLAY? 4") == "~01@DISPLAY 4,0"
        lines = link.ask("DISPLAY? *", PORTS)
        assert lines[3] == "~01@DISPLAY 4,0" and lines[0] == "~01@DISPLAY 1,2"
        vdev.ctl("display", "4", "connect")
        heard(None, (watcher, link), "~01@DISPLAY 4,1")
        heard(None, (watcher, link), "~01@DISPLAY 4,2")
        assert link.ask1("DISPLAY? 4") == "~01@DISPLAY 4,2"
    finally:
        watcher.close()


def test_hdcp_and_front_panel(vdev, link):
    assert link.ask1("HDCP-MOD 2,0") == "~01@HDCP-MOD 2,0"
    assert link.ask1("HDCP-MOD? 2") == "~01@HDCP-MOD 2,0"
    assert link.ask1("HDCP-MOD 2,1") == "~01@HDCP-MOD 2,1"
    assert link.ask1("HDCP-MOD? 2") == "~01@HDCP-MOD 2,1"
    assert link.ask1("HDCP-STAT? 0,2") == "~01@HDCP-STAT 0,2,0"
    assert len(link.ask("HDCP-STAT? 1,*", PORTS)) == PORTS
    # LOCK-FP answers nothing on success; the next query shows the state.
    link.send("LOCK-FP ON")
    assert link.ask1("LOCK-FP?") == "~01@LOCK-FP ON"
    link.send("LOCK-FP 0")
    assert link.ask1("LOCK-FP?") == "~01@LOCK-FP OFF"
    assert link.ask1("IDV") == "~01@IDV OK"


def stored_input_hdcp(vdev, inp):
    """The HDCP mode the system database holds for an input (read from the host side)."""
    path = os.path.join(vdev.dir, "nandflash", "vantacore", "db", "mox_system.db")
    with sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=LIMIT) as db:
        return db.execute("SELECT hdcptype FROM inportstate WHERE phyid = ?", (inp,)).fetchone()[0]


def test_routes_presets_and_hdcp_mode_survive_power_off(make_vdev):
    dev = make_vdev()
    c = Client.tcp(dev)
    # The factory database holds mode 1 (on) for every input.
    assert c.ask1("HDCP-MOD 2,0") == "~01@HDCP-MOD 2,0"
    assert c.ask1("HDCP-MOD 3,0") == "~01@HDCP-MOD 3,0"
    assert c.ask1("HDCP-MOD 3,1") == "~01@HDCP-MOD 3,1"
    stored = {o: {2: 1, 4: 3}.get(o, 5) for o in range(1, PORTS + 1)}
    final = {o: {7: 6}.get(o, 8) for o in range(1, PORTS + 1)}
    c.ask1("VID 5>*")
    c.ask1("VID 1>2,3>4")
    c.ask1("PSTO 2")
    c.ask1("VID 8>*")
    c.ask1("VID 6>7")
    check_routes(dev, c, final)
    c.close()
    dev.down()
    dev.up()
    c = Client.tcp(dev)
    try:
        check_routes(dev, c, final)
        assert (stored_input_hdcp(dev, 2), stored_input_hdcp(dev, 3)) == (0, 1)
        # The query asks the card: start-up gave it the stored mode back.
        assert c.ask1("HDCP-MOD? 2") == "~01@HDCP-MOD 2,0"
        assert c.ask1("HDCP-MOD? 3") == "~01@HDCP-MOD 3,1"
        assert c.ask1("PLST?") == "~01@PRST-LST 2"
        assert c.ask1("PRCL 2") == "~01@PRST-RCL 2"
        check_routes(dev, c, stored)
    finally:
        c.close()
