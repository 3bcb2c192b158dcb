"""EDID commands, packet-mode uploads and file downloads through the virtual device.

The default 16x16 chassis (17 inputs and outputs with the test port): every input card holds an EDID the simulator keeps and
returns (GEDID 0,n reads it back from the card), every output has a display.
"""
import os
import socket
import termios
import time
import tty

import pytest

from conftest import wait_for
from q3packet import Link, crc16_xmodem, packet
from testkit import with_checksums

LIMIT = 60  # generous wait for a reply: EDID writes pause between card positions


@pytest.fixture(scope="module")
def link(vdev):
    c = Link(sock=vdev.tcp(timeout=LIMIT))
    c.command("")
    assert c.line_starting("~01@ OK", LIMIT) == "~01@ OK"
    c.drain()
    yield c
    c.close()


def tcp_link(vdev):
    c = Link(sock=vdev.tcp(timeout=LIMIT))
    c.command("")
    assert c.line_starting("~01@ OK", LIMIT) == "~01@ OK"
    c.drain()
    return c


def ask(c, text, head=None):
    """Sends one command; its reply line (under its name, or the line-level form)."""
    name = text.split(" ")[0].rstrip("?")
    c.drain(0.05)
    c.command(text)
    return c.line_starting((head or "~01@%s " % name, "~01@ "), LIMIT)


def gedid(c, io, n):
    """The 256 bytes GEDID io,n returns, checking the frame around them."""
    c.drain(0.05)
    c.command("GEDID %d,%d" % (io, n))
    assert c.line_starting("~01@GEDID", LIMIT) == "~01@GEDID %d,%d,256" % (io, n)
    data = c.exactly(256, LIMIT)
    assert data is not None and len(data) == 256
    assert c.exactly(2, LIMIT) == b"\r\n"
    assert c.line(LIMIT) == "~01@GEDID %d,%d OK" % (io, n)
    return data


def new_edid(base, tag):
    """A valid EDID different from base: another monitor serial number."""
    e = bytearray(base)
    e[12:16] = bytes([tag, tag ^ 0x5A, 0x11, 0x22])
    return with_checksums(e)


def ldedid(c, params, data, expect_ready=True):
    """LDEDID with params; uploads data; the final reply line."""
    reply = ask(c, "LDEDID " + params)
    if not expect_ready:
        return reply
    assert reply == "~01@LDEDID %s READY" % params.replace("X", "x")
    acks = c.upload(data)
    assert all(a.endswith(" OK") for a in acks), acks
    return c.line_starting("~01@LDEDID", LIMIT)


def test_gedid_reads_inputs_displays_and_slots(vdev, link):
    first = gedid(link, 0, 1)
    assert first[:8] == b"\x00\xff\xff\xff\xff\xff\xff\x00"
    box = gedid(link, 2, 0)
    assert box[:8] == first[:8]
    assert gedid(link, 1, 1)[:8] == first[:8]
    assert ask(link, "GEDID-CS? 0,1") == "~01@GEDID-CS 0,1,0x%02X,0x%02X" % (first[127], first[255])
    for text, reply in (("GEDID 3,1", "~01@GEDID ERR 003"), ("GEDID 0,1X", "~01@GEDID ERR 002"),
                        ("GEDID 0,18", "~01@GEDID ERR 003"), ("GEDID-CS? 2,0", "~01@GEDID-CS ERR 003")):
        assert ask(link, text) == reply, text


def test_ldedid_writes_the_cards_and_tells_the_others(vdev, link):
    other = tcp_link(vdev)
    try:
        before4 = gedid(link, 0, 4)
        edid = new_edid(gedid(link, 2, 0), 0x31)
        assert ldedid(link, "0,0X07,256,0", edid) == "~01@LDEDID 0,0x07,256,0 OK"
        assert other.line_starting("~01@LDEDID", LIMIT) == "~01@LDEDID 0,0x07,256,0 OK"
        for n in (1, 2, 3):
            assert gedid(link, 0, n) == edid, n
        assert gedid(link, 0, 4) == before4
        assert ask(link, "LOAD-INFO?") == "~01@LOAD-INFO Packet_0x%04X, TmpFile_0x0000" % crc16_xmodem(edid)
    finally:
        other.close()


def test_ldedid_refuses_bad_data_and_repairs_in_safe_mode(vdev, link):
    before = gedid(link, 0, 5)
    base = new_edid(gedid(link, 2, 0), 0x41)
    bad = bytearray(base)
    bad[0] = 0x12  # not an EDID header: nothing can repair it
    assert ldedid(link, "0,0X10,256,1", bytes(bad)) == "~01@LDEDID 0,0x10,256,1 ERR 003"
    assert gedid(link, 0, 5) == before

    fixable = bytearray(base)
    fixable[126] = 2  # two extension blocks announced, one sent
    fixable = with_checksums(fixable)
    assert ldedid(link, "0,0X10,256,0", fixable) == "~01@LDEDID 0,0x10,256,0 ERR 003"
    assert gedid(link, 0, 5) == before
    assert ldedid(link, "0,0X10,256,1", fixable) == "~01@LDEDID 0,0x10,256,1 OK"
    assert gedid(link, 0, 5) == base

    for params, reply in (("0,0X01,200,0", "~01@LDEDID ERR 003"), ("0,0X0,256,0", "~01@LDEDID ERR 003"),
                          ("0,0X20000,256,0", "~01@LDEDID ERR 003"), ("0,0X01,256", "~01@LDEDID ERR 002")):
        assert ldedid(link, params, b"", expect_ready=False) == reply, params


@pytest.mark.parametrize("fault, ack", [
    ("sequence", "~0002 ERR 022"),
    ("length", "~0001 ERR 023"),
])
def test_faulty_packets_end_the_transfer(vdev, link, fault, ack):
    before = gedid(link, 0, 6)
    assert ask(link, "LDEDID 0,0X20,256,0") == "~01@LDEDID 0,0x20,256,0 READY"
    if fault == "sequence":
        link.send(packet(2, bytes(256)))
    else:
        link.send(packet(1, bytes(1023)))
    assert link.line_starting("~000", LIMIT) == ack
    assert link.line_starting("~01@LDEDID", LIMIT) == "~01@LDEDID 0,0x20,256,0 ERR %s" % ack[-3:]
    assert ask(link, "VID? 1").startswith("~01@VID ")  # text mode again
    assert gedid(link, 0, 6) == before


def test_silence_returns_the_port_to_text_mode_and_others_wait(vdev, link):
    other = tcp_link(vdev)
    try:
        assert ask(link, "LDEDID 0,0X01,256,0") == "~01@LDEDID 0,0x01,256,0 READY"
        link.send(packet(1, bytes(100))[:50])  # a packet cut short, then nothing
        assert ask(other, "VID? 1") == "~01@ ERR 006"
        # The time-out answers nothing; the port takes text lines afterwards.
        assert link.line(12 + 3) is None
        assert wait_for(lambda: ask(other, "VID? 1").startswith("~01@VID "), LIMIT, "the transfer to end")
        assert ask(link, "VID? 1").startswith("~01@VID ")
    finally:
        other.close()


def test_a_client_that_leaves_mid_transfer_frees_the_device(vdev):
    other = tcp_link(vdev)
    leaver = tcp_link(vdev)
    try:
        assert ask(leaver, "LDEDID 0,0X01,256,0") == "~01@LDEDID 0,0x01,256,0 READY"
        leaver.send(packet(1, bytes(100))[:20])
        assert ask(other, "VID? 1") == "~01@ ERR 006"
    finally:
        leaver.close()
    try:
        assert wait_for(lambda: ask(other, "VID? 1").startswith("~01@VID "), LIMIT, "the owner to be freed")
    finally:
        other.close()


def test_ldedid_over_udp_and_rs232(vdev, link):
    base = gedid(link, 2, 0)
    udp = Link(sock=vdev.udp(timeout=LIMIT), datagrams=True)
    try:
        edid = new_edid(base, 0x51)
        assert ldedid(udp, "0,0X40,256,0", edid) == "~01@LDEDID 0,0x40,256,0 OK"
        assert gedid(link, 0, 7) == edid
    finally:
        udp.close()
    fd = os.open(vdev.endpoints["rs232"], os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd, termios.TCSANOW)
    serial = Link(fd=fd)
    try:
        time.sleep(0.5)  # the launcher notices the client
        serial.drain()
        single = bytearray(new_edid(base, 0x61)[:128])
        single[126] = 0  # no extension block follows
        edid = with_checksums(bytes(single) + bytes(128))
        assert ldedid(serial, "0,0X80,128,0", edid[:128]) == "~01@LDEDID 0,0x80,128,0 OK"
        assert gedid(link, 0, 8)[:128] == edid[:128]
    finally:
        serial.close()


def test_cpedid_copies_displays_and_inputs(vdev, link):
    display = gedid(link, 1, 1)
    assert ask(link, "CPEDID 1,1,0,0x0200,0") == "~01@CPEDID 1,1,0,0x0200,0"
    assert gedid(link, 0, 10)[:8] == display[:8]
    assert gedid(link, 0, 10)[8:126] == display[8:126]
    vdev.ctl("display", "2", "disconnect")
    try:
        wait_for(lambda: ask(link, "DISPLAY? 2") == "~01@DISPLAY 2,0", LIMIT, "the display to go")
        # Nothing connected: each input presents its own card's default EDID.
        assert ask(link, "CPEDID 1,2,0,0x0400") == "~01@CPEDID 1,2,0,0x0400"
        defaults = [gedid(link, 2, slot)[8:126] for slot in (1, 2, 3, 4, 9, 10, 11, 12)]
        assert gedid(link, 0, 11)[8:126] in defaults
    finally:
        vdev.ctl("display", "2", "connect")
    assert ask(link, "CPEDID 0,1,0,0x06,1") == "~01@CPEDID 0,1,0,0x06,1"
    first = gedid(link, 0, 1)
    assert gedid(link, 0, 2)[8:126] == first[8:126]
    for text, reply in (("CPEDID 1,2,0,0x0", "~01@CPEDID ERR 003"), ("CPEDID 1,2,0,0x20000", "~01@CPEDID ERR 003"),
                        ("CPEDID 0,1,0,0x06,2", "~01@CPEDID ERR 003"), ("CPEDID 0,1,0,0x06,11", "~01@CPEDID ERR 001"),
                        ("CPEDID 1,2,0", "~01@CPEDID ERR 001")):
        assert ask(link, text) == reply, text


def get_file(c, name):
    """GET name: (READY line, bytes, OK line), or the error line."""
    c.drain(0.05)
    c.command("GET " + name)
    head = c.line_starting("~01@GET", LIMIT)
    if not head.endswith(" READY"):
        return head
    size = int(head.rsplit(",", 1)[1].split()[0])
    data = c.exactly(size, LIMIT)
    return head, data, c.line(LIMIT)


def test_get_sends_web_and_tmp_files_and_nothing_else(vdev, link):
    meta = b'{"model": "test", "note": "' + b"x" * 300 + b'"}\n'
    vdev.exec("sh", "-c", "cat > /nandflash/thttpd/www/metadata.json", input=meta.decode())
    vdev.exec("sh", "-c", "printf 'from tmp' > /tmp/NOTE.TXT && ln -sf /etc/passwd /tmp/PW")
    assert get_file(link, "metadata.json") == (
        "~01@GET metadata.json,%d READY" % len(meta), meta, "~01@GET metadata.json OK")
    assert get_file(link, "note.txt") == ("~01@GET NOTE.TXT,8 READY", b"from tmp", "~01@GET NOTE.TXT OK")
    for name in ("../etc/passwd", "pw", "missing.txt", "..", "a" * 40):
        expect = "~01@GET ERR 013" if len(name) >= 31 else "~01@GET ERR 012"
        assert get_file(link, name) == expect, name


def test_get_configuration_json_in_lower_case(vdev, link):
    if vdev.exec("test", "-s", "/nandflash/thttpd/www/configuration.json", check=False).returncode != 0:
        pytest.skip("this build writes no configuration.json yet")
    head, data, ok = get_file(link, "configuration.json")
    assert head.startswith("~01@GET configuration.json,") and ok == "~01@GET configuration.json OK"
    real = vdev.exec("cat", "/nandflash/thttpd/www/configuration.json").stdout.encode()
    assert len(data) == int(head.split(",")[1].split()[0])
    assert real.startswith(data[:64])
