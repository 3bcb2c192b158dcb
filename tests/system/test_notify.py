"""Change notifications as control systems see them: whole lines, none lost, none doubled,
on every kind of port at once.

One device for the module (the default 16x16 chassis with its test board). The boot test
looks at the device right after it first answers, so it runs first.
"""
import os
import random
import re
import select
import termios
import time
import tty

import pytest

LIMIT = 60  # generous wait for what must come
# Any notification line, whole: "~01@" a name and its text, nothing cut off or run together.
WHOLE = re.compile(r"^~01@[A-Z][A-Z0-9-]*( [^~\r\n]*)?$")
ROUTES = re.compile(r"^~01@VID (\d+>\d+,)*\d+>\d+ $")


class Port:
    """One control connection (TCP, UDP or the RS-232 pty) read line by line."""

    def __init__(self, name, sock=None, fd=None):
        self.name, self.sock, self.fd = name, sock, fd
        self.buf = b""
        self.lines = []  # (arrival time, line)

    def fileno(self):
        return self.sock.fileno() if self.sock is not None else self.fd

    def send(self, text):
        data = b"#" + text.encode() + b"\r"
        if self.sock is not None:
            self.sock.sendall(data)
        else:
            os.write(self.fd, data)

    def pump(self):
        chunk = self.sock.recv(65536) if self.sock is not None else os.read(self.fd, 65536)
        assert chunk, "%s: the device closed the connection" % self.name
        self.buf += chunk
        now = time.monotonic()
        while b"\r\n" in self.buf:
            line, self.buf = self.buf.split(b"\r\n", 1)
            self.lines.append((now, line.decode("latin-1")))

    def close(self):
        if self.sock is not None:
            self.sock.close()
        else:
            os.close(self.fd)


def pump_all(ports, until):
    """Reads whatever arrives on any port until the time `until`."""
    while True:
        left = until - time.monotonic()
        if left <= 0:
            return
        for p in select.select(ports, [], [], left)[0]:
            p.pump()


def greeted(port):
    return any(line == "~01@ OK" for _, line in port.lines)


def settle(ports, quiet=1.0):
    """Greets the device on every port and waits for each answer (a port exists for the
    device, and hears notifications, from then on); reads on until nothing has arrived
    anywhere for `quiet` seconds, then forgets it all."""
    end = time.monotonic() + LIMIT
    for p in ports:
        # A UDP client's first datagram can go astray while the device's listener is
        # busy with another new client's: greet again until answered.
        while not greeted(p):
            assert time.monotonic() < end, "%s: no answer to a greeting" % p.name
            p.send("")
            again = time.monotonic() + 3
            while not greeted(p) and time.monotonic() < again:
                pump_all(ports, time.monotonic() + 0.1)
    while time.monotonic() < end:
        before = sum(len(p.lines) for p in ports)
        pump_all(ports, time.monotonic() + quiet)
        if sum(len(p.lines) for p in ports) == before:
            break
    for p in ports:
        p.lines = []


def open_ports(vdev):
    tcp, udp = Port("tcp", sock=vdev.tcp()), Port("udp", sock=vdev.udp())
    fd = os.open(vdev.endpoints["rs232"], os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd, termios.TCSANOW)
    serial = Port("rs232", fd=fd)
    time.sleep(0.5)  # the launcher notices the pty client
    return tcp, udp, serial


@pytest.fixture(scope="module")
def dev(make_vdev):
    """The module's device, with the time it first answered and a TCP client that
    connected right then and listened for a while."""
    v = make_vdev(up=False)
    v.up()
    v.answered = time.monotonic()
    first = Port("tcp", sock=v.tcp())
    pump_all([first], v.answered + 8)
    v.first_lines = first.lines
    first.close()
    return v


def test_boot_notifications_are_over_soon_after_the_device_answers(dev):
    lines = [line for _, line in dev.first_lines]
    assert all(line == "~01@ OK" or WHOLE.match(line) for line in lines), lines
    late = [(round(t - dev.answered, 1), line) for t, line in dev.first_lines
            if line.startswith(("~01@SIGNAL", "~01@DISPLAY")) and t - dev.answered > 3]
    assert not late, late


def route_commands(rng, outputs, n):
    """n different VID commands over some of `outputs`: one pair or a list of pairs."""
    made = []
    while len(made) < n:
        outs = rng.sample(outputs, rng.choice((1, 1, 2, 5)))
        cmd = "VID " + ",".join("%d>%d" % (rng.randint(1, 16), o) for o in outs)
        if cmd not in made:
            made.append(cmd)
    return made


def test_two_switching_clients_every_listener_hears_every_change_whole_once(dev):
    """Two clients switch (over TCP and UDP) as fast as their replies come, on outputs of
    their own, so a reply is never taken for the other's notification. Listeners on TCP,
    UDP and the RS-232 pty, and each switcher for the other's changes, receive every
    change exactly once, as a whole line, in the order each switcher made them."""
    tcp, udp, serial = open_ports(dev)
    s1, s2 = Port("switch-tcp", sock=dev.tcp()), Port("switch-udp", sock=dev.udp())
    listeners = (tcp, udp, serial)
    everyone = listeners + (s1, s2)
    rng = random.Random(13)
    per_switcher = 60
    todo = {s1: route_commands(rng, list(range(1, 9)), per_switcher),
            s2: route_commands(rng, list(range(9, 17)), per_switcher)}
    try:
        settle(everyone)
        made = {s1: [], s2: []}  # the lines each switcher's changes must produce, in order
        for s in (s1, s2):
            s.send(todo[s][0])
        end = time.monotonic() + 4 * LIMIT
        while any(len(made[s]) < per_switcher for s in (s1, s2)):
            assert time.monotonic() < end, "the switchers' replies stopped: %r" % made
            pump_all(everyone, time.monotonic() + 0.05)
            for s in (s1, s2):
                n = len(made[s])
                want = "~01@%s " % todo[s][n] if n < per_switcher else None
                # The reply to the pending command (a line of this switcher's own outputs).
                at = next((i for i, (_, l) in enumerate(s.lines) if l == want), None)
                if at is not None:
                    del s.lines[at]
                    made[s].append(want)
                    if n + 1 < per_switcher:
                        s.send(todo[s][n + 1])
        # Who must hear what: listeners both switchers' changes, a switcher the other's.
        hears = {p: (s1, s2) for p in listeners}
        hears[s1], hears[s2] = (s2,), (s1,)

        def routes(p):
            return [l for _, l in p.lines if l.startswith("~01@VID")]

        def complete():
            return all(len(routes(p)) >= sum(len(made[s]) for s in hears[p]) for p in everyone)

        while not complete() and time.monotonic() < end:
            pump_all(everyone, time.monotonic() + 0.2)
        pump_all(everyone, time.monotonic() + 1)  # anything doubled would come now

        for p in everyone:
            got = [l for _, l in p.lines]
            assert [l for l in got if not WHOLE.match(l)] == [], p.name
            heard = routes(p)
            assert len(heard) == sum(len(made[s]) for s in hears[p]), (p.name, heard)
            for s in hears[p]:
                assert [l for l in heard if l in made[s]] == made[s], (p.name, s.name)
    finally:
        for p in everyone:
            p.close()
