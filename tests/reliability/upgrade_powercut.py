#!/usr/bin/python3
"""Power cuts during upgrades, through the virtual device.

  tests/reliability/upgrade_powercut.py [--trials 20] [--seed N] [--dir DIR]

Each trial uploads one upgrade and cuts the board's power (`vdev/vdev power-cut`:
SIGKILL to the whole board, no shutdown) at a random moment while it is carried out:

- card: a card programmed with the first-generation transfer from a plain QMPT image;
- container: the same transfer fed from a second-generation container;
- chip: a chip on a card programmed with the negotiated transfer (115200 baud,
  4101-byte packets, segment handshake) from a container;
- core: the core daemon replacing itself with an uploaded program.

The device runs with line-rate pacing (19200 baud, 115200 for the chip), so card
programming takes seconds. The moment is drawn between the end of the upload and
the end of a whole job of that kind, timed once at the start (those uncut jobs must
succeed too). After the board is
back (the core powers every card off and on as it starts):

- a core answers and has built its description file;
- the card runs its old image or the new one, or waits in its boot loader; the chip
  holds its old image or the new one; the installed core is the old or the new one;
- nothing the device announced as done was not: a card or job reported OK runs the new
  image, a core upload reported OK (also by the core after its restart) is installed;
- the next upload of the same file, without a cut, succeeds and the card runs it.
"""
import argparse
import hashlib
import os
import random
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rel  # noqa: E402
from q3packet import Link  # noqa: E402
from test_upgrade import image  # noqa: E402
from test_upgrade2 import body, container  # noqa: E402

KINDS = ("card", "container", "chip", "core")
CARD_SLOTS = (1, 2, 3, 4)   # input cards of type 41 in the default 16-port chassis
JOB_LIMIT = 180
BUILD = os.environ.get("MOX_BUILD_DIR", os.path.join(rel.TOP, "build"))


def sim_ctl(dev, cmd):
    """One control request straight on the simulator's socket (quicker than the launcher,
    so a state can be read close to the cut)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(30)
        s.connect(os.path.join(dev.dir, "run", "sim", "ctl"))
        s.sendall((cmd + "\n").encode())
        data = b""
        while not data.endswith(b"OK\n") and b"\nERR" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return data.decode(errors="replace").splitlines()


def card_state(dev, slot):
    """(app valid, in its boot loader, version text) of the card in slot."""
    for line in sim_ctl(dev, "cards"):
        words = line.split()
        if words and words[0] == str(slot):
            kv = dict(w.split("=", 1) for w in words[1:] if "=" in w)
            return kv.get("app") == "1", kv.get("mode") == "boot", kv.get("version")
    raise rel.Failure("no slot %d in the simulator's cards" % slot)


def chip_image(dev, slot):
    try:
        with open(os.path.join(dev.dir, "sim-state", "card_%d.chip" % slot), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def installed_core(dev):
    return dev.sh("md5sum /nandflash/mox_core_veve").split()[0]


class Upload:
    """One upload on its own connection; a thread keeps every LOAD line that reaches it
    until the job's last line or the connection's end."""

    def __init__(self, dev, name, data):
        self.name, self.data = name, data
        self.lines, self.uploaded, self.error = [], threading.Event(), None
        self.after = []  # what the core said first after a restart
        self.link = Link(sock=socket.create_connection(("127.0.0.1", dev.tcp_port), timeout=60))
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            self.link.command("LOAD %s,%d" % (self.name, len(self.data)))
            ready = self.link.line_starting("~01@LOAD %s," % self.name, 60)
            if ready != "~01@LOAD %s,%d READY" % (self.name, len(self.data)):
                self.error = "LOAD answered %r" % ready
                return
            acks = self.link.upload(self.data, timeout=60)
            if not acks or not acks[-1].endswith(" OK"):
                self.error = "upload acknowledged %r" % acks[-1:]
                return
            self.uploaded.set()
            while True:
                line = self.link.line_starting("~01@LOAD", JOB_LIMIT)
                if line is None:
                    return
                self.lines.append(line)
                if line.endswith((" ERR 007", " ERR 016")) or (line.endswith(" OK") and "QMPT" in line):
                    return
        except (OSError, ConnectionError):
            return  # the board went away
        finally:
            self.uploaded.set()

    def finish(self, limit=JOB_LIMIT + 60):
        self.thread.join(limit)
        self.link.close()
        if self.thread.is_alive():
            raise rel.Failure("%s: the client did not end" % self.name)
        return self.lines

    def done(self):
        return any(line.endswith(" OK") and "QMPT" in line for line in self.lines)


class Trial:
    """One upgrade: the file, and how to tell the old state from the new one."""

    def __init__(self, dev, kind, slot, n, core_program):
        self.dev, self.kind, self.slot = dev, kind, slot
        if kind == "core":
            # Trailing bytes make each program distinct; the loader never reads them.
            self.data = core_program + b"\0trial %d\0" % n
            self.name = "CORE%d[APP_X_9.9.%d]_0.QMPT" % (n, n % 200)
            self.new = hashlib.md5(self.data).hexdigest()
        elif kind == "chip":
            program = bytes(random.Random(n).randrange(256) for _ in range(100000))
            self.data = container(body(program, platform=2, address=0x8000, customs=b"\x03abc"))
            self.name = "CHIP%d[IN2_41_9.9.9]_%d.QMPT" % (n, slot)
            self.new = program
        else:
            build = 1 + n % 250
            program = image(41, 2, 0, build, size=12000, seed=n)
            self.data = program if kind == "card" else container(body(program))
            self.name = "%s%d[IN2_41_2.0.%d]_%d.QMPT" % (kind.upper()[:4], n, build, slot)
            self.new = "2.0.%d" % build
        self.old = self.state()

    def state(self):
        if self.kind == "core":
            return installed_core(self.dev)
        if self.kind == "chip":
            return chip_image(self.dev, self.slot)
        app, boot, version = card_state(self.dev, self.slot)
        if not app:
            return "boot loader" if boot else "invalid, not in its boot loader"
        return version

    def judge(self, claimed):
        """'new', 'old' or 'boot loader' for what the device holds now; raises when that is
        none of them, or when the device claimed an upgrade it does not hold."""
        now = self.state()
        if now == self.new:
            verdict = "new"
        elif now == self.old:
            verdict = "old"
        elif now == "boot loader":
            verdict = now
        else:
            raise rel.Failure("%s: %s holds neither its old nor its new image: %r" %
                              (self.name, self.target(), now if self.kind != "chip" else "bytes"))
        if claimed and verdict != "new":
            raise rel.Failure("%s: reported done, but %s holds the %s image" % (self.name, self.target(), verdict))
        return verdict

    def target(self):
        return "the core" if self.kind == "core" else "the %s in slot %d" % (self.kind, self.slot)

    def claimed(self, upload):
        """Did the device report the upgrade done to this client?"""
        card_ok = "~01@LOAD %d,1,1 OK" % self.slot
        return upload.done() or (self.kind != "core" and card_ok in upload.lines)


def first_words(dev, old_pid=0):
    """The lines a new core sends to the first client that greets it: a self-upgrade's
    outcome comes to the first command after the restart, so nothing else may ask
    before. old_pid: the core to wait out (0 after a power cut, whose pids repeat)."""
    rel.wait_for(lambda: dev.core_pid() not in (0, old_pid), 120, "a new core")

    def attempt():
        try:
            with rel.Client.tcp(dev, "after", timeout=5) as c:
                c.send("")
                end = time.time() + 5
                while not c.lines and c.pump(end):
                    pass
                end = time.time() + 1.5
                while c.lines and c.pump(end):
                    pass
                return c.lines or None
        except (OSError, rel.Failure):
            return None
    return rel.wait_for(attempt, 120, "the new core's answer")


def announced(trial, lines):
    return "~01@LOAD %s,%d OK" % (trial.name, len(trial.data)) in lines


def run_job(dev, trial, cut_after=None):
    """Uploads the trial's file; cuts the power cut_after seconds after the upload ended
    (None: no cut). Returns (the client, seconds from the upload's end to the outcome)."""
    old_pid = dev.core_pid()
    up = Upload(dev, trial.name, trial.data)
    if not up.uploaded.wait(300) or up.error:
        up.finish()
        raise rel.Failure("%s: %s" % (trial.name, up.error or "upload did not end"))
    t0 = time.time()
    if cut_after is not None:
        time.sleep(cut_after)
        dev.power_cut()
        # The board's end closes the connection; lines sent before the cut are kept.
        up.thread.join(2)
        try:
            up.link.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        up.finish()
        up.after = first_words(dev)
        dev.wait_ready()
        return up, time.time() - t0
    if trial.kind == "core":
        up.finish()
        up.after = first_words(dev, old_pid)
        dev.wait_ready()
        if not announced(trial, up.after):
            raise rel.Failure("%s: the new core did not announce OK: %r" % (trial.name, up.after))
        return up, time.time() - t0
    lines = up.finish()
    elapsed = time.time() - t0
    want_last = "~01@LOAD %s,%d OK" % (trial.name, len(trial.data))
    if lines != ["~01@LOAD %d,1,1 OK" % trial.slot, want_last]:
        raise rel.Failure("%s without a cut: %r" % (trial.name, lines))
    return up, elapsed


def stripped_core(tmp):
    out = os.path.join(tmp, "core")
    subprocess.run(["strip", "-o", out, os.path.join(BUILD, "core", "mox_core_veve")], check=True)
    with open(out, "rb") as f:
        return f.read()


class Paced:
    """Stretches a card's programming on a device without line-rate pacing: the card
    answers every request after pace_ms (the simulator's slow fault), so that a cut can
    fall inside the transfer."""

    def __init__(self, dev, slot, pace_ms):
        self.dev, self.slot, self.pace_ms = dev, slot, pace_ms

    def __enter__(self):
        if self.pace_ms and self.slot:
            sim_ctl(self.dev, "fault %d slow %d" % (self.slot, self.pace_ms))

    def __exit__(self, *_):
        if self.pace_ms and self.slot:
            sim_ctl(self.dev, "fault %d none" % self.slot)


def campaign(dev, trials, seed, kinds=KINDS, pace_ms=0, windows=None, recover_core=True, log=print):
    """Times one uncut job of each kind, then runs the trials. Returns the figures.
    pace_ms: see Paced (0 on a device booted with --line-rate). windows: seconds after
    the upload to draw the cut from, for kinds not to be timed first. recover_core:
    upload the core again after each core trial."""
    rng = random.Random(seed)
    with tempfile.TemporaryDirectory(prefix="upcut-") as tmp:
        core_program = stripped_core(tmp) if "core" in kinds else b""
    window = dict(windows or {})
    n = 0
    for kind in (k for k in kinds if k not in window):
        slot = 0 if kind == "core" else rng.choice(CARD_SLOTS)
        t = Trial(dev, kind, slot, n, core_program)
        n += 1
        with Paced(dev, slot, pace_ms):
            _, window[kind] = run_job(dev, t)
        if t.judge(True) != "new":
            raise rel.Failure("%s: uncut job left the old image" % t.name)
        log("%s: a whole job takes %.1f s after the upload" % (kind, window[kind]))
    figures = {"trials": 0, "claimed": 0, "outcomes": {}, "back_s_max": 0.0}
    order = [kinds[i % len(kinds)] for i in range(trials)]
    rng.shuffle(order)
    for i, kind in enumerate(order):
        slot = 0 if kind == "core" else rng.choice(CARD_SLOTS[1:] if kind == "chip" else CARD_SLOTS)
        t = Trial(dev, kind, slot, n, core_program)
        n += 1
        cut = rng.uniform(0, window[kind])
        with Paced(dev, slot, pace_ms):
            up, back = run_job(dev, t, cut_after=cut)
        claimed = t.claimed(up) or (kind == "core" and announced(t, up.after))
        try:
            verdict = t.judge(claimed)
            # The next upload, uncut, must program it (a card in its boot loader included).
            if kind != "core" or recover_core:
                with Paced(dev, slot, pace_ms):
                    run_job(dev, t)
                if t.judge(True) != "new":
                    raise rel.Failure("the next upload left the old image")
        except rel.Failure as e:
            raise rel.Failure("trial %d (%s, cut %.2f s after the upload): %s" % (i, kind, cut, e))
        figures["trials"] += 1
        figures["claimed"] += 1 if claimed else 0
        figures["outcomes"].setdefault(kind, {}).setdefault(verdict, 0)
        figures["outcomes"][kind][verdict] += 1
        figures["back_s_max"] = max(figures["back_s_max"], back)
        log("trial %d: %s, cut %.2f s after the upload: %s image%s" %
            (i, t.target(), cut, verdict, " (reported done)" if claimed else ""))
    return figures


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--trials", type=int, default=20)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--dir")
    opts = p.parse_args()
    t0 = time.time()
    with rel.Device(opts.dir) as dev:
        dev.up("--line-rate")
        try:
            fig = campaign(dev, opts.trials, opts.seed)
        except rel.Failure as e:
            print("upgrade_powercut: FAILED: %s" % e)
            return 1
    outcomes = "; ".join("%s: %s" % (k, ", ".join("%d %s" % (c, v) for v, c in sorted(o.items())))
                         for k, o in sorted(fig["outcomes"].items()))
    print("upgrade_powercut: passed: %d trials (%s), %d reported done before the cut, slowest "
          "return to service %.1f s, %.0f s in all" %
          (fig["trials"], outcomes, fig["claimed"], fig["back_s_max"], time.time() - t0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
