"""What the system tests read off a virtual device and do to it, one of each: the
simulator's crosspoint chip, the front panel as the simulator holds it, keys typed
on the panel board; and EDID checksums. The reliability campaigns import it too."""
import time


def chip(v, lines=None):
    """The simulator's crosspoint routes as {output: input}: the "OUT IN" lines of its
    routes command (lines: that answer read another way, its closing "OK" among them)."""
    if lines is None:
        lines = v.ctl("routes")
    return {int(o): int(i) for o, i in (line.split() for line in lines if line != "OK")}


def panel(v):
    """The panel as the simulator holds it: {"LCD0": text, "LCD1": text, "LEDS": (steady, blink), "KEYS": mask}."""
    out = {}
    for line in v.ctl("panel"):
        word, _, rest = line.partition(" ")
        if word.startswith("LCD"):
            out[word] = rest.strip()[1:-1]
        elif word == "LEDS":
            out[word] = tuple(int(x, 16) for x in rest.split())
        elif word == "KEYS":
            out[word] = int(rest, 16)
    return out


def lcd(v):
    """The panel LCD's two lines."""
    p = panel(v)
    return p["LCD0"], p["LCD1"]


# Letters that stand for the panel's named keys in type_keys.
KEY_NAMES = {"E": "ENTER", "S": "ESC", "T": "TAKE", "L": "LOCK", "M": "MENU", "X": "EXIT"}


def type_keys(v, keys):
    """Taps each key in turn (digits as themselves, the letters of KEY_NAMES for the
    named keys), one at a time."""
    for k in keys:
        v.ctl("key", KEY_NAMES.get(k, k), "tap")
        time.sleep(0.25)


def with_checksums(edid):
    """The EDID with the checksum byte of each 128-byte block made right."""
    e = bytearray(edid)
    for k in range(len(e) // 128):
        e[128 * k + 127] = (256 - sum(e[128 * k:128 * k + 127]) % 256) % 256
    return bytes(e)
