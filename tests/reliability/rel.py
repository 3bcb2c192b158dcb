"""What the reliability campaigns share: a virtual device booted through the
launcher, Q3 clients that read whole lines, and the core's resource figures
read from /proc inside the device.

The campaigns are commands (load.py, crash.py, powercut.py) that print their
figures; tests/system/test_reliability.py runs short versions of them in CI.
"""
import os
import re
import select
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "system"))
from vdevnet import LAUNCHER, TOP, UP_LIMIT, free_port, poll_until  # noqa: E402,F401

LIMIT = 30  # generous wait for one reply
# A whole Q3 line: "~NN@" then a name and its text, or the line-level " OK" / " ERR nnn".
WHOLE = re.compile(r"^~\d\d@([A-Z][A-Z0-9?-]*( [^~\r\n]*)?| OK| ERR \d\d\d)$")


class Failure(Exception):
    """A campaign found a fault."""


def wait_for(predicate, limit, what):
    value = poll_until(predicate, limit)
    if not value:
        raise Failure("gave up waiting for %s" % what)
    return value


class Device:
    """One virtual device in its own folder (a temporary one unless given)."""

    def __init__(self, path=None):
        self.dir = path or tempfile.mkdtemp(prefix="reliab-")
        self.tcp_port = free_port(socket.SOCK_STREAM)
        self.udp_port = free_port(socket.SOCK_DGRAM)
        self.started = False

    def launcher(self, *args, timeout=120, check=True):
        r = subprocess.run([LAUNCHER] + list(args), capture_output=True, text=True,
                           timeout=timeout, cwd=TOP)
        if check and r.returncode != 0:
            raise Failure("vdev %s failed (%d):\n%s%s" % (" ".join(args), r.returncode, r.stdout, r.stderr))
        return r

    def up(self, *extra):
        self.started = True
        self.launcher("up", "--fast", "--detach", "--no-build", "--dir", self.dir,
                      "--tcp-port", str(self.tcp_port), "--udp-port", str(self.udp_port),
                      *extra, timeout=UP_LIMIT)
        self.wait_ready()
        return self

    def wait_ready(self, limit=UP_LIMIT):
        """The core answers and has built its description file."""
        def ready():
            try:
                return self.q3("EXT-CFGFILE?", timeout=3).endswith("EXT-CFGFILE 1")
            except (OSError, Failure):
                return False
        wait_for(ready, limit, "the device in %s" % self.dir)

    def down(self):
        if self.started:
            self.launcher("down", "--dir", self.dir, check=False)
            self.started = False

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.down()

    def exec(self, *command, check=True, timeout=60):
        return self.launcher("exec", "--dir", self.dir, "--", *command, check=check, timeout=timeout)

    def sh(self, script, **kw):
        return self.exec("sh", "-c", script, **kw).stdout

    def ctl(self, *command):
        return self.launcher("ctl", "--dir", self.dir, *command).stdout.splitlines()

    def power_cut(self):
        self.launcher("power-cut", "--dir", self.dir, timeout=90)

    def core_pid(self):
        out = self.exec("pidof", "mox_core_veve", check=False).stdout.split()
        return int(out[0]) if out else 0

    def core_figures(self):
        """Threads, open descriptors and resident memory (KiB) of the core."""
        pid = self.core_pid()
        if not pid:
            raise Failure("the core does not run")
        out = self.sh("ls /proc/%d/task | wc -l; ls /proc/%d/fd | wc -l; "
                      "grep VmRSS /proc/%d/status" % (pid, pid, pid)).split()
        return {"threads": int(out[0]), "fds": int(out[1]), "rss_kib": int(out[3])}

    def q3(self, cmd="", timeout=LIMIT):
        with Client.tcp(self, timeout=timeout) as c:
            return c.ask(cmd, timeout)

    def nand(self, *parts):
        return os.path.join(self.dir, "nandflash", *parts)


class Client:
    """A Q3 client on a TCP stream or a connected UDP socket; every whole line
    received goes to self.lines in order of arrival."""

    LONG_NAMES = {"V": "VID", "PLST": "PRST-LST", "PSTO": "PRST-STO", "PRCL": "PRST-RCL",
                  "PVID": "PRST-VID"}

    def __init__(self, sock, name):
        self.sock, self.name = sock, name
        self.buf = b""
        self.lines = []
        self.malformed = []

    @classmethod
    def tcp(cls, dev, name="tcp", timeout=10):
        return cls(socket.create_connection(("127.0.0.1", dev.tcp_port), timeout=timeout), name)

    @classmethod
    def udp(cls, dev, name="udp"):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        # Datagrams beyond the receive buffer are dropped by this host's kernel,
        # not by the device: room for bursts of notifications.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        s.connect(("127.0.0.1", dev.udp_port))
        return cls(s, name)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def close(self):
        self.sock.close()

    def fileno(self):
        return self.sock.fileno()

    def send(self, cmd):
        data = cmd if isinstance(cmd, bytes) else cmd.encode("latin-1")
        self.sock.sendall(b"#" + data + b"\r")

    def pump(self, until):
        """Reads what arrives until the time `until`; False when nothing came."""
        if not select.select([self.sock], [], [], max(0.0, until - time.time()))[0]:
            return False
        chunk = self.sock.recv(65536)
        if not chunk:
            raise Failure("%s: the device closed the connection" % self.name)
        self.buf += chunk
        while b"\r\n" in self.buf:
            raw, self.buf = self.buf.split(b"\r\n", 1)
            line = raw.decode("latin-1")
            if not WHOLE.match(line):
                self.malformed.append(line)
            self.lines.append(line)
        return True

    @classmethod
    def header(cls, cmd):
        name = cmd.split()[0].split("@")[-1].split("|")[0].upper().rstrip("?") if cmd.strip() else ""
        name = cls.LONG_NAMES.get(name, name)
        return re.compile(r"~\d\d@%s |~\d\d@ " % re.escape(name) if name else r"~\d\d@ ")

    def take(self, match, timeout=LIMIT, start=0):
        end = time.time() + timeout
        while True:
            for i in range(start, len(self.lines)):
                if match(self.lines[i]):
                    return self.lines.pop(i)
            if time.time() > end:
                raise Failure("%s: no matching line within %d s; got %r" % (self.name, timeout, self.lines[-5:]))
            self.pump(end)

    def ask(self, cmd="", timeout=LIMIT):
        """Sends one command; its reply, from what arrives after it was sent."""
        while self.pump(time.time()):
            pass
        start = len(self.lines)
        self.send(cmd)
        return self.take(self.header(cmd).match, timeout, start)

    def greet(self, limit=LIMIT):
        """Greets until answered (a UDP client's first datagram can go astray while
        the device makes its port); then forgets what came so far."""
        end = time.time() + limit
        while True:
            self.send("")
            again = time.time() + 2
            while time.time() < again:
                self.pump(again)
                if "~01@ OK" in self.lines:
                    self.lines = []
                    return self
            if time.time() > end:
                raise Failure("%s: no answer to a greeting" % self.name)


def state_of(dev):
    """What the device holds now, through its replies: routes, presets, name."""
    with Client.tcp(dev, "state") as c:
        vid = c.ask("VID? *")
        presets = c.ask("PRST-LST?")
        name = c.ask("NAME?")
    return {"vid": vid, "presets": presets, "name": name}


def chip_routes(dev):
    """The simulator's crosspoint chip: {output: input} ("OUT IN" lines)."""
    routes = {}
    for line in dev.ctl("routes"):
        parts = line.split()
        if len(parts) == 2:
            routes[int(parts[0])] = int(parts[1])
    return routes


def parse_vid(line):
    """{output: input} from a "~01@VID 1>2,3>4 " reply."""
    return {int(o): int(i) for i, o in re.findall(r"(\d+)>(\d+)", line)}
