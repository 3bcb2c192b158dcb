"""Fixtures that boot virtual devices (vdev/vdev) for system tests.

`vdev` is one device per test module, booted with --fast on free ports; tests
that need a device of their own (rebooting it, taking it down) use
`make_vdev()`. Set MOX_BUILD_DIR to use another build tree, and
MOX_VDEV_NO_BUILD=1 to skip the build step of `up`.
"""
import json
import os
import re
import select
import shutil
import socket
import subprocess
import termios
import time
import tty

import pytest

from vdevnet import LAUNCHER, TOP, UP_LIMIT, free_port, poll_until  # noqa: F401


def wait_for(predicate, limit=120, what="the device"):
    """Polls until predicate() is truthy; fails after a generous limit."""
    value = poll_until(predicate, limit)
    if not value:
        pytest.fail("gave up waiting for %s" % what)
    return value


LIMIT = 30  # generous wait for a reply or a notification


class Q3:
    """A Q3 client on one connection: a TCP stream, a connected UDP socket or the RS-232 pty.

    Every complete line received goes to a backlog (self.lines) in order of arrival. A reply
    is taken from the backlog by its header: the command's name (an abbreviation under its
    long name, a trailing '?' dropped) or the line-level form ("~NN@ OK", "~NN@ ERR nnn").
    ask() looks only at what arrived after the command was sent, so a notification identical
    to a reply is not taken for it; lines passed over stay in the backlog for note()."""

    # Abbreviations reply under the long name.
    LONG_NAMES = {"V": "VID", "PLST": "PRST-LST", "PSTO": "PRST-STO", "PRCL": "PRST-RCL",
                  "PVID": "PRST-VID"}

    def __init__(self, sock=None, fd=None, name="q3"):
        self.sock, self.fd, self.name = sock, fd, name
        self.buf = b""   # a line not complete yet
        self.lines = []  # received and not yet taken

    def fail(self, message):
        """Ends the test (the reliability campaigns raise their own error instead)."""
        pytest.fail(message)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def close(self):
        if self.sock is not None:
            self.sock.close()
        else:
            os.close(self.fd)

    def send(self, cmd):
        """Sends '#CMD' and CR (cmd given without the '#'); bytes go as they are."""
        data = cmd if isinstance(cmd, bytes) else cmd.encode("latin-1")
        if self.sock is not None:
            self.sock.sendall(b"#" + data + b"\r")
        else:
            os.write(self.fd, b"#" + data + b"\r")

    def _pump(self, until):
        """Reads what arrives until the time until (at least what is there already); False
        when nothing came."""
        handle = self.sock if self.sock is not None else self.fd
        if not select.select([handle], [], [], max(0.0, until - time.time()))[0]:
            return False
        chunk = self.sock.recv(65536) if self.sock is not None else os.read(self.fd, 65536)
        if not chunk:
            self.fail("%s: the device closed the connection (got %r)" % (self.name, self.lines))
        self.buf += chunk
        while b"\r\n" in self.buf:
            line, self.buf = self.buf.split(b"\r\n", 1)
            self.lines.append(line.decode("latin-1"))
        return True

    def take(self, match, timeout=LIMIT, start=0):
        """The first line received (from backlog position start on) for which match(line)
        holds, removed from the backlog; fails the test when none comes in time."""
        end = time.time() + timeout
        while True:
            for i in range(start, len(self.lines)):
                if match(self.lines[i]):
                    return self.lines.pop(i)
            if time.time() > end:
                self.fail("%s: no matching line within %d s; got %r" % (self.name, timeout, self.lines))
            self._pump(end)

    def line(self, timeout=LIMIT):
        """The next line received, whatever it is."""
        return self.take(lambda _: True, timeout)

    def pending(self):
        """Something has arrived that is not taken yet."""
        return bool(self.lines or self.buf)

    @classmethod
    def header(cls, cmd):
        """The start of a reply line to cmd: its name, or the line-level form."""
        name = cmd.split()[0].split("@")[-1].split("|")[0].upper().rstrip("?") if cmd.strip() else ""
        name = cls.LONG_NAMES.get(name, name)
        return re.compile(r"~\d\d@%s |~\d\d@ " % re.escape(name) if name else r"~\d\d@ ")

    def reply(self, cmd="", timeout=LIMIT, start=0):
        """The next reply to cmd in the backlog (from position start on)."""
        head = self.header(cmd)
        return self.take(head.match, timeout, start)

    def ask_lines(self, cmd, count, timeout=LIMIT):
        """Sends one command; its count reply lines, from what arrives after it was sent."""
        while self._pump(time.time()):  # what already arrived is not a reply
            pass
        start = len(self.lines)
        self.send(cmd)
        return [self.reply(cmd, timeout, start) for _ in range(count)]

    def ask(self, cmd="", timeout=LIMIT):
        return self.ask_lines(cmd, 1, timeout)[0]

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

    def note(self, text, timeout=LIMIT):
        """Waits for the notification line text."""
        return self.take(lambda line: line == text, timeout)

    def received(self, text):
        return text in self.lines


class Vdev:
    """One virtual device: its folder, its ports and helpers to reach it."""

    def __init__(self, path, tcp_port=None, udp_port=None):
        self.dir = str(path)
        self.tcp_port = tcp_port or free_port(socket.SOCK_STREAM)
        self.udp_port = udp_port or free_port(socket.SOCK_DGRAM)
        self.endpoints = {}

    def fail(self, message):
        """Ends the test (the reliability campaigns raise their own error instead)."""
        pytest.fail(message)

    def launcher(self, *args, timeout=120, check=True, input=None):
        r = subprocess.run([LAUNCHER] + list(args), capture_output=True, text=True,
                           timeout=timeout, input=input, cwd=TOP)
        if check and r.returncode != 0:
            self.fail("vdev %s failed (%d):\n%s%s" % (" ".join(args), r.returncode, r.stdout, r.stderr))
        return r

    def up(self, *extra, web_wait=False):
        """Boots the device. Without web_wait, up returns once the control ports answer (the
        web server follows some seconds later, once the description file is built): tests that
        use the web server wait for it themselves."""
        r = self.launcher("up", "--fast", "--detach", "--dir", self.dir,
                          "--tcp-port", str(self.tcp_port), "--udp-port", str(self.udp_port),
                          *(() if web_wait else ("--no-web-wait",)), *extra, timeout=UP_LIMIT)
        for line in r.stdout.splitlines():
            parts = line.split()
            if len(parts) == 2 and parts[0] in ("tcp", "udp", "rs232", "ir", "usb", "http"):
                self.endpoints[parts[0]] = parts[1]
        if "http" not in self.endpoints and r.returncode == 0:
            self.endpoints["http"] = "127.0.0.1:%d" % self.ports()["http"]
        return r

    def down(self):
        return self.launcher("down", "--dir", self.dir)

    def ctl(self, *command):
        """The simulator's answer lines (fails the test on ERR)."""
        return self.launcher("ctl", "--dir", self.dir, *command).stdout.splitlines()

    def exec(self, *command, check=True, timeout=60, input=None):
        """Runs a command inside the device; returns the CompletedProcess (text)."""
        return self.launcher("exec", "--dir", self.dir, "--", *command,
                             check=check, timeout=timeout, input=input)

    def sh(self, script, **kw):
        return self.exec("sh", "-c", script, **kw).stdout

    def tcp(self, timeout=10):
        """A connection to the device's TCP control port, through the host forwarder."""
        return socket.create_connection(("127.0.0.1", self.tcp_port), timeout=timeout)

    def udp(self, timeout=10):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(timeout)
        s.connect(("127.0.0.1", self.udp_port))
        return s

    def q3_tcp(self, timeout=10):
        return Q3(sock=self.tcp(timeout), name="tcp")

    def q3_udp(self, timeout=10):
        """A Q3 client over UDP; its first datagram makes the device's port for it."""
        return Q3(sock=self.udp(timeout), name="udp")

    def q3_rs232(self):
        """A Q3 client on the device's RS-232 port (the pty the launcher shows)."""
        fd = os.open(self.endpoints["rs232"], os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd, termios.TCSANOW)
        time.sleep(0.5)  # the launcher notices the client
        return Q3(fd=fd, name="rs232")

    def q3(self, cmd="", timeout=10):
        """Sends '#CMD' and CR on a new TCP connection; returns the reply line."""
        with self.q3_tcp(timeout) as c:
            return c.ask(cmd, timeout)

    def core_pid(self):
        """The core daemon's pid inside the device, 0 when it does not run."""
        out = self.exec("pidof", "mox_core_veve", check=False).stdout.split()
        return int(out[0]) if out else 0

    def core_threads(self):
        """Names of the core's threads (port threads are port_<type>)."""
        pid = self.core_pid()
        if not pid:
            return []
        out = self.exec("sh", "-c", "cat /proc/%d/task/*/comm" % pid, check=False).stdout
        return out.split()

    def run_pid(self, name):
        try:
            with open(os.path.join(self.dir, "run", name)) as f:
                return int(f.read())
        except (OSError, ValueError):
            return 0

    def board_pid(self):
        return self.run_pid("board.pid")

    def booted(self):
        """The board's init has started the supervisor (the boot marker exists)."""
        pid = self.board_pid()
        return pid if pid and os.path.exists("/proc/%d/root/var/run/vdev.booted" % pid) else 0

    def wait_booted(self, other_than=0, limit=120):
        return wait_for(lambda: self.booted() not in (0, other_than) and self.booted(), limit,
                        "the device in %s to boot" % self.dir)

    def ports(self):
        with open(os.path.join(self.dir, "run", "ports.json")) as f:
            return json.load(f)


def have_sandbox():
    return os.geteuid() == 0 and shutil.which("bwrap") and shutil.which("nsenter")


@pytest.fixture(scope="module")
def make_vdev(tmp_path_factory):
    """make_vdev() -> a booted Vdev of its own; all are taken down at the end of the module."""
    if not have_sandbox():
        pytest.skip("the virtual device needs root and bubblewrap")
    made = []

    def make(*extra, up=True):
        v = Vdev(tmp_path_factory.mktemp("vdev"))
        made.append(v)
        if up:
            v.up(*extra)
        return v

    yield make
    for v in made:
        v.launcher("down", "--dir", v.dir, check=False)


def boot_described(make_vdev, *args):
    """Boots a device and waits until its start-up is over: the description file
    is built (its "~01@EXT-CFGFILE 1" notice has gone out)."""
    v = make_vdev(*args)
    wait_for(lambda: v.q3("EXT-CFGFILE?").endswith("EXT-CFGFILE 1"), UP_LIMIT,
             "the description file of %s" % v.dir)
    return v


@pytest.fixture(scope="module")
def vdev(make_vdev):
    """A device booted for the whole test module, once its start-up is over."""
    return boot_described(make_vdev)
