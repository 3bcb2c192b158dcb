"""The front panel's card-element menus on the virtual device: from the
configuration intro MENU opens the input ports, a port is picked, its card's
elements are browsed, and a value changed at the panel reaches the simulated
card and reads back over Q3. The default 16x16 chassis with its test board
(17 ports a side; the test board's only element is reserved)."""
import pytest

from conftest import LIMIT, wait_for
from test_panel_keys import vdev  # noqa: F401  (the module's device, its panel started)
from testkit import lcd
from testkit import type_keys as keys


def wait_lcd(v, pred, what):
    wait_for(lambda: pred(*lcd(v)), LIMIT, what)
    return lcd(v)


def card_value(v, side, port, sid):
    return [int(x, 16) for x in v.ctl("subfun", side, str(port), str(sid))]


@pytest.fixture
def inputs(vdev):
    """The input ports' overview, left for switch mode afterwards."""
    keys(vdev, "X")
    keys(vdev, "MM")
    wait_lcd(vdev, lambda a, b: "configuration" in a, "the configuration intro")
    keys(vdev, "M")
    wait_lcd(vdev, lambda a, b: a.startswith("IN:") and b.startswith("SIG:"), "the input states")
    yield vdev
    keys(vdev, "X")


def open_port(v):
    """Ports with sub-functions marked, the cursor on the sixth, its first element."""
    keys(v, "M")
    up, low = wait_lcd(v, lambda a, b: b.startswith("SET:") and "*" in b, "ports with sub-functions")
    assert up.startswith("IN:  01 02 03 04 05 06 07 08 09 10 11"), up
    keys(v, "T")
    wait_lcd(v, lambda a, b: "[*]" in b, "the cursor")
    keys(v, "T")
    return wait_lcd(v, lambda a, b: "Resolution Detect" in a and "Waiting" not in b, "the first element")


def test_walk_to_an_element_and_change_its_value(inputs):
    v = inputs
    q3 = v.q3_tcp()
    try:
        q3.quiet()
        up, low = open_port(v)
        assert up.startswith("IN:  6"), up
        keys(v, "EEEEE")
        up, low = wait_lcd(v, lambda a, b: "Brightness" in a and b.strip() == "32", "brightness 32")
        keys(v, "T")
        wait_lcd(v, lambda a, b: b.startswith("SET: 32"), "the editor")
        keys(v, "40")
        wait_lcd(v, lambda a, b: b.startswith("SET: 40"), "40 typed")
        keys(v, "T")
        wait_for(lambda: card_value(v, "in", 6, 20) == [40], LIMIT, "the card's value")
        # The control systems hear of the change.
        q3.take(lambda line: line == "~01@MODULE-FUNC 20,0,6,40")
        wait_lcd(v, lambda a, b: b.startswith("SET: 40") and "Waiting" not in b, "the value read back")
        assert q3.ask("BRIGHTNESS? IN,6") == "~01@BRIGHTNESS IN,6,40"
        # The other inputs keep theirs.
        assert card_value(v, "in", 5, 20) == [32]
        # Out of range: 64 is refused after the 6, ENTER at the maximum stays.
        keys(v, "64")
        wait_lcd(v, lambda a, b: b.startswith("SET: 6 "), "64 refused")
        keys(v, "3E")
        wait_lcd(v, lambda a, b: b.startswith("SET: 63"), "the maximum")
        # Back to the element, the port and the ports.
        keys(v, "MMM")
        wait_lcd(v, lambda a, b: b.startswith("SET:") and "[" not in b, "the ports")
    finally:
        q3.close()


def test_option_mask_of_zero_ends_and_reserved_only_list(inputs):
    v = inputs
    open_port(v)
    # The card keeps no selectable options in its resolution-detect byte:
    # stepping finds none and the panel stays responsive.
    keys(v, "T")
    wait_lcd(v, lambda a, b: b.startswith("SET: User Define"), "the option editor")
    keys(v, "EES")
    assert lcd(v)[1].startswith("SET: User Define")
    keys(v, "M")
    wait_lcd(v, lambda a, b: "Resolution Detect" in a and not b.startswith("SET:"), "the element again")
    # The test board's input offers only a reserved element: "No Element.".
    keys(v, "M")
    wait_lcd(v, lambda a, b: "[*]" in b, "the cursor")
    keys(v, "E" * 11)
    wait_lcd(v, lambda a, b: a.startswith("IN:  07") and "17" in a, "the window at the last ports")
    keys(v, "T")
    up, low = wait_lcd(v, lambda a, b: "No Element." in b, "no element")
    assert up.startswith("IN:  17"), up
    # On to the output ports: every output has a display connected.
    keys(v, "MMM")
    up, low = wait_lcd(v, lambda a, b: a.startswith("OUT: 01") and b.startswith("LOAD: 1  1"), "the output loads")
    v.ctl("display", "2", "disconnect")
    try:
        wait_lcd(v, lambda a, b: b.startswith("LOAD: 1  0  1"), "output 2 unloaded")
    finally:
        v.ctl("display", "2", "connect")
