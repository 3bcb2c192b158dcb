"""What the reliability campaigns share: the system tests' virtual device and Q3
client (tests/system/conftest.py) as the campaigns use them: booted without a
build, faults raised as Failure, malformed lines counted, and the core's
resource figures read from /proc inside the device.

The campaigns are commands (load.py, crash.py, powercut.py) that print their
figures; tests/system/test_reliability.py runs short versions of them in CI.
"""
import os
import re
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "system"))
from conftest import Q3, Vdev  # noqa: E402
from testkit import chip  # noqa: E402,F401  (the campaigns read the chip through rel)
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


class Device(Vdev):
    """One virtual device in its own folder (a temporary one unless given), booted
    without a build and waited for until it answers; faults raise Failure."""

    def __init__(self, path=None):
        super().__init__(path or tempfile.mkdtemp(prefix="reliab-"))
        self.started = False

    def fail(self, message):
        raise Failure(message)

    def up(self, *extra):
        self.started = True
        super().up("--no-build", *extra)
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

    def power_cut(self):
        self.launcher("power-cut", "--dir", self.dir, timeout=90)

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


class Client(Q3):
    """A Q3 client on a TCP stream or a connected UDP socket; every whole line
    received goes to self.lines in order of arrival, and every line that is not
    a whole Q3 line to self.malformed as well."""

    def __init__(self, sock, name):
        super().__init__(sock=sock, name=name)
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

    def fail(self, message):
        raise Failure(message)

    def fileno(self):
        return self.sock.fileno()

    def _pump(self, until):
        before = len(self.lines)
        came = super()._pump(until)
        self.malformed.extend(line for line in self.lines[before:] if not WHOLE.match(line))
        return came

    def pump(self, until):
        """Reads what arrives until the time `until`; False when nothing came."""
        return self._pump(until)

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


def parse_vid(line):
    """{output: input} from a "~01@VID 1>2,3>4 " reply."""
    return {int(o): int(i) for i, o in re.findall(r"(\d+)>(\d+)", line)}
