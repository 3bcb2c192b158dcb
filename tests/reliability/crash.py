#!/usr/bin/python3
"""Crash campaign through the virtual device.

  tests/reliability/crash.py [--trials 100] [--seed N] [--dir DIR]

Each trial: a client switches routes, stores presets and changes the machine
name as fast as the replies come, and at a random moment the core gets SIGKILL
(inside the device). After the supervisor's restart, everything acknowledged
must be there, the one command in flight when the core died counting either
way: the routes in the simulator's chip, in the core's replies and in the
database agree; every acknowledged preset holds the routes it stored; the name
is the last acknowledged one; the database passes PRAGMA integrity_check and
configuration.json is valid JSON and shows the current routes.
"""
import argparse
import json
import os
import random
import sqlite3
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rel  # noqa: E402

OUTPUTS = 16
PRESETS = 8
DB = ("vantacore", "db", "mox_system.db")
CFGFILE = ("thttpd", "www", "configuration.json")


class Model:
    """What the client was told: acknowledged state, and the command in flight."""

    def __init__(self, routes, name):
        self.routes = dict(routes)
        self.presets = {}  # preset -> routes stored
        self.name = name
        self.inflight = None
        self.acked = 0

    def apply(self, cmd, routes=None):
        kind, arg = cmd.split(None, 1)
        routes = dict(self.routes) if routes is None else routes
        if kind == "VID":
            i, o = arg.split(">")
            routes[int(o)] = int(i)
            return routes, self.presets, self.name
        if kind == "PRST-STO":
            presets = dict(self.presets)
            presets[int(arg)] = dict(self.routes)
            return self.routes, presets, self.name
        return self.routes, self.presets, arg  # NAME


def commands(rng, trial):
    k = 0
    while True:
        r = rng.random()
        if r < 0.6:
            yield "VID %d>%d" % (rng.randint(0, 16), rng.randint(1, OUTPUTS))
        elif r < 0.85:
            yield "PRST-STO %d" % rng.randint(1, PRESETS)
        else:
            yield "NAME C%d-%d" % (trial, k)
        k += 1


def drive(dev, model, rng, trial, stop):
    """Sends commands one at a time until the connection ends; updates the model."""
    try:
        c = rel.Client.tcp(dev, "crash")
        c.greet()
    except (OSError, rel.Failure):
        return
    with c:
        for cmd in commands(rng, trial):
            if stop.is_set():
                model.inflight = None
                return
            model.inflight = cmd
            try:
                line = c.ask(cmd, timeout=10)
            except (OSError, rel.Failure):
                return  # the core died: cmd may or may not have been carried out
            if "ERR" in line:
                model.inflight = None
                continue
            model.routes, model.presets, model.name = model.apply(cmd)
            model.inflight = None
            model.acked += 1


def kill_core(dev):
    pid = dev.core_pid()
    if pid:
        dev.exec("kill", "-9", str(pid), check=False)
    return pid


def restarted(dev, old_pid, limit=120):
    rel.wait_for(lambda: dev.core_pid() not in (0, old_pid), limit, "the supervisor's restart")
    dev.wait_ready(limit)


def read_db(dev):
    """Integrity check result, routes {out: in}, machine name and stored presets
    {preset: {out: in}}, from the database file."""
    uri = "file:%s?mode=ro" % dev.nand(*DB)
    for attempt in range(20):
        try:
            with sqlite3.connect(uri, uri=True, timeout=10) as db:
                check = db.execute("PRAGMA integrity_check").fetchone()[0]
                routes = dict(db.execute("SELECT phyid, videoinid FROM outportstate").fetchall())
                name = db.execute("SELECT param1 FROM sysconf WHERE name = 'dnsname'").fetchone()[0]
                presets = {}
                for mac, text in db.execute("SELECT macid, vmacro FROM vamacro").fetchall():
                    raw = bytes.fromhex(text or "")
                    # A flag byte (1: stored), then one input per output.
                    if raw[:1] == b"\x01":
                        presets[mac] = {o: raw[o] for o in range(1, len(raw))}
                return check, routes, name, presets
        except sqlite3.OperationalError:
            if attempt == 19:
                raise
            time.sleep(0.2)


def read_cfgfile(dev):
    with open(dev.nand(*CFGFILE)) as f:
        text = f.read()
    try:
        data = json.loads(text)
    except ValueError as e:
        raise rel.Failure("configuration.json is not valid JSON: %s" % e)
    return {e["out"]: e["in"] for e in data["data"]["switch"]["routing"] if e.get("type") == "v"}


def possible(model):
    """The states the device may be in: the acknowledged one, or with the command in
    flight carried out."""
    states = [(model.routes, model.presets, model.name)]
    if model.inflight:
        states.append(model.apply(model.inflight))
    return states


def verify(dev, model):
    """Raises rel.Failure when the device lost or corrupted something acknowledged."""
    with rel.Client.tcp(dev, "verify") as c:
        c.greet()
        vid = rel.parse_vid(c.ask("VID? *"))
        name = c.ask("NAME?").split(None, 1)[1].strip()
        stored = {}
        for p in range(1, PRESETS + 1):
            line = c.ask("PRST-VID? %d,*" % p)
            stored[p] = None if "ERR" in line else rel.parse_vid(line)
    chip = rel.chip(dev)
    check, db_routes, db_name, db_presets = read_db(dev)
    cfg = read_cfgfile(dev)
    problems = []
    if check != "ok":
        problems.append("integrity_check: %s" % check)
    outs = range(1, OUTPUTS + 1)
    for o in outs:
        if not (vid.get(o) == chip.get(o) == db_routes.get(o) == cfg.get(o)):
            problems.append("output %d: reply %s, chip %s, database %s, configuration.json %s"
                            % (o, vid.get(o), chip.get(o), db_routes.get(o), cfg.get(o)))
    if db_name != name:
        problems.append("name: reply %s, database %s" % (name, db_name))
    for p in range(1, PRESETS + 1):
        if stored[p] and any(stored[p].get(o) != db_presets.get(p, {}).get(o) for o in outs):
            problems.append("preset %d: reply %r, database %r" % (p, stored[p], db_presets.get(p)))
    found = None
    for routes, presets, want_name in possible(model):
        if (all(vid.get(o) == routes.get(o) for o in outs) and name == want_name and
                all(stored[p] is not None and all(stored[p].get(o) == r[o] for o in outs)
                    for p, r in presets.items())):
            found = (routes, presets, want_name)
            break
    if found is None:
        problems.append("acknowledged state lost: routes %r (acknowledged %r, in flight %r), name %s "
                        "(acknowledged %s), presets %r (acknowledged %r)" %
                        (vid, model.routes, model.inflight, name, model.name,
                         {p: stored[p] for p in model.presets}, model.presets))
    if problems:
        raise rel.Failure("; ".join(problems[:6]))
    return found


def initial_model(dev):
    with rel.Client.tcp(dev, "init") as c:
        c.greet()
        routes = rel.parse_vid(c.ask("VID? *"))
        name = c.ask("NAME?").split(None, 1)[1].strip()
    return Model({o: routes[o] for o in range(1, OUTPUTS + 1)}, name)


def campaign(dev, trials, seed, cut=None, log=print):
    """Runs the trials on a booted device. cut(dev) ends the core (default: SIGKILL
    to the core) and returns once it has been brought back. Returns the figures."""
    rng = random.Random(seed)
    model = initial_model(dev)
    figures = {"trials": 0, "acknowledged": 0, "inflight_at_cut": 0, "restart_s_max": 0.0}
    for trial in range(trials):
        stop = threading.Event()
        t = threading.Thread(target=drive, args=(dev, model, rng, trial, stop), daemon=True)
        before = model.acked
        t.start()
        time.sleep(rng.uniform(0.05, 1.5))
        t0 = time.time()
        if cut is None:
            pid = kill_core(dev)
            restarted(dev, pid)
        else:
            cut(dev)
        stop.set()
        t.join(60)
        if t.is_alive():
            raise rel.Failure("trial %d: the client did not end" % trial)
        figures["restart_s_max"] = max(figures["restart_s_max"], time.time() - t0)
        figures["inflight_at_cut"] += 1 if model.inflight else 0
        try:
            found = verify(dev, model)
        except rel.Failure as e:
            raise rel.Failure("trial %d: %s" % (trial, e))
        # The state found is the truth from here on (the command in flight is settled).
        model.routes, model.presets, model.name = found
        model.inflight = None
        figures["trials"] += 1
        figures["acknowledged"] += model.acked - before
        log("trial %d: %d commands acknowledged before the cut, all there" % (trial, model.acked - before))
    return figures


def run(name, trials, cut=None, slowest="restart"):
    """The command line of a campaign: boot a device, run the trials, print the figures."""
    p = argparse.ArgumentParser(description=sys.modules["__main__"].__doc__.split("\n")[0])
    p.add_argument("--trials", type=int, default=trials)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--dir")
    opts = p.parse_args()
    with rel.Device(opts.dir) as dev:
        dev.up()
        t0 = time.time()
        try:
            fig = campaign(dev, opts.trials, opts.seed, cut=cut)
        except rel.Failure as e:
            print("%s: FAILED: %s" % (name, e))
            return 1
    print("%s: passed: %d trials, %d acknowledged commands checked, %d cuts with a command in "
          "flight, slowest %s %.1f s, %.0f s in all" %
          (name, fig["trials"], fig["acknowledged"], fig["inflight_at_cut"], slowest, fig["restart_s_max"],
           time.time() - t0))
    return 0


def main():
    return run("crash", 100)


if __name__ == "__main__":
    sys.exit(main())
