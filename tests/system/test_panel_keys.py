"""Switch mode at the front panel of the virtual device: routes typed on the
simulated board's digit keys reach the crosspoint chip and the control
systems, take mode queues them, LOCK locks the panel when held, and the LEDs
follow the mode. The default 16x16 chassis with its test board: 17 ports."""
import os
import re
import sqlite3
import time

import pytest

from conftest import LIMIT, UP_LIMIT, wait_for
from testkit import chip, type_keys
from test_keyboard import (LED_BACKLIGHT, LED_ENTER, LED_ESC, LED_LOCK, LED_MENU, bits, board_frames, panel, started,
                           texts)

LED_TAKE = 14
MAIN = bits(LED_ESC, LED_ENTER, LED_MENU, LED_BACKLIGHT)


def main_screen(v):
    return panel(v)["LEDS"][0] & ~bits(LED_TAKE, LED_LOCK) == MAIN


@pytest.fixture(scope="module")
def vdev(make_vdev):
    """A device of the module's own, its panel started (the other panel menu
    test files import this fixture and q3: each module still boots its own)."""
    v = make_vdev()
    wait_for(lambda: started(v), UP_LIMIT, "the panel's start-up")
    return v


@pytest.fixture(scope="module")
def q3(vdev):
    c = vdev.q3_tcp().quiet()
    yield c
    c.close()


@pytest.mark.parametrize("keys, expect", [
    ("0503", {5: 3}),
    ("0500", {5: 0}),
    ("7E2E", {7: 2}),
    ("19204", {12: 4}),          # output 19 is above the count: the 9 is not taken
    ("0117", {1: 17}),           # the test-board port
    ("01186", {1: 16}),          # input 18 is above the count: the 8 is not taken
])
def test_route_entry(vdev, q3, keys, expect):
    q3.ask("VID 9>1,9>5,9>7,9>12")
    q3.quiet()
    type_keys(vdev, keys)
    out, inp = next(iter(expect.items()))
    wait_for(lambda: chip(vdev).get(out) == inp, LIMIT, "route %s" % keys)
    q3.take(lambda line: line.startswith("~01@VID ") and "%d>%d" % (inp, out) in line)
    wait_for(lambda: main_screen(vdev), LIMIT, "the main screen after %s" % keys)
    # The main screen shows the new route: output cell over its input cell.
    p = panel(vdev)
    col = p["LCD0"].find("%02d " % out if out < 17 else "T1 ")
    cell = p["LCD1"][col:col + 2]
    assert cell == ("  " if inp == 0 else "T1" if inp == 17 else "%02d" % inp), p


def test_take_mode_sends_the_queue_and_esc_esc_discards(vdev, q3):
    q3.ask("VID 9>2,9>3,9>4,9>8")
    type_keys(vdev, "T")
    wait_for(lambda: panel(vdev)["LEDS"][0] & bits(LED_TAKE), LIMIT, "the TAKE LED")
    type_keys(vdev, "020103020403")
    p = panel(vdev)
    assert p["LEDS"][1] & bits(LED_TAKE), p  # the queue waits: TAKE blinks
    assert "in03 => out04" in p["LCD1"], p
    assert all(chip(vdev)[o] == 9 for o in (2, 3, 4))
    type_keys(vdev, "T")
    wait_for(lambda: [chip(vdev)[o] for o in (2, 3, 4)] == [1, 2, 3], LIMIT, "the queued routes")
    # ESC ESC throws a queue away.
    type_keys(vdev, "0801SS")
    wait_for(lambda: main_screen(vdev), LIMIT, "the main screen")
    time.sleep(1)
    assert chip(vdev)[8] == 9
    type_keys(vdev, "T")
    wait_for(lambda: not panel(vdev)["LEDS"][0] & bits(LED_TAKE), LIMIT, "take mode off")


def test_lock_tap_hold_and_hold_again(vdev, q3):
    type_keys(vdev, "L")
    time.sleep(1)
    assert panel(vdev)["KEYS"] == 0xFFFFFFFF  # a tap does nothing
    for locked in (True, False):
        vdev.ctl("key", "LOCK", "down")
        time.sleep(2)  # several repeats: still one toggle
        vdev.ctl("key", "LOCK", "up")
        want = bits(LED_LOCK, LED_MENU) if locked else 0xFFFFFFFF
        wait_for(lambda: panel(vdev)["KEYS"] == want, LIMIT, "locked" if locked else "unlocked")
        assert bool(panel(vdev)["LEDS"][0] & bits(LED_LOCK)) == locked
        q3.take(lambda line: line.startswith("~01@LOCK-FP %s" % ("ON" if locked else "OFF")))


def test_led_walk(vdev):
    wait_for(lambda: panel(vdev)["LEDS"] == (MAIN, 0), LIMIT, "the main screen's LEDs")
    type_keys(vdev, "0")
    wait_for(lambda: panel(vdev)["LEDS"] == (bits(LED_ESC, LED_ENTER, LED_BACKLIGHT), 0), LIMIT, "entry LEDs")
    assert "out0_" in panel(vdev)["LCD1"]
    type_keys(vdev, "ST")
    wait_for(lambda: panel(vdev)["LEDS"] == (MAIN | bits(LED_TAKE), 0), LIMIT, "take mode LED")
    type_keys(vdev, "T")
    wait_for(lambda: panel(vdev)["LEDS"] == (MAIN, 0), LIMIT, "take mode off")


def test_presets_store_recall_and_limits(vdev, q3):
    q3.ask("VID 2>1,3>2")
    type_keys(vdev, "M4")
    wait_for(lambda: "Store =>" in panel(vdev)["LCD1"], LIMIT, "the store menu")
    vdev.ctl("panel", "log", "clear")
    type_keys(vdev, "17")   # 17 outputs with the test port: presets 1..16
    wait_for(lambda: (1, 24, "No more than 16 ") in texts(board_frames(vdev)), LIMIT, "the limit text")
    wait_for(lambda: "Store =>" in panel(vdev)["LCD1"], LIMIT, "the entry again")
    type_keys(vdev, "00")
    wait_for(lambda: (1, 24, " Must not be 0 ") in texts(board_frames(vdev)), LIMIT, "the zero text")
    wait_for(lambda: "Store =>" in panel(vdev)["LCD1"], LIMIT, "the entry again")
    type_keys(vdev, "03")
    wait_for(lambda: "CONFIRM" in panel(vdev)["LCD0"] + panel(vdev)["LCD1"], LIMIT, "the confirmation")
    assert panel(vdev)["LEDS"][1] & bits(LED_TAKE)
    type_keys(vdev, "T")
    wait_for(lambda: (0, 27, "SETUP STORED") in texts(board_frames(vdev)), LIMIT, "stored")
    wait_for(lambda: main_screen(vdev), LIMIT, "the main screen")
    q3.ask("VID 9>1,9>2")
    wait_for(lambda: chip(vdev)[1] == 9, LIMIT, "the routes changed")
    type_keys(vdev, "M603")
    wait_for(lambda: "CONFIRM" in panel(vdev)["LCD0"], LIMIT, "the preset's preview")
    p = panel(vdev)
    assert p["LCD0"].startswith("01 02 03 ") and p["LCD1"].startswith("02 03 "), p
    type_keys(vdev, "T")
    wait_for(lambda: chip(vdev)[1] == 2 and chip(vdev)[2] == 3, LIMIT, "the recalled preset")
    wait_for(lambda: main_screen(vdev), LIMIT, "the main screen")


def test_menu_chain_to_the_version_screen(vdev):
    type_keys(vdev, "M")
    wait_for(lambda: panel(vdev)["LCD0"] == " 1:inXX=>ALL 3:outXX=OFF 7:EDID 9:Delay ", LIMIT, "the special functions")
    # The configuration intro, the input and output card menus and whatever
    # the chain holds before the version screen: one MENU per screen.
    version = "          Version Information           "
    for _ in range(10):
        before = panel(vdev)["LCD0"], panel(vdev)["LCD1"]
        type_keys(vdev, "M")
        wait_for(lambda: (panel(vdev)["LCD0"], panel(vdev)["LCD1"]) != before, LIMIT, "the next screen")
        if panel(vdev)["LCD0"] == version:
            break
    wait_for(lambda: panel(vdev)["LCD0"] == version, LIMIT, "the version screen")
    assert re.match(r"^           MAIN VERSION: \d+\.\d+ *$", panel(vdev)["LCD1"])
    # On to the network display: the gateway as the system database holds it.
    type_keys(vdev, "M")
    wait_for(lambda: panel(vdev)["LCD0"] == "          SYSTEM ETH DISPLAY            ", LIMIT, "the network display")
    path = os.path.join(vdev.dir, "nandflash", "vantacore", "db", "mox_system.db")
    with sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=LIMIT) as db:
        gateway = db.execute("select param5 from sysconf where scid=1").fetchone()[0]
    gateway = ".".join(str(int(x)) for x in gateway.split("."))
    type_keys(vdev, "4")
    wait_for(lambda: panel(vdev)["LCD0"] == "      CURRENT SYSTEM GATEWAY IS         ", LIMIT, "the gateway screen")
    assert panel(vdev)["LCD1"] == ("          " + gateway).ljust(40)
    type_keys(vdev, "S1")
    wait_for(lambda: panel(vdev)["LCD0"] == "         CURRENT SYSTEM IP IS           ", LIMIT, "the IP screen")
    lower = panel(vdev)["LCD1"]
    assert re.match(r"^          \d+\.\d+\.\d+\.\d+ *$", lower) or lower == "     Network Connection Exception       "
    type_keys(vdev, "L")
    wait_for(lambda: main_screen(vdev), LIMIT, "back to switch mode")
