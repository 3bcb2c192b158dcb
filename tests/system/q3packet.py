"""A Q3 packet-mode client: what a control system uses to upload an EDID (or a file).

After the upload command has been answered with "READY", the client sends the data in
numbered packets: packet number (2 bytes, from 1), L = data length + 2 (2 bytes), the data,
the CRC-16/XMODEM of the data (2 bytes), numbers big-endian. The device acknowledges each
packet with "~%04X OK" or "~%04X ERR %03d" (CR LF).
"""
import os
import select
import socket
import time

MAX_DATA = 1022  # L may be at most 1024


def crc16_xmodem(data, crc=0):
    """CRC-16, polynomial 0x1021, initial value crc (0 for XMODEM), MSB first, no final xor."""
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def packet(number, data, length=None, crc=None):
    """One packet; length (L) and crc may be given to build faulty packets."""
    data = bytes(data)
    length = len(data) + 2 if length is None else length
    crc = crc16_xmodem(data) if crc is None else crc
    return (number.to_bytes(2, "big") + length.to_bytes(2, "big") + data + crc.to_bytes(2, "big"))


def packets(data, size=MAX_DATA):
    """The packets of data, numbered from 1, each with at most size data bytes."""
    return [packet(i + 1, data[k:k + size]) for i, k in enumerate(range(0, len(data), size))]


class Link:
    """Raw bytes over a TCP socket, a connected UDP socket or a serial pty descriptor."""

    def __init__(self, sock=None, fd=None, datagrams=False):
        self.sock, self.fd, self.datagrams = sock, fd, datagrams
        self.buf = b""

    def close(self):
        if self.sock is not None:
            self.sock.close()
        else:
            os.close(self.fd)

    def send(self, data):
        if self.sock is None:
            os.write(self.fd, data)
        elif self.datagrams:
            self.sock.send(data)
        else:
            self.sock.sendall(data)

    def command(self, text):
        self.send(b"#" + text.encode("latin-1") + b"\r")

    def _fill(self, end):
        handle = self.sock if self.sock is not None else self.fd
        left = end - time.time()
        if left <= 0 or not select.select([handle], [], [], left)[0]:
            return False
        chunk = self.sock.recv(65536) if self.sock is not None else os.read(self.fd, 65536)
        if not chunk:
            raise ConnectionError("the device closed the connection")
        self.buf += chunk
        return True

    def line(self, timeout=30):
        """The next line (without CR LF), or None when none comes in time."""
        end = time.time() + timeout
        while b"\r\n" not in self.buf:
            if not self._fill(end):
                return None
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line.decode("latin-1")

    def line_starting(self, prefixes, timeout=30):
        """The next line starting with one of prefixes; others (notifications) are skipped."""
        if isinstance(prefixes, str):
            prefixes = (prefixes,)
        end = time.time() + timeout
        while True:
            line = self.line(max(0.0, end - time.time()))
            if line is None or line.startswith(tuple(prefixes)):
                return line

    def exactly(self, n, timeout=30):
        end = time.time() + timeout
        while len(self.buf) < n:
            if not self._fill(end):
                return None
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def drain(self, pause=0.3):
        """Forgets everything that arrives until the line has been quiet for pause seconds."""
        while self._fill(time.time() + pause):
            pass
        self.buf = b""

    def upload(self, data, size=MAX_DATA, timeout=30):
        """Sends data in packets, each after the previous one's acknowledgement; returns the
        acknowledgement lines (stops at the first that is not OK)."""
        acks = []
        for number, p in enumerate(packets(data, size), 1):
            self.send(p)
            ack = self.line_starting("~%04X " % number, timeout)
            acks.append(ack)
            if ack != "~%04X OK" % number:
                break
        return acks
