"""The front-panel program on the virtual device: it finds the simulated panel
board on ttyPSC3, shows its start-up screens and LEDs, keeps the routing table
in the panel EEPROM, talks to the core over the panel FIFO pair and watches
the system-detect unit. Everything is seen from outside: the simulator's
panel state and frame log, its EEPROM, and the Q3 ports."""
import json
import os
import subprocess
import time

import pytest

from conftest import LIMIT, UP_LIMIT, wait_for
from testkit import panel

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("MOX_BUILD_DIR", os.path.join(TOP, "build"))
LOGO = "        VELMAR ELECTRONICS,LTD          "
WAIT = "            Please, wait...             "
LOAD = "            Load Main Setup             "
LED_ESC, LED_ENTER, LED_MENU, LED_LOCK, LED_BACKLIGHT = 10, 11, 15, 16, 31


def bits(*leds):
    return sum(1 << n for n in leds)


SWITCH_LEDS = bits(LED_ESC, LED_ENTER, LED_MENU, LED_BACKLIGHT)


def board_frames(v):
    """Frames the firmware sent to the board, in order, as byte lists."""
    frames = []
    for line in v.ctl("panel", "log"):
        parts = line.split()
        if len(parts) > 2 and parts[1] == "rx":
            frames.append([int(x, 16) for x in parts[2:]])
    return frames


def texts(frames):
    """(line, column, text) of every LCD text frame."""
    return [(f[5], f[6], bytes(f[7:-1]).decode("latin-1"))
            for f in frames if f[2] == 0x21 and len(f) > 8 and f[4] == 0x04]


def led_masks(frames, mode=1):
    return [int.from_bytes(bytes(f[5:9]), "big") for f in frames
            if f[2] == 0x21 and len(f) == 10 and f[4] == mode]


def eeprom(v):
    data = []
    for line in v.ctl("eeprom", "dump"):
        data += [int(x, 16) for x in line.split()[1:]]
    return data


def restart_panel(v, *before):
    """Ends the front-panel program, runs the simulator commands in before, starts it again."""
    v.exec("/nandflash/vantacore/mox_killkb.sh")
    v.ctl("panel", "log", "clear")
    for cmd in before:
        v.ctl(*cmd)
    v.exec("sh", "-c", "/nandflash/mox_keyboard </dev/null >/dev/null 2>&1 &")


def started(v):
    """Switch mode's main screen (the outputs from 1) with all keys enabled."""
    p = panel(v)
    return p["LCD0"].startswith("01 02 03 ") and p["KEYS"] == 0xFFFFFFFF and p["LEDS"][0] & bits(LED_MENU)


def restarted(v):
    """Start-up has run again since restart_panel: its last screen is in the fresh log."""
    shown = texts(board_frames(v))
    return (0, 0, LOAD) in shown and started(v)


@pytest.fixture(scope="module")
def vdev(make_vdev, tmp_path_factory):
    # One fan of the system-detect unit stands still: the alarm test needs it,
    # and start-up polls quietly, so it must not show before then.
    with open(os.path.join(TOP, "sim", "chassis-16.json")) as f:
        chassis = json.load(f)
    chassis["panel"]["sysdetect"]["fans"][1]["running"] = False
    path = tmp_path_factory.mktemp("chassis") / "chassis.json"
    path.write_text(json.dumps(chassis))
    v = make_vdev("--chassis", str(path))
    wait_for(lambda: started(v), UP_LIMIT, "the panel's start-up")
    return v


def test_startup_screens_leds_and_eeprom(vdev):
    frames = board_frames(vdev)
    # The screens come in order, each line written whole.
    shown = [t for _, _, t in texts(frames)]
    first = shown.index(LOGO)
    assert shown[first + 1] == WAIT
    chassis = next(i for i, t in enumerate(shown) if "SERIES MATRIX" in t)
    assert chassis > first and shown[chassis] == "           16  SERIES MATRIX           "[:40].ljust(40)
    assert shown.index(LOAD) > chassis and shown[shown.index(LOAD) + 1] == WAIT
    # The LED walk: each key LED with the backlight, then the backlight alone.
    walk = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 11, 14, 15, 16, 12, 13]
    masks = led_masks(frames)
    at = masks.index(bits(1, LED_BACKLIGHT))
    assert masks[at:at + len(walk) + 1] == [bits(n, LED_BACKLIGHT) for n in walk] + [bits(LED_BACKLIGHT)]
    # Switch mode: ESC, ENTER, MENU and the backlight lit, all keys enabled.
    p = panel(vdev)
    assert p["LEDS"] == (SWITCH_LEDS, 0)
    # The blank EEPROM got the identity routing table: 17 inputs and outputs with the test port.
    e = eeprom(vdev)
    assert e[:4] == [0xAA, 0x55, 0x0E, 0x02]
    assert e[4:4 + 17] == list(range(17)) and e[0x46:0x46 + 17] == list(range(17))


def test_eeprom_table_left_alone(vdev):
    vdev.ctl("eeprom", "set", "0", "AA55" + "0E02" + "05" * 12)
    before = eeprom(vdev)
    restart_panel(vdev)
    wait_for(lambda: restarted(vdev), LIMIT, "start-up")
    assert eeprom(vdev) == before


@pytest.mark.parametrize("fault, count", [("silent", 2), ("foreign", 3), ("garbled", 4)])
def test_board_faults_at_detection_end_in_normal_mode(vdev, fault, count):
    restart_panel(vdev, ("fault", "panel", fault, str(count)))
    wait_for(lambda: restarted(vdev), 120, "start-up after %d %s answers" % (count, fault))
    queries = [f for f in board_frames(vdev) if f[2:6] == [0x21, 0x02, 0x00, 0x00]]
    assert len(queries) > count


def test_key_held_at_power_on_and_keys_during_startup(vdev):
    # Start-up at the board's real pace (the program reads the time scale when it
    # starts), so the keys below surely fall into it.
    fast = vdev.ctl("scale")[0]
    restart_panel(vdev, ("key", "7", "down"), ("scale", "1000"))
    try:
        wait_for(lambda: texts(board_frames(vdev))[:1] == [(0, 0, LOGO)], LIMIT, "the first screen")
        for name in ("1", "ENTER", "MENU"):
            vdev.ctl("key", name, "tap")
        vdev.ctl("key", "7", "up")
    finally:
        vdev.ctl("scale", fast)
    wait_for(lambda: restarted(vdev), LIMIT, "start-up with a key held")
    # Nothing the keys would change: the main screen, all keys enabled.
    assert started(vdev)


def test_lock_and_identify_notices(vdev):
    with vdev.q3_tcp() as q:
        q.send("LOCK-FP 1")
        wait_for(lambda: panel(vdev)["KEYS"] == bits(LED_LOCK, LED_MENU), LIMIT, "the lock's key enables")
        assert panel(vdev)["LEDS"][0] & bits(LED_LOCK)
        q.send("LOCK-FP 0")
        wait_for(lambda: panel(vdev)["KEYS"] == 0xFFFFFFFF, LIMIT, "all keys enabled again")
        assert not panel(vdev)["LEDS"][0] & bits(LED_LOCK)
        # Identify: every LED lights for a moment, then switch mode's LEDs come back.
        vdev.ctl("panel", "log", "clear")
        assert q.ask("IDV") == "~01@IDV OK"
        wait_for(lambda: 0xFFFFFFFF in led_masks(board_frames(vdev)), LIMIT, "every LED lit")
        wait_for(lambda: panel(vdev)["LEDS"] == (SWITCH_LEDS, 0), LIMIT, "switch mode's LEDs again")


@pytest.mark.parametrize("state", ["busy", "silent"])
def test_core_busy_or_silent_at_the_handshake(vdev, state):
    # Start-up waits on its wait screen for the core's device information, asking
    # again until it comes.
    def held(seconds):
        time.sleep(seconds)
        assert not restarted(vdev), panel(vdev)
        assert (1, 0, WAIT) in texts(board_frames(vdev))

    with vdev.q3_tcp() as holder:
        if state == "busy":
            # An EDID upload holds the device (for up to its 10 s time-out): the
            # core answers every panel request busy.
            holder.send("LDEDID 0,0X01,256,0")
            holder.take(lambda line: line.endswith("READY"))
            restart_panel(vdev)
            held(5)
        else:
            pid = str(vdev.core_pid())
            vdev.exec("kill", "-STOP", pid)
            try:
                restart_panel(vdev)
                held(8)
            finally:
                vdev.exec("kill", "-CONT", pid)
    wait_for(lambda: restarted(vdev), 120, "start-up once the core answers")


def test_bypass_relays_the_line_to_the_core(vdev):
    restart_panel(vdev, ("fault", "panel", "foreign", "4"))
    time.sleep(1)
    # Four foreign answers: the program relays the line. A version request sent
    # on the line reaches the core, and its answer comes back on the line.
    def answered():
        vdev.ctl("panel", "send", "EB 90 00 01 00 0F")
        return any(f[:3] == [0xEB, 0x90, 0x00] for f in
                   ([int(x, 16) for x in l.split()[2:]] for l in vdev.ctl("panel", "log")
                    if l.split()[1:2] == ["rx"]))
    wait_for(answered, LIMIT, "the core's answer relayed to the line")
    restart_panel(vdev)
    wait_for(lambda: restarted(vdev), LIMIT, "start-up after bypass")


def test_system_detect_alarm_and_acknowledgement(vdev):
    # The alarm shows once the backlight has gone off after a minute without keys.
    def alarm():
        p = panel(vdev)
        return p["LEDS"][1] == 0x0FFF and p["LCD0"].startswith("F:")
    wait_for(alarm, 150, "the fan alarm screen")
    assert panel(vdev)["LCD1"].startswith("S: o  x  o  o ")
    vdev.ctl("key", "MENU", "tap")
    wait_for(lambda: panel(vdev)["LEDS"] == (SWITCH_LEDS, 0), LIMIT, "switch mode after the acknowledgement")


def test_card_upgrade_shown_then_the_keys_back(vdev):
    from test_upgrade import image, load
    vdev.ctl("panel", "log", "clear")
    name = "P[IN2_41_1.7.2]_1.QMPT"
    # The panel draws the job's latest stage when it gets to it: the card answers each
    # request after 20 ms, so that its programming lasts long enough to be drawn even on
    # a busy host (at full speed the job can be over before the panel's next pass).
    vdev.ctl("fault", "1", "slow", "20")
    try:
        assert load(vdev, name, image(41, 1, 7, 2, size=6000))[-1] == "~01@LOAD %s,6000 OK" % name
    finally:
        vdev.ctl("fault", "1", "none")
    shown = texts(board_frames(vdev))
    assert any(line == 0 and "The Card Slot" in t and "001 is updating" in t for line, _, t in shown), shown
    progress = [t for line, _, t in shown if line == 1 and "Device is updating" in t]
    assert progress and progress[-1].rstrip().endswith("%"), progress
    # The job's end gives the keys back: switch mode again.
    wait_for(lambda: started(vdev), LIMIT, "switch mode after the upgrade")


def test_panel_program_replaced_by_an_upload(vdev, tmp_path):
    from test_upgrade import load
    program = tmp_path / "mox_keyboard"
    subprocess.run(["strip", "-o", str(program), os.path.join(BUILD, "panel", "mox_keyboard")], check=True)
    data = program.read_bytes()
    vdev.ctl("panel", "log", "clear")
    name = "KB[APP_X_5.8.1]_201.QMPT"
    assert load(vdev, name, data)[-1] == "~01@LOAD %s,%d OK" % (name, len(data))
    # The new program was installed whole and started: start-up runs again.
    assert vdev.sh("md5sum /nandflash/mox_keyboard").split()[0] == subprocess.run(
        ["md5sum", str(program)], capture_output=True, text=True, check=True).stdout.split()[0]
    wait_for(lambda: restarted(vdev), UP_LIMIT, "the new panel program's start-up")


@pytest.mark.parametrize("box", [32, 64])
def test_startup_on_a_larger_box(make_vdev, box):
    v = make_vdev("--box", str(box))
    wait_for(lambda: started(v), UP_LIMIT, "the panel's start-up on a %d box" % box)
    assert any(t.startswith("           %d  SERIES MATRIX" % box) for _, _, t in texts(board_frames(v)))
    # The ports and the test port: on a 64 box the input rows end just below the outputs'.
    e = eeprom(v)
    assert e[:4] == [0xAA, 0x55, 0x0E, 0x02]
    assert e[4:4 + box + 1] == list(range(box + 1)) and e[0x46:0x46 + box + 1] == list(range(box + 1))
    v.down()
