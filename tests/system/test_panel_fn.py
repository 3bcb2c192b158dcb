"""The EDID and delay menus of the front panel on the virtual device: EDIDs
copied from an output or from an input reach the input cards (read back with
GEDID) and the control systems, delays reach the device model (its database
record and the panel's own view, asked afresh), and what is refused or
discarded changes nothing. The default 16x16 chassis with its test board:
17 ports."""
import os
import sqlite3
import time

import pytest

from conftest import LIMIT, wait_for
from test_edid import gedid, tcp_link
from test_keyboard import LED_BACKLIGHT, LED_ENTER, LED_ESC, bits, panel
from test_panel_keys import LED_TAKE, main_screen, type_keys
from test_panel_keys import q3, vdev  # noqa: F401  (the module's device and client)

SPECIAL = " 1:inXX=>ALL 3:outXX=OFF 7:EDID 9:Delay "


@pytest.fixture(scope="module")
def link(vdev):
    c = tcp_link(vdev)
    yield c
    c.close()


def cell(p, port, line="LCD1"):
    """The two characters under a port's column of the view (None when the port is not shown)."""
    col = p["LCD0"].find("%02d " % port)
    return None if col < 0 or col % 3 else p[line][col:col + 2]


def delay(vdev, out):
    path = os.path.join(vdev.dir, "nandflash", "vantacore", "db", "mox_system.db")
    with sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=LIMIT) as db:
        return db.execute("select blacktime from outportstate where phyid=?", (out,)).fetchone()[0]


def forget(q3):
    """Drops what the client has received so far."""
    q3.ask("")
    q3.lines = []


def edid_body(link, io, n):
    return gedid(link, io, n)[8:126]


# (name, keys: to the view, then the pairs and TAKE; destination input; source (io, n); view keys; notice)
COPIES = [
    ("from an output", "M7E", "0301T", 3, (1, 1), "M7E", "~01@CPEDID 1,1,0,0x4"),
    # The device model records an input's copy as loaded data, not by its source: no view check.
    ("from an input", "M7EM", "0402T", 4, (0, 2), None, None),
]


@pytest.mark.parametrize("name, to_view, pairs, dest, source, view, notice", COPIES, ids=[c[0] for c in COPIES])
def test_edid_copy(vdev, q3, link, name, to_view, pairs, dest, source, view, notice):
    if source[0] == 0:
        # The source input first takes a display's EDID, so that it differs from the destination's.
        type_keys(vdev, "M7E%02d01T" % source[1])
        wait_for(lambda: main_screen(vdev), LIMIT, "the main screen")
        wait_for(lambda: edid_body(link, 0, source[1]) == edid_body(link, 1, 1), LIMIT, "the source input's EDID")
    want = edid_body(link, *source)
    assert edid_body(link, 0, dest) != want
    forget(q3)
    type_keys(vdev, to_view + pairs[:-1])
    p = panel(vdev)
    assert p["LEDS"][1] & bits(LED_TAKE), p  # the pair waits for TAKE
    assert p["LCD1"][25:] == ("out01 =>  in03 " if source[0] else " in02 =>  in04 "), p
    type_keys(vdev, "T")
    wait_for(lambda: main_screen(vdev), LIMIT, "the main screen")
    wait_for(lambda: edid_body(link, 0, dest) == want, LIMIT, "the copied EDID")
    if notice:
        q3.take(lambda line: line.startswith(notice))
    if view:
        # The view, asked afresh, shows the source under the input.
        type_keys(vdev, view)
        wait_for(lambda: cell(panel(vdev), dest) == "%02d" % source[1], LIMIT, "the source in the view")
        type_keys(vdev, "L")
        wait_for(lambda: main_screen(vdev), LIMIT, "the main screen")


def test_second_esc_discards_the_pairs(vdev, q3):
    forget(q3)
    type_keys(vdev, "M7E05010602S")
    p = panel(vdev)
    assert p["LCD0"].startswith("01=>05  02=>06  "), p  # the waiting pairs, source first
    assert p["LEDS"][1] & bits(LED_TAKE), p
    type_keys(vdev, "S")
    wait_for(lambda: panel(vdev)["LCD0"] == SPECIAL, LIMIT, "the special functions")
    # The view, asked afresh from the core, shows no source for inputs 5 and 6.
    type_keys(vdev, "7E")
    wait_for(lambda: panel(vdev)["LCD0"].startswith("01 02 03 "), LIMIT, "the EDID view")
    time.sleep(1.5)  # a tick's answer has come in
    assert (cell(panel(vdev), 5), cell(panel(vdev), 6)) == ("  ", "  ")
    q3.ask("")  # takes in everything that arrived before it
    assert not [line for line in q3.lines if line.startswith("~01@CPEDID")], q3.lines
    type_keys(vdev, "L")
    wait_for(lambda: main_screen(vdev), LIMIT, "the main screen")


def test_delays(vdev):
    type_keys(vdev, "M9")
    wait_for(lambda: panel(vdev)["LCD0"].startswith("01 02 03 "), LIMIT, "the delay view")
    assert panel(vdev)["LEDS"][0] & ~bits(LED_TAKE) == bits(LED_ESC, LED_ENTER, LED_BACKLIGHT)
    old = delay(vdev, 3)
    type_keys(vdev, "0207")
    assert panel(vdev)["LCD1"][25:] == "DLY07 => out02 "
    type_keys(vdev, "T")
    wait_for(lambda: main_screen(vdev), LIMIT, "the main screen")
    wait_for(lambda: delay(vdev, 2) == 7, LIMIT, "the delay recorded")
    type_keys(vdev, "M9")
    wait_for(lambda: cell(panel(vdev), 2) == "07", LIMIT, "the delay in the view")
    # 16 is no delay: the 6 is not taken and the tens digit waits.
    type_keys(vdev, "0316")
    assert panel(vdev)["LCD1"][25:] == "DLY1_ => out03 "
    type_keys(vdev, "S")
    wait_for(lambda: panel(vdev)["LCD0"] == SPECIAL, LIMIT, "the special functions")
    assert delay(vdev, 3) == old
    type_keys(vdev, "L")
    wait_for(lambda: main_screen(vdev), LIMIT, "the main screen")
