#!/usr/bin/python3
"""Load test through the virtual device.

  tests/reliability/load.py [--tcp 32] [--udp 32] [--commands 1000] [--seed N]
                            [--dir DIR] [--no-interference]

TCP and UDP clients each send a mix of commands (routes, queries, preset
stores, name changes), one at a time as fast as the replies come, while every
change goes out to all the others as a notification. Checked: every command
gets its reply, every line is whole, every client hears exactly the changes the
others made (no notification lost or doubled), every client finishes (none
starved); afterwards the core's threads and descriptors are back to what they
were before and its memory within a stated margin.

Then, unless --no-interference, a smaller run is timed twice: alone, and with a
client that floods garbage and one that never reads. The ratio of the two is
reported against the bound stated below (a figure, not a pass/fail).
"""
import argparse
import os
import random
import re
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rel  # noqa: E402

# The slowdown the interfering clients may cause (with / without), reported.
INTERFERENCE_BOUND = 2.0
# Memory the core may keep after the load (allocator arenas), KiB; a sanitizer
# build keeps its shadow memory, so tsan.sh widens it.
RSS_MARGIN_KIB = int(os.environ.get("MOX_RELIAB_RSS_MARGIN_KIB", "8192"))
QUERIES = ("VID? *", "PRST-LST?", "MODEL?", "INFO-IO?", "VERSION?", "NAME?")
ROUTE_PAIRS = re.compile(r"^~01@VID (\d+>\d+,)*\d+>\d+ $")


def command_mix(rng, client, count):
    """count commands of one client: about 30 % routes, 10 % preset stores, 5 % name
    changes (values unique to the client), the rest queries."""
    cmds = []
    for k in range(count):
        r = rng.random()
        if r < 0.30:
            cmds.append("VID %d>%d" % (rng.randint(0, 16), rng.randint(1, 16)))
        elif r < 0.40:
            cmds.append("PRST-STO %d" % rng.randint(1, 8))
        elif r < 0.45:
            cmds.append("NAME L%d-%d" % (client, k))
        else:
            cmds.append(rng.choice(QUERIES))
    return cmds


def reply_to(cmd, line):
    """Is line the reply to cmd (as opposed to a notification of someone else's change)?"""
    name = cmd.split()[0]
    if name == "VID?":
        # The whole table: one pair per output, more than any change here makes.
        return line.startswith("~01@VID ") and line.count(">") >= 16
    if name in ("VID", "PRST-STO", "NAME"):
        # A change answers with the text its notification has: telling them apart
        # is not needed, only counting them (see check_notifications).
        return line == expected_change(cmd)
    if name == "NAME?":
        # Name changes are not announced, so a NAME line is always a reply.
        return line.startswith("~01@NAME ")
    return bool(rel.Client.header(cmd).match(line))


def expected_change(cmd):
    """The line a change command answers with and notifies the others with."""
    name, params = cmd.split(None, 1)
    if name == "VID":
        return "~01@VID %s " % params
    return "~01@%s %s" % (name, params)


def is_change(cmd):
    """Changes announced to the other ports (a name change is not)."""
    return cmd.split()[0] in ("VID", "PRST-STO")


class Worker(threading.Thread):
    def __init__(self, client, cmds, start_gate):
        super().__init__(daemon=True)
        self.client, self.cmds, self.gate = client, cmds, start_gate
        self.done = 0
        self.latency = []
        self.error = None
        self.finished_at = 0.0
        self.others = []  # lines that were not this client's replies

    def run(self):
        c = self.client
        try:
            self.gate.wait()
            for cmd in self.cmds:
                start = len(c.lines)
                t = time.time()
                c.send(cmd)
                c.take(lambda line, cmd=cmd: reply_to(cmd, line), rel.LIMIT, start)
                self.latency.append(time.time() - t)
                self.done += 1
            self.finished_at = time.time()
        except Exception as e:  # reported by the main thread
            self.error = "%s: %s" % (c.name, e)


def open_clients(dev, ntcp, nudp):
    clients = [rel.Client.tcp(dev, "tcp%d" % i) for i in range(ntcp)]
    clients += [rel.Client.udp(dev, "udp%d" % i) for i in range(nudp)]
    for c in clients:
        c.greet()
    return clients


def settle(clients, quiet=1.0):
    """Reads until nothing arrives anywhere for `quiet` s; forgets it all."""
    for _ in range(30):
        before = sum(len(c.lines) for c in clients)
        end = time.time() + quiet
        for c in clients:
            while c.pump(min(end, time.time() + 0.05)):
                pass
        if sum(len(c.lines) for c in clients) == before:
            break
    for c in clients:
        c.lines, c.malformed = [], []


def run_load(dev, clients, ncmd, seed, extra=()):
    """Every client sends ncmd commands at once; returns the figures. Raises
    rel.Failure on a lost or malformed line or a client that did not finish."""
    rng = random.Random(seed)
    settle(clients)
    gate = threading.Barrier(len(clients) + 1)
    workers = [Worker(c, command_mix(rng, i, ncmd), gate) for i, c in enumerate(clients)]
    for w in workers:
        w.start()
    gate.wait()
    t0 = time.time()
    for w in workers:
        w.join(ncmd * rel.LIMIT)
    elapsed = time.time() - t0
    errors = [w.error for w in workers if w.error] + \
             ["%s: did not finish (%d of %d)" % (w.client.name, w.done, ncmd) for w in workers if w.is_alive()]
    if errors:
        raise rel.Failure("; ".join(errors[:5]))
    check_notifications(workers)
    malformed = [(w.client.name, m) for w in workers for m in w.client.malformed]
    if malformed:
        raise rel.Failure("malformed lines: %r" % malformed[:5])
    lat = sorted(x for w in workers for x in w.latency)
    finish = [w.finished_at - t0 for w in workers]
    return {"clients": len(clients), "commands": ncmd * len(clients), "elapsed_s": elapsed,
            "per_s": ncmd * len(clients) / elapsed, "latency_median_ms": 1000 * lat[len(lat) // 2],
            "latency_p99_ms": 1000 * lat[int(len(lat) * 0.99)], "latency_max_ms": 1000 * lat[-1],
            "first_done_s": min(finish), "last_done_s": max(finish)}


def check_notifications(workers):
    """Every client heard each change of the others exactly once (its own changes
    come back only as its replies). Changes that are equal lines are counted, not told
    apart: a reply and an identical notification are interchangeable."""
    made = {}
    for w in workers:
        for cmd in w.cmds:
            if is_change(cmd):
                line = expected_change(cmd)
                made[line] = made.get(line, 0) + 1
    deadline = time.time() + 60
    for w in workers:
        c = w.client
        own = {}
        for cmd in w.cmds:
            if is_change(cmd):
                own[expected_change(cmd)] = own.get(expected_change(cmd), 0) + 1
        want = {line: n - own.get(line, 0) for line, n in made.items() if n - own.get(line, 0) > 0}
        total = sum(want.values())

        def heard():
            return [line for line in c.lines if line in made]
        while len(heard()) < total and time.time() < deadline:
            c.pump(time.time() + 0.2)
        end = time.time() + 0.5  # anything doubled comes now
        while c.pump(end):
            pass
        got = {}
        for line in heard():
            got[line] = got.get(line, 0) + 1
        if got != want:
            lost = {k: v - got.get(k, 0) for k, v in want.items() if v != got.get(k, 0)}
            extra = {k: v for k, v in got.items() if k not in want}
            raise rel.Failure("%s: notifications differ (%d heard, %d made by others); lost or "
                              "doubled: %r; unexpected: %r" % (c.name, sum(got.values()), total,
                                                               dict(list(lost.items())[:5]),
                                                               dict(list(extra.items())[:5])))


def end_bridges(dev):
    """UDP bridges stay up to an hour after their client goes quiet; end them as
    that limit would, so the core's figures can return to their baseline."""
    dev.sh("for p in $(pidof mox_data_pip); do kill $p; done", check=False)


def figures_back(dev, base, limit=60):
    """Waits until the core's threads and descriptors are at their baseline."""
    end = time.time() + limit
    while True:
        now = dev.core_figures()
        if now["threads"] == base["threads"] and now["fds"] == base["fds"]:
            return now
        if time.time() > end:
            return now
        time.sleep(0.5)


class Garbage(threading.Thread):
    """Floods random bytes (with CRs, so lines end) and reads what comes back."""

    def __init__(self, dev, seed):
        super().__init__(daemon=True)
        self.client = rel.Client.tcp(dev, "garbage")
        self.rng = random.Random(seed)
        self.stop = False
        self.sent = 0

    def run(self):
        s = self.client.sock
        s.setblocking(False)
        while not self.stop:
            data = bytes(self.rng.randrange(256) for _ in range(512)) + b"\r"
            try:
                self.sent += s.send(data)
            except BlockingIOError:
                pass
            except OSError:
                return
            try:
                while s.recv(65536):
                    pass
            except (BlockingIOError, OSError):
                pass
            time.sleep(0.001)


class Stalled(threading.Thread):
    """Asks for long replies and never reads them, until the device can write
    nothing more to it (its socket buffers and the bridge's are full)."""

    def __init__(self, dev):
        super().__init__(daemon=True)
        self.client = rel.Client.tcp(dev, "stalled")
        self.stop = False
        self.sent = 0

    def run(self):
        s = self.client.sock
        s.setblocking(False)
        burst = b"#VID? *\r" * 64
        while not self.stop:
            try:
                self.sent += s.send(burst)
            except BlockingIOError:
                time.sleep(0.05)
            except OSError:
                return


def interference(dev, ntcp, nudp, ncmd, seed):
    """The same small run alone and beside a garbage flooder and a client that never
    reads; returns (alone, disturbed, ratio)."""
    clients = open_clients(dev, ntcp, nudp)
    try:
        alone = run_load(dev, clients, ncmd, seed)
        garbage, stalled = Garbage(dev, seed), Stalled(dev)
        garbage.start()
        stalled.start()
        try:
            disturbed = run_load(dev, clients, ncmd, seed + 1)
        finally:
            for t in (garbage, stalled):
                t.stop = True
                t.join(10)
                t.client.close()
        disturbed["garbage_bytes"] = garbage.sent
        disturbed["unread_asked_bytes"] = stalled.sent
    finally:
        for c in clients:
            c.close()
    return alone, disturbed, disturbed["elapsed_s"] / alone["elapsed_s"]


def show(title, fig):
    print("%s: %s" % (title, ", ".join("%s %s" % (k, ("%.1f" % v) if isinstance(v, float) else v)
                                      for k, v in fig.items())))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--tcp", type=int, default=32)
    p.add_argument("--udp", type=int, default=32)
    p.add_argument("--commands", type=int, default=1000)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--dir", help="device folder (default: a temporary one)")
    p.add_argument("--no-interference", action="store_true")
    opts = p.parse_args()
    if opts.tcp > 32 or opts.udp > 32:
        p.error("the device serves at most 32 clients of each kind")
    with rel.Device(opts.dir) as dev:
        dev.up()
        try:
            figures = load_campaign(dev, opts.tcp, opts.udp, opts.commands, opts.seed,
                                    not opts.no_interference)
        except rel.Failure as e:
            print("load: FAILED: %s" % e)
            return 1
    print("load: passed (%d clients x %d commands)" % (opts.tcp + opts.udp, opts.commands))
    return 0 if figures else 1


def load_campaign(dev, ntcp, nudp, ncmd, seed, with_interference=True):
    """The whole campaign on a booted device; prints and returns its figures."""
    # Bridges of earlier UDP clients would count in the baseline and then end.
    end_bridges(dev)
    time.sleep(1)
    base = dev.core_figures()
    show("baseline", base)
    clients = open_clients(dev, ntcp, nudp)
    try:
        fig = run_load(dev, clients, ncmd, seed)
    finally:
        for c in clients:
            c.close()
    show("load", fig)
    end_bridges(dev)
    after = figures_back(dev, base)
    show("after", after)
    if after["threads"] != base["threads"] or after["fds"] != base["fds"]:
        raise rel.Failure("the core did not return to its baseline: %r, before %r" % (after, base))
    if after["rss_kib"] > base["rss_kib"] + RSS_MARGIN_KIB:
        raise rel.Failure("the core kept %d KiB more memory (margin %d)" %
                          (after["rss_kib"] - base["rss_kib"], RSS_MARGIN_KIB))
    result = {"load": fig, "baseline": base, "after": after}
    if with_interference:
        n = max(1, min(8, ntcp)), min(8, nudp), min(ncmd, 200)
        alone, disturbed, ratio = interference(dev, *n, seed + 100)
        show("interference, alone", alone)
        show("interference, with a garbage flooder and a stalled reader", disturbed)
        print("interference: slowdown %.2f (stated bound %.1f: %s)" %
              (ratio, INTERFERENCE_BOUND, "within" if ratio <= INTERFERENCE_BOUND else "EXCEEDED"))
        end_bridges(dev)
        result["ratio"] = ratio
    return result


if __name__ == "__main__":
    sys.exit(main())
