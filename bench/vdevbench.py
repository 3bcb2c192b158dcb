"""Shared parts of the network benchmarks: a virtual device to measure, and Q3 clients."""
import os
import selectors
import socket
import statistics
import subprocess
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LAUNCHER = os.path.join(TOP, "vdev", "vdev")


def build_dir():
    return os.environ.get("MOX_BUILD_DIR") or os.path.join(TOP, "build")


def free_port():
    while True:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                u.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue


# The pid in the core's state file, when /proc shows that process as the core.
CORE_PID = ('read pid rest < /var/run/mox_core_veve.pid 2>/dev/null && [ "$pid" -gt 0 ] 2>/dev/null && '
            '[ "$(cat /proc/$pid/comm 2>/dev/null)" = mox_core_veve ] && echo "$pid"')


class Device:
    """A virtual device booted for a benchmark; `with` takes it down."""

    def __init__(self, no_build=False, box=16):
        self.dir = tempfile.mkdtemp(prefix="vdev-bench-")
        self.tcp_port = free_port()
        self.udp_port = free_port()
        args = [LAUNCHER, "up", "--fast", "--detach", "--dir", self.dir, "--box", str(box),
                "--tcp-port", str(self.tcp_port), "--udp-port", str(self.udp_port)]
        if no_build:
            args.append("--no-build")
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        subprocess.run([LAUNCHER, "down", "--dir", self.dir], stdout=subprocess.DEVNULL)
        subprocess.run(["rm", "-rf", self.dir])

    def sh(self, script, check=True):
        return subprocess.run([LAUNCHER, "exec", "--dir", self.dir, "--", "sh", "-c", script],
                              check=check, capture_output=True, text=True).stdout

    def core_pid(self):
        """The core daemon's pid, 0 while none runs. The core writes its own pid
        into its state file; pidof would also list the short-lived forks the
        core makes to run a shell, which carry its name until they exec."""
        out = self.sh(CORE_PID, check=False).split()
        return int(out[0]) if out else 0

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.tcp_port), timeout=30)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s

    def wait_quiet(self, quiet=2.0, limit=60):
        """Waits until a connection hears no notification for `quiet` seconds."""
        with self.connect() as s:
            s.settimeout(0.2)
            end = time.time() + limit
            last = time.time()
            while time.time() < end and time.time() - last < quiet:
                try:
                    if s.recv(65536):
                        last = time.time()
                except socket.timeout:
                    pass


def read_reply(sock, buf, reply):
    """Reads until the line `reply` (bytes with CR LF) arrives; returns the rest."""
    while True:
        at = buf.find(reply)
        if at >= 0:
            return buf[at + len(reply):]
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed")
        buf += chunk


def ask(dev, request):
    """The device's reply line to one request, notifications passed over."""
    name = request[1:].split()[0].rstrip(b"?") if request[1:].strip() else b""
    heads = (b"~01@ ", b"~01@" + name + b" ") if name else (b"~01@ ",)
    with dev.connect() as s:
        s.sendall(request)
        buf = b""
        end = time.time() + 10
        while time.time() < end:
            buf += s.recv(65536)
            for line in buf.split(b"\r\n")[:-1]:
                if line.startswith(heads):
                    return line + b"\r\n"
    raise RuntimeError("no reply to %r" % request)


def round_trips(dev, request, reply, n):
    """n request/reply times (seconds) on one connection."""
    times = []
    with dev.connect() as s:
        buf = b""
        for _ in range(n):
            t0 = time.perf_counter()
            s.sendall(request)
            buf = read_reply(s, buf, reply)
            times.append(time.perf_counter() - t0)
    return times


def throughput(dev, request, reply, conns, seconds):
    """Replies per second with `conns` connections, each with one request in flight."""
    sel = selectors.DefaultSelector()
    socks = [dev.connect() for _ in range(conns)]
    bufs = {}
    for s in socks:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        bufs[s] = b""
    # Each connection answers once before the clock starts (its bridge exists).
    for s in socks:
        s.sendall(request)
    pending = set(socks)
    while pending:
        for key, _ in sel.select(30):
            s = key.fileobj
            bufs[s] += s.recv(65536)
            if reply in bufs[s]:
                bufs[s] = bufs[s].split(reply, 1)[1]
                pending.discard(s)
    done = 0
    for s in socks:
        s.sendall(request)
    start = time.perf_counter()
    end = start + seconds
    while time.perf_counter() < end:
        for key, _ in sel.select(1):
            s = key.fileobj
            data = s.recv(65536)
            if not data:
                raise RuntimeError("connection closed")
            bufs[s] += data
            while reply in bufs[s]:
                bufs[s] = bufs[s].split(reply, 1)[1]
                done += 1
                s.sendall(request)
    took = time.perf_counter() - start
    for s in socks:
        sel.unregister(s)
        s.close()
    return done / took


def median_us(times):
    return statistics.median(times) * 1e6
