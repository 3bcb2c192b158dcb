"""The simulated panel board and EEPROM in the virtual device: the nodes the firmware
opens, `vdev ctl panel|key|eeprom`, the terminal panel (`vdev panel`) driven through a
pseudo-terminal, and the EEPROM kept across down and up."""
import os
import pty
import re
import select
import signal
import termios
import time

import pytest

from conftest import LAUNCHER, wait_for

PANEL_LINES = re.compile(r'^LCD0 "(.{40})"\nLCD1 "(.{40})"\nLEDS 0x[0-9A-F]{8} 0x[0-9A-F]{8}\nKEYS 0x[0-9A-F]{8}$')
MENU_REPORT = "EB 5F 21 05 07 00 00 80 00"  # key state: MENU held


@pytest.fixture(scope="module")
def dev(make_vdev):
    return make_vdev()


def board_sent(dev, prefix):
    return [l for l in dev.ctl("panel", "log") if l.split(" ", 2)[1:2] == ["tx"] and
            l.split(" ", 2)[2].startswith(prefix)]


class Screen:
    """`vdev panel` on a pseudo-terminal: what it has drawn, keys typed into it."""

    def __init__(self, dev):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execv(LAUNCHER, [LAUNCHER, "panel", "--dir", dev.dir])
        self.text = ""
        self.status = None

    def read(self, seconds=0.5):
        end = time.time() + seconds
        while time.time() < end:
            if select.select([self.fd], [], [], 0.05)[0]:
                try:
                    self.text += os.read(self.fd, 65536).decode(errors="replace")
                except OSError:
                    break
        return re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", self.text)

    def type(self, keys):
        os.write(self.fd, keys)

    def wait_end(self):
        """The exit status; the program is killed when it does not end within 10 s (None)."""
        end = time.time() + 10
        while self.status is None and time.time() < end:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = status
                return status
            self.read(0.1)
        if self.status is None:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
            self.status = -1
            return None
        return self.status


def test_the_board_and_eeprom_nodes_are_in_the_device(dev):
    out = dev.exec("ls", "-l", "/dev/i2c-0", "/dev/ttyPSC3").stdout
    assert "/dev/i2c-0 -> /run/sim/i2c-0" in out
    assert "/dev/ttyPSC3" in out
    assert PANEL_LINES.match("\n".join(dev.ctl("panel")))


def test_ctl_keys_reach_the_line_and_a_held_key_repeats(dev):
    dev.ctl("panel", "log", "clear")
    dev.ctl("key", "MENU", "down")
    wait_for(lambda: len(board_sent(dev, MENU_REPORT)) >= 3, 10, "repeats of the held key")
    dev.ctl("key", "MENU", "up")
    wait_for(lambda: board_sent(dev, "EB 5F 21 05 07 00 00 00 00"), 10, "the release report")
    r = dev.launcher("ctl", "--dir", dev.dir, "key", "SHIFT", check=False)
    assert r.returncode != 0 and "ERR" in r.stderr


def test_terminal_panel_draws_the_lcd_and_sends_typed_keys(dev):
    lcd = PANEL_LINES.match("\n".join(dev.ctl("panel")))
    screen = Screen(dev)
    try:
        text = wait_for(lambda: "q or Ctrl-C quit" in screen.read(0.3) and screen.read(0), 15,
                        "the drawn panel")
        assert "+" + "-" * 42 + "+" in text
        assert "LEDs:" in text and "backlight:" in text
        # The LCD as the simulator holds it (a panel program may change it meanwhile).
        now = PANEL_LINES.match("\n".join(dev.ctl("panel")))
        assert any(l.rstrip() in text for l in (lcd.group(1), now.group(1)))
        dev.ctl("panel", "log", "clear")
        screen.type(b"m")
        wait_for(lambda: board_sent(dev, MENU_REPORT), 10, "the typed MENU key on the line")
        wait_for(lambda: "sent MENU" in screen.read(0.3), 10, "the note of the sent key")
        # L holds LOCK until the next key: the board repeats it meanwhile.
        dev.ctl("panel", "log", "clear")
        screen.type(b"L")
        wait_for(lambda: len(board_sent(dev, "EB 5F 21 05 07 00 01 00 00")) >= 3, 10, "LOCK held")
        screen.type(b"q")
        assert screen.wait_end() == 0
        assert board_sent(dev, "EB 5F 21 05 07 00 00 00 00"), "LOCK released on the way out"
    finally:
        screen.wait_end()
        os.close(screen.fd)


def test_terminal_panel_restores_the_terminal_on_ctrl_c(dev):
    screen = Screen(dev)
    try:
        wait_for(lambda: "q or Ctrl-C quit" in screen.read(0.3), 15, "the drawn panel")
        assert not termios.tcgetattr(screen.fd)[3] & termios.ICANON  # raw while it runs
        screen.type(b"\x03")
        assert screen.wait_end() == 0
        lflag = termios.tcgetattr(screen.fd)[3]
        assert lflag & termios.ICANON and lflag & termios.ECHO
    finally:
        screen.wait_end()
        os.close(screen.fd)


def test_the_eeprom_is_kept_across_down_and_up(dev):
    dev.ctl("eeprom", "set", "0xF0", "0102030405")
    dev.down()
    dev.up()
    assert dev.ctl("eeprom", "dump")[15].startswith("0xF0 01 02 03 04 05 ")
