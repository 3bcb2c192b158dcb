"""The description file of a 64x64 box, and a power cut while it is edited.

One 64x64 device for the module: its file lists every card and port with the
global port indices, and a power cut (every process of the board killed at
once, `vdev/vdev power-cut`) while route changes flow leaves a valid file.
"""
import json
import os
import threading

import pytest

from conftest import UP_LIMIT, wait_for

BOX = 64


def cfg_path(dev):
    return os.path.join(dev.dir, "nandflash", "thttpd", "www", "configuration.json")


def parsed(dev):
    with open(cfg_path(dev), "rb") as f:
        return json.loads(f.read().decode())


def built(dev):
    try:
        return dev.q3("EXT-CFGFILE?").endswith("EXT-CFGFILE 1")
    except (OSError, pytest.fail.Exception):  # a rebooting device drops the connection
        return False


@pytest.fixture(scope="module")
def box64(make_vdev):
    dev = make_vdev("--box", str(BOX))
    wait_for(lambda: built(dev), UP_LIMIT, "the description file of the 64x64 box")
    return dev


def test_64_box_lists_every_port_with_its_global_index(box64):
    doc = parsed(box64)
    assert doc["data"]["matrix"]["type"] == BOX
    assert [c["slot"] for c in doc["data"]["card"]] == list(range(1, 18))
    half = BOX // 2
    # Groups of half the box, inputs first, then the main board's pair.
    ins = [i for g in range(0, 2 * BOX, BOX) for i in range(g + 1, g + half + 1)] + [2 * BOX + 1]
    outs = [i + half for i in ins[:-1]] + [2 * BOX + 2]
    port = doc["data"]["port"]
    assert [p["index"] for p in port["in"]] == ins
    assert [p["index"] for p in port["out"]] == outs
    for side, entries in (("in", port["in"]), ("out", port["out"])):
        valid = [p for p in entries if p["typeid"] != -1]
        assert all(p["dir"] == side and p["type"] == "v" for p in valid)
        assert len({p["typeid"] for p in valid}) == len(valid) == BOX + 1
    routes = doc["data"]["switch"]["routing"]
    assert [r["out"] for r in routes] == list(range(1, BOX + 2))


def test_file_survives_a_power_cut_while_edits_flow(box64):
    stop = threading.Event()

    def edits():
        n = 0
        while not stop.is_set():
            try:
                with box64.q3_tcp(timeout=5) as c:
                    while not stop.is_set():
                        n += 1
                        c.ask("VID %d>%d" % (n % BOX + 1, (n * 7) % BOX + 1), timeout=5)
            except BaseException:  # the board is gone: try again until told to stop
                if stop.wait(0.2):
                    return

    worker = threading.Thread(target=edits)
    worker.start()
    try:
        old = box64.board_pid()
        stop.wait(3)
        box64.launcher("power-cut", "--dir", box64.dir)
        # Read before the new core starts over: what the cut left behind.
        json.loads(open(cfg_path(box64), "rb").read().decode())
        box64.wait_booted(other_than=old)
    finally:
        stop.set()
        worker.join()
    wait_for(lambda: built(box64), UP_LIMIT, "the description file after the power cut")
    assert parsed(box64)["data"]["matrix"]["type"] == BOX
