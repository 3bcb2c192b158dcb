"""A fleet of devices started, listed and stopped as one (vdev/vdev fleet)."""
import json
import os
import socket
import subprocess

import pytest

from conftest import LAUNCHER, TOP, UP_LIMIT, Q3, have_sandbox


def fleet(*args, timeout=UP_LIMIT):
    return subprocess.run([LAUNCHER, "fleet"] + list(args), capture_output=True, text=True,
                          timeout=timeout, cwd=TOP)


def managers(base):
    """Pids of the managers still alive among the fleet's folders."""
    out = []
    for name in os.listdir(base):
        try:
            with open(os.path.join(base, name, "run", "manager.pid")) as f:
                pid = int(f.read())
        except (OSError, ValueError):
            continue
        if os.path.exists("/proc/%d" % pid):
            out.append(pid)
    return out


def ended(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"  # left for its parent to reap
    except OSError:
        return True


@pytest.fixture
def base(tmp_path):
    if not have_sandbox():
        pytest.skip("the virtual device needs root and bubblewrap")
    yield str(tmp_path)
    fleet("down", "--base-dir", str(tmp_path), timeout=300)


def test_fleet_of_three_routes_on_each_and_goes_down(base):
    r = fleet("up", "3", "--fast", "--base-dir", base)
    assert r.returncode == 0, r.stdout + r.stderr
    with open(os.path.join(base, "fleet.json")) as f:
        devices = json.load(f)["devices"]
    assert [d["name"] for d in devices] == ["dev01", "dev02", "dev03"]
    assert all(d["state"] == "up" for d in devices)
    ports = [d[k] for d in devices for k in ("tcp", "http")]
    assert len(set(ports)) == len(ports), devices  # every device on ports of its own
    # The printed table is the file's: one row per device with its ports and folder.
    rows = [l.split() for l in r.stdout.splitlines() if l.startswith("dev")]
    assert rows == [[d["name"], str(d["tcp"]), str(d["udp"]), str(d["http"]), d["rs232"],
                     d["folder"]] for d in devices]
    # A different route on each: each port reaches its own device.
    links = [Q3(sock=socket.create_connection(("127.0.0.1", d["tcp"]), timeout=10),
                name=d["name"]).quiet() for d in devices]
    for i, q in enumerate(links):
        assert q.ask("VID %d>2" % (i + 1)).strip() == "~01@VID %d>2" % (i + 1)
    for i, q in enumerate(links):
        assert q.ask("VID? 2").strip() == "~01@VID %d>2" % (i + 1)
        q.close()
    ls = fleet("ls", "--base-dir", base, timeout=120)
    assert ls.returncode == 0, ls.stderr
    states = {l.split()[0]: l.split()[-1] for l in ls.stdout.splitlines() if l.startswith("dev")}
    assert states == {"dev01": "answers", "dev02": "answers", "dev03": "answers"}
    # One manager process runs the whole fleet, and one device powered off alone leaves
    # the others running.
    shared = set(managers(base))
    assert len(shared) == 1, shared
    one = subprocess.run([LAUNCHER, "down", "--dir", devices[1]["folder"]], capture_output=True,
                         text=True, timeout=120, cwd=TOP)
    assert one.returncode == 0, one.stderr
    ls = fleet("ls", "--base-dir", base, timeout=120)
    states = {l.split()[0]: l.split()[-1] for l in ls.stdout.splitlines() if l.startswith("dev")}
    assert states == {"dev01": "answers", "dev02": "down", "dev03": "answers"}
    # A second fleet in the same folder is refused while this one runs.
    again = fleet("up", "1", "--fast", "--base-dir", base)
    assert again.returncode != 0 and "fleet runs" in again.stderr

    # The launcher keeps no state of its own: `down` finds the devices from their folders
    # even with fleet.json lost (as after a crash while it was written).
    os.unlink(os.path.join(base, "fleet.json"))
    r = fleet("down", "--base-dir", base, timeout=300)
    assert r.returncode == 0 and "2 devices powered off" in r.stdout, r.stdout + r.stderr
    assert managers(base) == []
    assert ended(shared.pop())  # the fleet's manager too
    ls = fleet("ls", "--base-dir", base, timeout=120)
    assert [l.split()[-1] for l in ls.stdout.splitlines() if l.startswith("dev")] == ["down"] * 3


def test_a_device_that_cannot_boot_is_named_and_the_others_come_up(base):
    with open(os.path.join(base, "dev01"), "w") as f:
        f.write("not a folder")  # dev01 cannot get its folder
    r = fleet("up", "2", "--fast", "--base-dir", base)
    assert r.returncode == 1
    assert "dev01 did not come up" in r.stdout
    with open(os.path.join(base, "fleet.json")) as f:
        states = {d["name"]: d["state"] for d in json.load(f)["devices"]}
    assert states == {"dev01": "failed", "dev02": "up"}
    ls = fleet("ls", "--base-dir", base, timeout=120)
    assert "answers" in [l.split()[-1] for l in ls.stdout.splitlines() if l.startswith("dev02")]
