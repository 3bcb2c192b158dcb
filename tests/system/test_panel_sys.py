"""The front panel's system menus on the virtual device: the default setup
stored in the panel EEPROM and recalled, the reset menu (all outputs off, and
a factory reset the core refuses), the version, network and system-detect
screens against the device's own values, the device configuration editor,
and the backlight going dark when idle. The default 16x16 chassis with its
test board: 17 ports."""
import time

import pytest

from conftest import LIMIT, wait_for
from test_keyboard import LED_BACKLIGHT, bits, board_frames, eeprom, panel, texts
from test_panel_keys import main_screen
from testkit import chip, lcd, type_keys
from test_panel_keys import q3, vdev  # noqa: F401  (the module's device and client)

LED_DEFAULT, LED_TAKE = 13, 14
N = 17  # inputs and outputs with the test port
OUT_BASE = 0x46


def wait_screen(v, upper, what, lower=None):
    wait_for(lambda: lcd(v)[0] == upper and (lower is None or lcd(v)[1] == lower), LIMIT, what)


def settled(v, quiet=0.6):
    """The LCD once it has not changed for quiet seconds."""
    end = time.time() + LIMIT
    last, since = lcd(v), time.time()
    while time.time() < end:
        time.sleep(0.1)
        now = lcd(v)
        if now != last:
            last, since = now, time.time()
        elif time.time() - since >= quiet:
            break
    return last


def to_menu(v, upper, what):
    """From switch mode along the MENU chain, one key at a time, to the screen
    whose upper line is upper (the card menus and others stand before it)."""
    wait_for(lambda: main_screen(v), LIMIT, "the main screen")
    for _ in range(16):
        type_keys(v, "M")
        if settled(v)[0] == upper:
            break
    wait_screen(v, upper, what)


def test_default_store_then_recall(vdev, q3):
    q3.ask("VID 3>1,5>2,7>3")
    wait_for(lambda: [chip(vdev)[o] for o in (1, 2, 3)] == [3, 5, 7], LIMIT, "the routes to store")
    stored = chip(vdev)
    # The panel stores what it shows: its view follows the core's routes first.
    wait_for(lambda: main_screen(vdev) and lcd(vdev)[1].startswith("03 05 07 "), LIMIT, "the routes on the panel")
    to_menu(vdev, "          store DEFAULT setup           ", "the store default menu")
    type_keys(vdev, "E")
    wait_screen(vdev, "     current matrix stage is OKAY?      ", "the store confirmation")
    assert panel(vdev)["LEDS"][1] & bits(LED_TAKE)
    type_keys(vdev, "T")
    wait_screen(vdev, "           TOTAL MATRIX RESET           ", "the reset menu after the store")
    assert (0, 0, "         current matrix stage           ") in texts(board_frames(vdev))
    e = eeprom(vdev)
    assert e[:4] == [0xAA, 0x55, 0x0E, 0x02]
    assert e[OUT_BASE:OUT_BASE + N] == [stored[o] - 1 if stored[o] else N for o in range(1, N + 1)]
    assert all(x < N + 1 for x in e[4:4 + N]), e[4:4 + N]  # an EDID source per input

    type_keys(vdev, "S")
    q3.ask("VID 9>1,9>2,9>3")
    wait_for(lambda: [chip(vdev)[o] for o in (1, 2, 3)] == [9, 9, 9], LIMIT, "other routes")
    wait_for(lambda: main_screen(vdev), LIMIT, "the main screen")
    q3.quiet()
    # DEFAULT in the middle of a route entry drops it and opens the recall.
    type_keys(vdev, "0")
    vdev.ctl("key", "DEFAULT", "tap")
    wait_screen(vdev, "          recall DEFAULT setup          ", "the recall screen",
                "    press FLASHING button to confirm    ")
    assert panel(vdev)["LEDS"][1] & bits(LED_DEFAULT)
    vdev.ctl("key", "DEFAULT", "tap")
    wait_screen(vdev, "   all Setups and Connections change    ", "the recall confirmation")
    assert panel(vdev)["LEDS"][1] & bits(LED_TAKE)
    type_keys(vdev, "T")
    wait_for(lambda: chip(vdev) == stored, LIMIT, "the stored routes back")
    q3.take(lambda line: line.startswith("~01@VID ") and "3>1" in line)
    # Back on the main screen the DEFAULT LED says the device is the default.
    main = bits(10, 11, 15, LED_BACKLIGHT)
    wait_for(lambda: panel(vdev)["LEDS"] == (main | bits(LED_DEFAULT), 0), LIMIT, "the main screen with the default LED")
    # A route away from the default puts the LED out.
    q3.ask("VID 1>1")
    wait_for(lambda: main_screen(vdev), LIMIT, "the main screen without the default LED")


def test_reset_all_outputs_off_then_version_and_network(vdev, q3):
    q3.ask("VID 2>1,4>2")
    q3.quiet()
    to_menu(vdev, "           TOTAL MATRIX RESET           ", "the reset menu")
    type_keys(vdev, "E")
    wait_screen(vdev, "      COMPLETELY MATRIX RESET           ", "the reset choices")
    type_keys(vdev, "1")
    wait_screen(vdev, "        ALL outputs will be OFF         ", "the all-off question")
    type_keys(vdev, "T")
    wait_screen(vdev, "      Are you Absolutely sure!!!        ", "the second question")
    assert all(chip(vdev)[o] for o in (1, 2))
    type_keys(vdev, "T")
    wait_for(lambda: all(chip(vdev)[o] == 0 for o in range(1, N + 1)), LIMIT, "every output off")
    q3.take(lambda line: line.startswith("~01@VID 0>*"))
    # Then the version screen, with the version the core reports.
    wait_screen(vdev, "          Version Information           ", "the version screen")
    major, minor = (int(x) for x in q3.ask("VERSION?").split()[1].split(".")[:2])
    assert lcd(vdev)[1] == ("           MAIN VERSION: %d.%d" % (major, minor)).ljust(40)
    type_keys(vdev, "M1")
    wait_screen(vdev, "         CURRENT SYSTEM IP IS           ", "the IP screen")
    ip = ".".join(str(int(x)) for x in q3.ask("NET-IP?").split()[1].split("."))
    assert lcd(vdev)[1] == ("          " + ip).ljust(40)
    type_keys(vdev, "L")
    wait_for(lambda: main_screen(vdev), LIMIT, "switch mode")


def test_system_detect_screens(vdev):
    to_menu(vdev, "          SYSTEM DETECT                 ", "the system-detect menu")
    assert lcd(vdev)[1] == "      1 POWER 2 FUNS 3 TEMPERATURE      "
    assert panel(vdev)["LEDS"][1] == 0  # nothing at fault
    type_keys(vdev, "1")
    wait_for(lambda: lcd(vdev)[0].startswith("Power1: "), LIMIT, "the power screen")
    assert lcd(vdev) == ("Power1: 12V OK   5V OK  FUN OK  ".ljust(40), "Power2: 12V OK   5V OK  FUN OK  ".ljust(40))
    type_keys(vdev, "S3")
    wait_screen(vdev, "        TEMPERATURE STATE               ", "the temperature screen")
    assert lcd(vdev)[1].startswith("     TMP VAL:   36.5?C")
    # A fan stops: its screen shows it, and the menu blinks digit 2.
    vdev.ctl("sysdetect", "fan", "1", "stopped")
    try:
        type_keys(vdev, "S2")
        wait_for(lambda: lcd(vdev)[1].startswith("S: o  x  o  o  - "), LIMIT, "the stopped fan")
        assert lcd(vdev)[0].startswith("F: 1  2  3  4  5  6 ")
        type_keys(vdev, "S")
        wait_screen(vdev, "          SYSTEM DETECT                 ", "the system-detect menu again")
        assert panel(vdev)["LEDS"][1] == bits(2)
    finally:
        vdev.ctl("sysdetect", "fan", "1", "running")
    type_keys(vdev, "2")
    wait_for(lambda: lcd(vdev)[1].startswith("S: o  o  o  o "), LIMIT, "the fan running again")
    type_keys(vdev, "M")
    wait_for(lambda: main_screen(vdev), LIMIT, "switch mode")


def test_device_configuration_editor(vdev):
    wait_for(lambda: main_screen(vdev), LIMIT, "the main screen")
    vdev.ctl("key", "ESC+ENTER+LOCK", "tap")
    wait_screen(vdev, " " * 40, "the device configuration", "           Configuration Device         ")
    type_keys(vdev, "E")
    wait_for(lambda: lcd(vdev)[1].startswith("Test board:_ MaxInput:__ MaxOutput:__"), LIMIT, "the editor")
    # Two ports per card on a 16 chassis: 17 needs the test board, 13 never fits.
    type_keys(vdev, "013")
    wait_for(lambda: lcd(vdev)[1].startswith("Test board:0 MaxInput:__ "), LIMIT, "13 refused")
    type_keys(vdev, "17")
    assert lcd(vdev)[1].startswith("Test board:0 MaxInput:__ "), lcd(vdev)
    type_keys(vdev, "S")
    wait_screen(vdev, " " * 40, "back to the device configuration")
    type_keys(vdev, "E117")
    wait_for(lambda: lcd(vdev)[1].startswith("Test board:1 MaxInput:17 MaxOutput:__"), LIMIT, "17 with the test board")
    type_keys(vdev, "1E09")  # a single port is refused; one card with the test port fits
    wait_for(lambda: lcd(vdev)[1] == "Test board:1 MaxInput:17 MaxOutput:09 ".ljust(40), LIMIT, "both counts")
    assert panel(vdev)["LEDS"][1] & bits(LED_TAKE)  # TAKE would send it: not here
    type_keys(vdev, "SM")
    wait_for(lambda: main_screen(vdev), LIMIT, "switch mode")


def test_idle_backlight_goes_off_and_a_key_wakes_it(vdev):
    wait_for(lambda: main_screen(vdev), LIMIT, "the main screen")
    # About a minute without keys (30 ticks of 2 s, the main loop's own pace).
    wait_for(lambda: not panel(vdev)["LEDS"][0] & bits(LED_BACKLIGHT), 120, "the backlight off")
    assert panel(vdev)["LCD0"].startswith("01 02 03 ")
    type_keys(vdev, "0")
    # The waking key is also a key: the entry starts.
    wait_for(lambda: panel(vdev)["LEDS"][0] & bits(LED_BACKLIGHT) and "out0_" in lcd(vdev)[1], LIMIT,
             "the backlight on and the entry")
    type_keys(vdev, "S")
    wait_for(lambda: main_screen(vdev), LIMIT, "the main screen")


def test_factory_reset_refused_while_busy(vdev):
    to_menu(vdev, "           TOTAL MATRIX RESET           ", "the reset menu")
    type_keys(vdev, "E2")
    wait_screen(vdev, "    RESET Matrix to factory default ?   ", "the factory-reset question")
    type_keys(vdev, "T")
    wait_screen(vdev, "      Are you Absolutely sure!!!        ", "the second question")
    # An EDID upload holds the device: every panel request is answered busy.
    with vdev.q3_tcp() as holder:
        holder.send("LDEDID 0,0X01,256,0")
        holder.take(lambda line: line.endswith("READY"))
        vdev.ctl("panel", "log", "clear")
        type_keys(vdev, "T")
        wait_for(lambda: (0, 0, "          FACTORY RESET FAILED          ") in texts(board_frames(vdev)), LIMIT,
                 "the refusal screen")
        assert (1, 0, "    The matrix is busy: nothing reset   ") in texts(board_frames(vdev))
        wait_screen(vdev, "           TOTAL MATRIX RESET           ", "the reset menu again")
    # Nothing was reset and the device kept running.
    type_keys(vdev, "L")
    wait_for(lambda: main_screen(vdev), LIMIT, "switch mode")
    wait_for(lambda: vdev.q3("NAME?").startswith("~01@NAME"), 30, "the device free again")
    assert eeprom(vdev)[:4] == [0xAA, 0x55, 0x0E, 0x02]
