"""The binary protocol Q2 and the protocol switch commands through the virtual device.

One device for the module (the default 16x16 chassis with its test board: 17
inputs and outputs, 60 setups). Q2 is spoken on the infrared pty from the start
and on a TCP connection after P6000. A Q2 command is answered before it is
executed, so the simulator's chip is read only after a following query on the
same port has been answered. A network connection switched by P6000 also
switches every connection accepted after it, so the test that switches one
switches it back.
"""
import os
import select
import termios
import time
import tty

import pytest

from testkit import chip

LIMIT = 30  # generous wait for a reply or a notification
# 0x3D type 1, content 10: answered with the letters X and Q; a marker whose
# answer shows that every frame before it has been handled.
IDENTIFY = bytes([0x3D, 0x81, 0x8A, 0x81])
IDENTIFIED = bytes([0x7D, 0xD8, 0xD1, 0x81])


class Q2:
    """A Q2 peer on the infrared pty or a TCP socket: exact bytes out, exact bytes in."""

    def __init__(self, fd=None, sock=None):
        self.fd, self.sock = fd, sock
        self.buf = b""

    @classmethod
    def ir(cls, vdev):
        fd = os.open(vdev.endpoints["ir"], os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd, termios.TCSANOW)
        time.sleep(0.5)  # the launcher notices the client
        return cls(fd=fd)

    def close(self):
        if self.sock is not None:
            self.sock.close()
        else:
            os.close(self.fd)

    def send(self, data):
        if self.sock is not None:
            self.sock.sendall(bytes(data))
        else:
            os.write(self.fd, bytes(data))

    def read(self, n, limit=LIMIT):
        end = time.time() + limit
        handle = self.sock if self.sock is not None else self.fd
        while len(self.buf) < n:
            if not select.select([handle], [], [], max(0.0, end - time.time()))[0]:
                pytest.fail("expected %d bytes, got %s" % (n, self.buf.hex(" ")))
            chunk = self.sock.recv(4096) if self.sock is not None else os.read(self.fd, 4096)
            assert chunk, "the device closed the connection"
            self.buf += chunk
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def ask(self, frame, replies=1):
        """Sends one frame; the next replies * 4 bytes."""
        self.send(frame)
        return self.read(4 * replies)

    def then_marker(self, frame):
        """Sends a frame, then the marker; everything that came before the marker's answer."""
        self.send(bytes(frame) + IDENTIFY)
        got = b""
        while not got.endswith(IDENTIFIED):
            got += self.read(4)
        return got[:-4]


def heard(client, text, limit=LIMIT):
    """The Q3 client receives the notification line text (passed-over lines count too)."""
    client.note(text, limit)


@pytest.fixture(scope="module")
def ir(vdev):
    c = Q2.ir(vdev)
    yield c
    c.close()


@pytest.fixture(scope="module")
def listener(vdev):
    """An ASCII client that only listens for notifications."""
    with vdev.q3_tcp() as c:
        assert c.ask("") == "~01@ OK"
        yield c


def test_q2_routes_on_the_infrared_port(vdev, ir, listener):
    assert ir.then_marker([0x01, 0x81, 0x80, 0x81]) == bytes([0x41, 0x81, 0x80, 0x81])
    assert set(chip(vdev).values()) == {1}
    # Input 3 to output 5, answered before it is made; ASCII clients hear it.
    assert ir.ask([0x01, 0x83, 0x85, 0x81]) == bytes([0x41, 0x83, 0x85, 0x81])
    assert ir.ask(IDENTIFY) == IDENTIFIED
    assert chip(vdev)[5] == 3
    heard(listener, "~01@VID 3>5")
    # For all machines: executed without a reply. For machine 2: ignored.
    assert ir.then_marker([0x01, 0x84, 0x86, 0xC2]) == b""
    assert ir.then_marker([0x01, 0x84, 0x87, 0x82]) == b""
    routes = chip(vdev)
    assert (routes[6], routes[7]) == (4, 1)
    # Input 0 disconnects.
    assert ir.then_marker([0x01, 0x80, 0x87, 0x81]) == bytes([0x41, 0x80, 0x87, 0x81])
    assert chip(vdev)[7] == 0
    heard(listener, "~01@VID 4>6")

    assert ir.ask([0x05, 0x80, 0x85, 0x81]) == bytes([0x45, 0x80, 0x83, 0x81])
    assert ir.ask([0x05, 0x80, 0x87, 0x81]) == bytes([0x45, 0x80, 0x80, 0x81])
    assert ir.ask([0x05, 0x80, 0x85, 0x82]) == bytes([0x50, 0x80, 0x81, 0x81])
    assert ir.ask([0x05, 0x80, 0x92, 0x81]) == bytes([0x50, 0x80, 0x82, 0x81])
    assert ir.ask([0x3E, 0x81, 0x81, 0x81]) == bytes([0x7E, 0x81, 0x91, 0x81])


def test_q2_frames_that_break_the_bit_rules_switch_nothing(vdev, ir):
    before = chip(vdev)
    cases = [
        # byte 3 without bit 7: error 2, the rest dropped until a start byte
        ([0x01, 0x83, 0x05, 0x81], [0x50, 0x80, 0x82, 0x81]),
        # a start byte in the middle of a frame
        ([0x01, 0x82, 0x01, 0x82, 0x82, 0x81], [0x50, 0x80, 0x82, 0x81]),
        # bytes outside a frame and another device's reply
        ([0x82, 0x83, 0x41, 0x82, 0x82, 0x81], []),
        # no handler: error 4 with byte 2 of the request
        ([0x02, 0x80, 0x80, 0x81], [0x50, 0x80, 0x84, 0x81]),
        # out of range: input 18, output 18
        ([0x01, 0x92, 0x81, 0x81], [0x50, 0x80, 0x82, 0x81]),
        ([0x01, 0x81, 0x92, 0x81], [0x50, 0x80, 0x82, 0x81]),
    ]
    for frame, answer in cases:
        assert ir.then_marker(frame) == bytes(answer), bytes(frame).hex(" ")
    assert chip(vdev) == before


def test_q2_load_list_runs_last_to_first(vdev, ir):
    ir.then_marker([0x01, 0x83, 0x81, 0x81])
    assert chip(vdev)[1] == 3
    for frame in ([0x3B, 0x81, 0x81, 0x81], [0x3B, 0x82, 0x81, 0x81], [0x3B, 0x84, 0x88, 0x81]):
        assert ir.ask(frame) == bytes([0x7B] + frame[1:])
    assert ir.ask([0x3B, 0x81, 0x81, 0x82]) == bytes([0x50, 0x80, 0x82, 0x81])  # not for us
    assert ir.then_marker([0x3A, 0x80, 0x81, 0x81]) == bytes([0x7A, 0x80, 0x81, 0x81])
    routes = chip(vdev)
    assert (routes[1], routes[8]) == (1, 4)
    # The list is empty afterwards: executing again changes nothing.
    ir.then_marker([0x01, 0x85, 0x81, 0x81])
    ir.then_marker([0x3A, 0x80, 0x81, 0x81])
    assert chip(vdev)[1] == 5


def test_q2_setups_store_recall_and_query(vdev, ir, listener):
    ir.then_marker([0x01, 0x82, 0x80, 0x81])  # input 2 everywhere
    assert ir.ask([0x03, 0x83, 0x80, 0x81]) == bytes([0x43, 0x83, 0x80, 0x81])
    heard(listener, "~01@PRST-STO 3")
    assert ir.ask([0x0F, 0x83, 0x80, 0x81]) == bytes([0x4F, 0x83, 0x81, 0x81])
    ir.then_marker([0x01, 0x86, 0x80, 0x81])
    assert ir.ask([0x05, 0x83, 0x89, 0x81]) == bytes([0x45, 0x83, 0x82, 0x81])
    assert ir.ask([0x05, 0x80, 0x89, 0x81]) == bytes([0x45, 0x80, 0x86, 0x81])

    assert ir.then_marker([0x04, 0x83, 0x80, 0x81]) == bytes([0x44, 0x83, 0x80, 0x81])
    assert set(chip(vdev).values()) == {2}
    heard(listener, "~01@PRST-RCL 3")

    assert ir.ask([0x03, 0x83, 0x81, 0x81]) == bytes([0x43, 0x83, 0x81, 0x81])
    assert ir.ask([0x0F, 0x83, 0x80, 0x81]) == bytes([0x4F, 0x83, 0x80, 0x81])
    assert ir.ask([0x03, 0x80, 0x80, 0x81]) == bytes([0x50, 0x80, 0x82, 0x81])


def test_q2_front_panel_lock(vdev, ir):
    assert ir.then_marker([0x1E, 0x81, 0x80, 0x81]) == bytes([0x5E, 0x81, 0x80, 0x81])
    assert ir.ask([0x1F, 0x80, 0x80, 0x81]) == bytes([0x5F, 0x80, 0x81, 0x81])
    assert vdev.q3("LOCK-FP?") == "~01@LOCK-FP ON"
    assert ir.then_marker([0x1E, 0x80, 0x80, 0x81]) == bytes([0x5E, 0x80, 0x80, 0x81])
    assert ir.ask([0x1F, 0x80, 0x80, 0x81]) == bytes([0x5F, 0x80, 0x80, 0x81])


def test_q2_over_tcp_after_p6000_and_back(vdev, listener):
    with vdev.q3_tcp() as c:
        assert c.ask("P6000") == "~01@P6000 OK"
        link = Q2(sock=c.sock)
        link.buf = c.buf
        assert link.ask([0x01, 0x83, 0x8A, 0x81]) == bytes([0x41, 0x83, 0x8A, 0x81])
        assert link.ask(IDENTIFY) == IDENTIFIED
        assert chip(vdev)[10] == 3
        heard(listener, "~01@VID 3>10")
        # Connections accepted from now on speak Q2 as well.
        second = Q2(sock=vdev.tcp())
        try:
            assert second.ask(IDENTIFY) == IDENTIFIED
        finally:
            second.close()
        # 0x38 answers in Q2, then the connection (and new ones) speak Q3 again.
        assert link.ask([0x38, 0x80, 0x83, 0x81]) == bytes([0x78, 0x80, 0x83, 0x81])
        c.buf = link.buf
        assert c.ask("") == "~01@ OK"
    assert vdev.q3() == "~01@ OK"


def test_q2_pmoxa_answers_ok_and_the_port_stays_usable(vdev):
    # PMOXA answers in Q3, then the connection speaks the panel protocol until
    # the panel command 0xFA switches it back.
    with vdev.q3_tcp() as c:
        assert c.ask("PMOXA") == "~01@PMOXA OK"
        c.sock.sendall(bytes([0xEB, 0x00, 0x00, 0x01, 0x00, 0x0F]))
        got = b""
        end = time.time() + LIMIT
        while len(got) < 7 and time.time() < end:
            c.sock.settimeout(max(0.1, end - time.time()))
            got += c.sock.recv(64)
        assert got[:6] == bytes([0xEB, 0x90, 0x00, 0x02, 0x66, 0xFA]), got
        c.sock.sendall(bytes([0xEB, 0x90, 0xFA, 0x04, 0x03, 0x03, 0xAA, 0x55, 0x0F]))
        got = b""
        while len(got) < 6 and time.time() < end:
            got += c.sock.recv(64)
        assert got[:5] == bytes([0xEB, 0x90, 0xFA, 0x01, 0xFA]), got
        time.sleep(0.3)
        assert c.ask("") == "~01@ OK"
        assert c.ask("INFO-IO?").startswith("~01@INFO-IO IN ")
    assert vdev.q3() == "~01@ OK"


def test_q2_p6000_and_pmoxa_on_two_connections_at_once(vdev):
    # Sent back to back, both switches wait for the same control pass of the core:
    # each connection still takes the protocol it asked for, in either order.
    for order in (("P6000", "PMOXA"), ("PMOXA", "P6000")):
        with vdev.q3_tcp() as q2c, vdev.q3_tcp() as panelc:
            by_command = {"P6000": q2c, "PMOXA": panelc}
            for c in by_command.values():
                assert c.ask("") == "~01@ OK"
            for command in order:
                by_command[command].send(command)
            for command in order:
                assert by_command[command].reply(command) == "~01@%s OK" % command
            # Both sockets carry exact bytes from now on.
            q2, panel = Q2(sock=q2c.sock), Q2(sock=panelc.sock)
            q2.buf, panel.buf = q2c.buf, panelc.buf
            assert q2.ask(IDENTIFY) == IDENTIFIED, order
            panel.send([0xEB, 0x00, 0x00, 0x01, 0x00, 0x0F])  # the address query
            assert panel.read(7)[:6] == bytes([0xEB, 0x90, 0x00, 0x02, 0x66, 0xFA]), order
            # Both back to Q3, and with them the connections accepted later.
            assert q2.ask([0x38, 0x80, 0x83, 0x81]) == bytes([0x78, 0x80, 0x83, 0x81])
            panel.send([0xEB, 0x90, 0xFA, 0x04, 0x03, 0x03, 0xAA, 0x55, 0x0F])
            assert panel.read(6)[:5] == bytes([0xEB, 0x90, 0xFA, 0x01, 0xFA])
            q2c.buf, panelc.buf = q2.buf, panel.buf
            assert q2c.ask("") == "~01@ OK"
            assert panelc.ask("") == "~01@ OK"
    assert vdev.q3() == "~01@ OK"


def test_q2_switch_commands_take_no_parameters(vdev):
    with vdev.q3_tcp() as c:
        assert c.ask("P6000 1") == "~01@P6000 ERR 001"
        assert c.ask("PMOXA X") == "~01@PMOXA ERR 001"
        assert c.ask("") == "~01@ OK"
