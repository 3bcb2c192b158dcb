"""Card programming pass-through through the virtual device.

MODULE-ISP with six numbers (slot, baud, data bits, parity, stop bits, wait) powers the card's pair
off and turns the RS-232 port into a transparent serial bridge to that card until the device
restarts; the card is powered on again `wait` seconds after the bridge starts. The simulated card
answers the sync byte 0x7F with 0x79 for a while after power-on and then loops back every byte
(sim/PROTOCOL.md, card programming window). The bridge lasts until a restart, so this module has
a device of its own and its tests run in order: the refused configurations first.
"""
import os
import select
import time

import pytest

from conftest import LIMIT, boot_described, wait_for

SLOT = 1  # input board 0; a route to output 1 would talk to output board 0 (slot 5)
SYNC, ACK = 0x7F, 0x79
REG_UART_MASTER, REG_UART_INPUTS, REG_POWER_INPUTS = "0x018", "0x019", "0x01C"


@pytest.fixture(scope="module")
def dev(make_vdev):
    return boot_described(make_vdev)


def reg(dev, address):
    return int(dev.ctl("reg", address)[0].split()[1], 16)


def isp(dev):
    """The simulated card's boot ROM state: window, loader, received, bytes."""
    out = {}
    for line in dev.ctl("isp", str(SLOT)):
        key, _, value = line.partition(" ")
        out[key] = value
    return out


def read_exactly(fd, count, timeout=LIMIT):
    data = b""
    end = time.time() + timeout
    while len(data) < count and select.select([fd], [], [], max(0.0, end - time.time()))[0]:
        data += os.read(fd, count - len(data))
    return data


def drain(fd, quiet=0.5):
    """Reads until nothing arrives for `quiet` seconds."""
    data = b""
    while select.select([fd], [], [], quiet)[0]:
        data += os.read(fd, 4096)
    return data


def sync(dev, fd):
    """Sends the sync byte until the card's boot ROM acknowledges it through the bridge."""
    def acknowledged():
        os.write(fd, bytes([SYNC]))
        got = drain(fd, 0.25)
        return ACK in got and isp(dev)["loader"] == "1"
    wait_for(acknowledged, LIMIT, "the card's boot ROM to answer the sync")
    drain(fd)  # syncs sent while the answer was on its way come back as loader data
    dev.ctl("isp", str(SLOT), "clear")


def test_refused_configurations_change_nothing(dev):
    power = reg(dev, REG_POWER_INPUTS)
    with dev.q3_tcp(LIMIT) as c:
        for cmd, reply in [
            ("MODULE-ISP 0,115200,8,0,1,1", "~01@MODULE-ISP ERR 003"),
            ("MODULE-ISP 17,115200,8,0,1,1", "~01@MODULE-ISP ERR 003"),
            ("MODULE-ISP 1,115200,8,0,1,21", "~01@MODULE-ISP ERR 003"),
            ("MODULE-ISP 1,12345,8,0,1,1", "~01@MODULE-ISP ERR 003"),
            ("MODULE-ISP 1,115200,9,0,1,1", "~01@MODULE-ISP ERR 003"),
            ("MODULE-ISP 1,115200,8,0,1", "~01@MODULE-ISP ERR 001"),
            ("MODULE-ISP 1,115200,8,0,1,1,1", "~01@MODULE-ISP ERR 001"),
            ("MODULE-ISP 1,FAST,8,0,1,1", "~01@MODULE-ISP ERR 001"),
        ]:
            assert c.ask(cmd) == reply, cmd
        # The card keeps its power and the device its normal service.
        assert reg(dev, REG_POWER_INPUTS) == power
        assert c.ask("VID 1>1").startswith("~01@VID 1>1")
    with dev.q3_rs232() as rs:
        assert rs.ask("") == "~01@ OK"


def switched(dev, *commands):
    """TCP connections that have left Q3 by command (P6000, PMOXA), one per
    command: their sockets. Connections accepted after a switch speak the new
    protocol, so all are made first."""
    made = [dev.q3_tcp(LIMIT) for _ in commands]
    # All commands go out together: each connection keeps the protocol it asked for.
    for c, command in zip(made, commands):
        c.send(command)
    for c, command in zip(made, commands):
        assert c.reply(command) == "~01@%s OK" % command
    # The new protocol is installed by one of the core's next control passes, not
    # at the reply: each connection is asked in its new protocol until it answers.
    probes = {"P6000": (bytes([0x05, 0x80, 0x85, 0x81]), 4),               # an output's input
              "PMOXA": (bytes([0xEB, 0x00, 0x00, 0x01, 0x00, 0x0F]), 6)}  # the address query
    for c, command in zip(made, commands):
        frame, size = probes[command]
        drain_sock(c.sock)

        def speaks(sock=c.sock, frame=frame, size=size):
            sock.sendall(frame)
            reply = read_sock(sock, size, timeout=1)
            drain_sock(sock)
            return len(reply) == size and not reply.startswith(b"~")
        wait_for(speaks, LIMIT, "the %s connection in its new protocol" % command)
    return [c.sock for c in made]


def drain_sock(sock, quiet=0.3):
    data = b""
    while select.select([sock], [], [], quiet)[0]:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def test_bridge_carries_every_byte_and_keeps_the_card(dev):
    from test_q2 import Q2
    q3 = dev.q3_tcp(LIMIT)  # the Q3 connection for the checks below
    q3.quiet()
    q2, panel = switched(dev, "P6000", "PMOXA")
    ir = Q2.ir(dev)
    rs = dev.q3_rs232()
    try:
        # The tool asks for the bridge on the port it then programs through.
        assert rs.ask("MODULE-ISP 1,115200,8,2,1,1") == "~01@MODULE-ISP 1,115200,8,2,1,1 OK"
        # The binary protocols are told the device is busy, as Q3 is, and no
        # longer answer a command as if it were carried out. The infrared
        # port ends with the switch-over: busy before it, silent after it.
        ir.send([0x05, 0x80, 0x81, 0x81])
        time.sleep(1)
        assert ir.buf + drain(ir.fd) in (b"", bytes([0x50, 0x80, 0x83, 0x81]))
        fd = rs.fd
        sync(dev, fd)
        q2.sendall(bytes([0x01, 0x83, 0x8A, 0x81]))  # a route: refused, not echoed
        assert read_sock(q2, 4) == bytes([0x50, 0x80, 0x83, 0x81])
        panel.sendall(bytes([0xEB, 0x00, 0x00, 0x01, 0x00, 0x0F]))  # the address query
        assert read_sock(panel, 6)[:5] == bytes([0xEB, 0x00, 0x00, 0x01, 0xF4])  # busy, nothing done

        every = bytes(range(256))
        os.write(fd, every)
        assert read_exactly(fd, 256) == every  # to the card and back
        state = isp(dev)
        assert state["received"] == "256" and bytes.fromhex(state["bytes"]) == every
        dev.ctl("isp", str(SLOT), "send", every[::-1].hex())
        assert read_exactly(fd, 256) == every[::-1]  # from the card alone

        # The RS-232 port no longer speaks the protocol: a handshake goes to the card.
        os.write(fd, b"#\r")
        assert read_exactly(fd, 2) == b"#\r" and drain(fd) == b""

        assert q3.ask("") == "~01@ OK"
        # Other card traffic cannot take the line: it is answered busy.
        for cmd in ("VID 1>1", "MODULE-INFO? 5", "MODULE-FUNC? 125,1,1", "NAME?"):
            assert q3.ask(cmd) == "~01@ ERR 006", cmd
        assert reg(dev, REG_UART_MASTER) == 0x00 and reg(dev, REG_UART_INPUTS) == 0xFE
        os.write(fd, b"\xEB\x5F\x01\x00\x0F")
        assert read_exactly(fd, 5) == b"\xEB\x5F\x01\x00\x0F"

        # A second configuration powers the card off again and changes the running lines.
        assert q3.ask("MODULE-ISP 1,57600,8,2,1,1") == "~01@MODULE-ISP 1,57600,8,2,1,1 OK"
        wait_for(lambda: isp(dev)["loader"] == "0", LIMIT, "the card's power cycle")
        assert "57600" in dev.sh("stty -F /dev/ttyPSC2 speed")
        sync(dev, fd)
        os.write(fd, every)
        assert read_exactly(fd, 256) == every
    finally:
        for closing in (rs, ir, q3, q2, panel):
            closing.close()


def read_sock(sock, count, timeout=LIMIT):
    data = b""
    end = time.time() + timeout
    while len(data) < count and select.select([sock], [], [], max(0.0, end - time.time()))[0]:
        chunk = sock.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return data
