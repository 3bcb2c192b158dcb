#!/usr/bin/python3
"""Switching load while cards are upgraded, through the virtual device.

  tests/reliability/load_upgrade.py [--clients 32] [--seed N] [--dir DIR]

Boots a 32-port device with line-rate pacing (the card UART at 19200 baud, 115200
during the chip transfer), so each upgrade takes tens of seconds. Each client owns one output and switches it to random
inputs, one command at a time as fast as the replies come, while every change
goes out to all the others as a notification; half the clients use TCP, half UDP
(the device serves at most 32 connections of each kind, and the upgrade uses one more
on TCP). Meanwhile a card in slot 2 is
programmed twice: a first-generation QMPT image, then a chip on the same card with
the negotiated transfer (115200 baud, 4101-byte packets) from a second-generation
container. The inputs of that card are left out of the clients' routes: its
inputs carry no signal while it sits in its boot loader, and the firmware blanks
outputs fed from an input without signal on purpose.

While an upgrade (or its upload) runs, the device refuses every other command as busy
(ERR 006) by design; the clients try again after a short pause. Checked: every
command gets its own reply (the switch or ERR 006), every line is whole, after an
acknowledged switch the simulator's crosspoint chip routes the client's output
from the input it asked for, after a refused one it keeps the acknowledged route, and at the end the chip, the core's table (VID? *)
and the last acknowledged routes agree; each upgrade succeeds (or fails cleanly:
the card's FAIL line and ERR 016, the card then in its old image or its boot
loader), and the card runs what the outcome says. The upgrades are timed alone
first, so the slowdown the load causes is a figure (not a pass/fail).
"""
import argparse
import os
import random
import socket
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rel  # noqa: E402
from q3packet import Link  # noqa: E402
from test_upgrade import image  # noqa: E402
from test_upgrade2 import body, container  # noqa: E402
from upgrade_powercut import card_state, chip_image, sim_ctl  # noqa: E402

BOX = 32
SLOT = 2
PORTS_PER_CARD = BOX // 8
# Slot 2 holds input board 1.
SLOT_INPUTS = set(range(PORTS_PER_CARD + 1, 2 * PORTS_PER_CARD + 1))
JOB_LIMIT = 600
# While an upgrade or a packet transfer runs every other command is refused as busy;
# a client tries again after a short pause.
BUSY = "~01@ ERR 006"
BUSY_PAUSE = 0.02


class Switcher(threading.Thread):
    """One client switching its own output until told to stop."""

    def __init__(self, dev, output, seed, stop):
        super().__init__(daemon=True)
        self.dev, self.output, self.stop = dev, output, stop
        self.rng = random.Random(seed)
        self.inputs = [i for i in range(0, BOX + 1) if i not in SLOT_INPUTS]
        self.latencies, self.checks, self.problems, self.malformed = [], 0, [], 0
        self.busy = 0
        self.ready = threading.Event()
        self.acked = None

    def run(self):
        try:
            # Half the clients on TCP, half on UDP: the device serves 32 connections of
            # each kind, and the upgrade takes one more TCP connection.
            if self.output % 2:
                c = rel.Client.tcp(self.dev, "tcp%d" % self.output, timeout=60)
            else:
                c = rel.Client.udp(self.dev, "udp%d" % self.output)
            with c:
                c.greet()
                self.ready.set()
                while not self.stop.is_set():
                    self.switch(c)
                self.malformed = len(c.malformed)
        except (OSError, rel.Failure) as e:
            self.problems.append("output %d: %s" % (self.output, e))
        finally:
            self.ready.set()

    def switch(self, c):
        i = self.rng.choice(self.inputs)
        cmd = "VID %d>%d" % (i, self.output)
        want = "~01@VID %d>%d " % (i, self.output)
        c.lines = []  # notifications of the others' changes, already checked for wholeness
        t0 = time.time()
        c.send(cmd)
        line = c.take(lambda ln: ln == want or (ln.startswith("~01@") and " ERR " in ln), timeout=60)
        self.latencies.append(time.time() - t0)
        if line == BUSY:
            # Refused while the upgrade runs: the chip keeps the last acknowledged route.
            self.busy += 1
            if self.acked is not None and self.rng.random() < 0.1:
                got = chip_routes_fast(self.dev).get(self.output)
                self.checks += 1
                if got != self.acked:
                    self.problems.append("%s refused as busy, chip routes %d from %r, acknowledged %d" %
                                         (cmd, self.output, got, self.acked))
            time.sleep(BUSY_PAUSE)
            return
        if line != want:
            self.problems.append("%s answered %r" % (cmd, line))
            return
        self.acked = i
        # The chip must carry the switch once it is acknowledged (every third one: the
        # simulator's control socket is shared by all clients).
        if self.rng.random() < 1 / 3:
            got = chip_routes_fast(self.dev).get(self.output)
            self.checks += 1
            if got != i:
                self.problems.append("%s acknowledged, chip routes %d from %r" % (cmd, self.output, got))


def chip_routes_fast(dev):
    """The chip read straight on the simulator's socket."""
    return rel.chip(dev, sim_ctl(dev, "routes"))



def upgrades(n):
    """The two uploads for slot 2 and what the card holds after each: a first-generation
    image (its version) and a chip container (the chip's bytes)."""
    build = 1 + n % 250
    card = image(41, 3, 0, build, size=60000, seed=n)
    program = bytes(random.Random(1000 + n).randrange(256) for _ in range(256 * 1024))
    return [
        ("card", "LU%d[IN%d_41_3.0.%d]_%d.QMPT" % (n, PORTS_PER_CARD, build, SLOT), card, "3.0.%d" % build),
        ("chip", "LUC%d[IN%d_41_9.9.9]_%d.QMPT" % (n, PORTS_PER_CARD, SLOT),
         container(body(program, platform=2, address=0x8000, customs=b"\x03abc")), program),
    ]


def holds(dev, kind):
    if kind == "chip":
        return chip_image(dev, SLOT)
    app, boot, version = card_state(dev, SLOT)
    return version if app else ("boot loader" if boot else None)


def upgrade(dev, kind, name, data, new):
    """One upload to the end of its job: (seconds after the upload, 'ok' or 'failed')."""
    old = holds(dev, kind)
    lk = Link(sock=socket.create_connection(("127.0.0.1", dev.tcp_port), timeout=60))
    try:
        lk.command("LOAD %s,%d" % (name, len(data)))
        ready = lk.line_starting("~01@LOAD", 60)
        if ready != "~01@LOAD %s,%d READY" % (name, len(data)):
            raise rel.Failure("%s: LOAD answered %r" % (name, ready))
        acks = lk.upload(data, timeout=60)
        if not acks or not acks[-1].endswith(" OK"):
            raise rel.Failure("%s: upload acknowledged %r" % (name, acks[-1:]))
        t0 = time.time()
        lines = []
        while not lines or not (lines[-1].endswith(" ERR 016") or lines[-1].endswith(" ERR 007") or
                                (lines[-1].endswith(" OK") and "QMPT" in lines[-1])):
            line = lk.line_starting("~01@LOAD", JOB_LIMIT)
            if line is None:
                raise rel.Failure("%s: no outcome, got %r" % (name, lines))
            lines.append(line)
        took = time.time() - t0
    finally:
        lk.close()
    now = holds(dev, kind)
    ok = ["~01@LOAD %d,1,1 OK" % SLOT, "~01@LOAD %s,%d OK" % (name, len(data))]
    failed = ["~01@LOAD %d,1,1 FAIL" % SLOT, "~01@LOAD ERR 016"]
    if lines == ok:
        if now != new:
            raise rel.Failure("%s reported OK but the %s does not hold the new image" % (name, kind))
        return took, "ok"
    if lines == failed:
        if now not in (old, "boot loader"):
            raise rel.Failure("%s failed but the %s holds %r" % (name, kind, now))
        return took, "failed"
    raise rel.Failure("%s: outcome %r" % (name, lines))


def load_campaign(dev, clients, seed, log=print):
    # Alone first: the upgrades' own time.
    alone = {}
    for kind, name, data, new in upgrades(0):
        alone[kind], result = upgrade(dev, kind, name, data, new)
        if result != "ok":
            raise rel.Failure("%s failed without load" % name)
        log("%s upgrade alone: %.1f s" % (kind, alone[kind]))
    stop = threading.Event()
    workers = [Switcher(dev, o, seed * 1000 + o, stop) for o in range(1, clients + 1)]
    for w in workers:
        w.start()
    loaded, results = {}, {}
    try:
        # Every client greeted (a greeting gets no answer while an upgrade runs) and
        # switching before the first upload.
        for w in workers:
            w.ready.wait(120)
        time.sleep(2)
        for kind, name, data, new in upgrades(1):
            loaded[kind], results[kind] = upgrade(dev, kind, name, data, new)
            log("%s upgrade under load: %.1f s, %s" % (kind, loaded[kind], results[kind]))
    finally:
        stop.set()
        for w in workers:
            w.join(120)
    problems = [p for w in workers for p in w.problems]
    if any(w.is_alive() for w in workers):
        problems.append("a client did not end")
    if sum(w.malformed for w in workers):
        problems.append("%d broken lines" % sum(w.malformed for w in workers))
    chip = chip_routes_fast(dev)
    with rel.Client.tcp(dev, "final") as c:
        c.greet()
        table = rel.parse_vid(c.ask("VID? *"))
    for w in workers:
        if w.acked is not None and not (table.get(w.output) == chip.get(w.output) == w.acked):
            problems.append("output %d: acknowledged %d, table %r, chip %r" %
                            (w.output, w.acked, table.get(w.output), chip.get(w.output)))
    if problems:
        raise rel.Failure("; ".join(problems[:8]) + (" (%d in all)" % len(problems) if len(problems) > 8 else ""))
    lat = sorted(x for w in workers for x in w.latencies)
    return {
        "commands": len(lat), "checks": sum(w.checks for w in workers),
        "busy": sum(w.busy for w in workers),
        "median_ms": 1000 * statistics.median(lat), "p99_ms": 1000 * lat[int(len(lat) * 0.99)],
        "max_ms": 1000 * lat[-1], "alone": alone, "loaded": loaded, "results": results,
    }


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--clients", type=int, default=32)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--dir")
    opts = p.parse_args()
    if not 1 <= opts.clients <= BOX:
        p.error("--clients is 1-%d (one output each)" % BOX)
    t0 = time.time()
    with rel.Device(opts.dir) as dev:
        dev.up("--box", str(BOX), "--line-rate")
        try:
            fig = load_campaign(dev, opts.clients, opts.seed)
        except rel.Failure as e:
            print("load_upgrade: FAILED: %s" % e)
            return 1
    print("load_upgrade: passed: %d clients, %d switches answered (%d refused as busy during the upgrades; "
          "%d checked on the chip at once, all at the end), reply latency median %.0f ms, p99 %.0f ms, max %.0f ms; "
          "card upgrade %s in %.1f s (alone %.1f s), chip upgrade %s in %.1f s (alone %.1f s); %.0f s in all" %
          (opts.clients, fig["commands"], fig["busy"], fig["checks"], fig["median_ms"], fig["p99_ms"], fig["max_ms"],
           fig["results"]["card"], fig["loaded"]["card"], fig["alone"]["card"],
           fig["results"]["chip"], fig["loaded"]["chip"], fig["alone"]["chip"], time.time() - t0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
