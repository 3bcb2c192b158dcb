"""Fixtures that boot virtual devices (vdev/vdev) for system tests.

`vdev` is one device per test module, booted with --fast on free ports; tests
that need a device of their own (rebooting it, taking it down) use
`make_vdev()`. Set MOX_BUILD_DIR to use another build tree, and
MOX_VDEV_NO_BUILD=1 to skip the build step of `up`.
"""
import json
import os
import re
import shutil
import socket
import subprocess
import time

import pytest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LAUNCHER = os.path.join(TOP, "vdev", "vdev")
UP_LIMIT = 600  # the first up may build the whole tree


def free_port(kind):
    """A port free for both TCP and UDP on 127.0.0.1 (ports are taken one by one)."""
    while True:
        with socket.socket(socket.AF_INET, kind) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        other = socket.SOCK_DGRAM if kind == socket.SOCK_STREAM else socket.SOCK_STREAM
        try:
            with socket.socket(socket.AF_INET, other) as s:
                s.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue


def wait_for(predicate, limit=120, what="the device"):
    """Polls until predicate() is truthy; fails after a generous limit."""
    end = time.time() + limit
    while True:
        value = predicate()
        if value:
            return value
        if time.time() > end:
            pytest.fail("gave up waiting for %s" % what)
        time.sleep(0.2)


class Q3:
    """A Q3 client on one connection (TCP stream or connected UDP socket)."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.notes = []  # lines passed over by reply(): notifications of other ports' changes

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def close(self):
        self.sock.close()

    def send(self, cmd):
        """Sends '#CMD' and CR (cmd given without the '#'); bytes go as they are."""
        data = cmd if isinstance(cmd, bytes) else cmd.encode()
        self.sock.sendall(b"#" + data + b"\r")

    def line(self, timeout=10):
        """The next reply line without CR LF; fails the test when none comes in time."""
        end = time.time() + timeout
        while b"\r\n" not in self.buf:
            left = end - time.time()
            if left <= 0:
                pytest.fail("no Q3 reply within %d s (got %r)" % (timeout, self.buf))
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                pytest.fail("the device closed the connection (got %r)" % self.buf)
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line.decode(errors="replace")

    def reply(self, cmd="", timeout=10):
        """The reply to cmd: the next line headed with its name (a trailing '?' dropped)
        or with the line-level form ("~NN@ OK", "~NN@ ERR nnn"); other lines are
        notifications and go to self.notes."""
        name = cmd.split()[0].split("|")[0].rstrip("?") if cmd.strip() else ""
        head = re.compile(r"~\d\d@(%s )|~\d\d@ " % re.escape(name) if name else r"~\d\d@ ")
        end = time.time() + timeout
        while True:
            line = self.line(max(0.1, end - time.time()))
            if head.match(line):
                return line
            self.notes.append(line)

    def ask(self, cmd="", timeout=10):
        self.send(cmd)
        return self.reply(cmd, timeout)


class Vdev:
    """One virtual device: its folder, its ports and helpers to reach it."""

    def __init__(self, path, tcp_port=None, udp_port=None):
        self.dir = str(path)
        self.tcp_port = tcp_port or free_port(socket.SOCK_STREAM)
        self.udp_port = udp_port or free_port(socket.SOCK_DGRAM)
        self.endpoints = {}

    def launcher(self, *args, timeout=120, check=True, input=None):
        r = subprocess.run([LAUNCHER] + list(args), capture_output=True, text=True,
                           timeout=timeout, input=input, cwd=TOP)
        if check and r.returncode != 0:
            pytest.fail("vdev %s failed (%d):\n%s%s" % (" ".join(args), r.returncode, r.stdout, r.stderr))
        return r

    def up(self, *extra):
        r = self.launcher("up", "--fast", "--detach", "--dir", self.dir,
                          "--tcp-port", str(self.tcp_port), "--udp-port", str(self.udp_port),
                          *extra, timeout=UP_LIMIT)
        for line in r.stdout.splitlines():
            parts = line.split()
            if len(parts) == 2 and parts[0] in ("tcp", "udp", "rs232", "ir", "usb", "http"):
                self.endpoints[parts[0]] = parts[1]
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
        return Q3(self.tcp(timeout))

    def q3_udp(self, timeout=10):
        return Q3(self.udp(timeout))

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


@pytest.fixture(scope="module")
def vdev(make_vdev):
    """A device booted for the whole test module."""
    return make_vdev()
