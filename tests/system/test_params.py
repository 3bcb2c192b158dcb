"""Module information, maintenance and audio/video parameter commands through the virtual device.

The default 16x16 chassis: output cards carry volume (81), balance (84), bass (87), treble (88),
mute (91, kept by the card as 1 = sound on), mix (94); every card carries picture (20-22, 30),
detailed timing (1-5, 64-70) and temperature (125). Replies are checked against what the
simulator's cards store (`ctl subfun`).
"""
import pytest

from conftest import wait_for

LIMIT = 30


@pytest.fixture(scope="module")
def dev(vdev):
    with vdev.q3_tcp(LIMIT) as c:
        yield vdev, c


# Abbreviations reply under the long name.
LONG_NAMES = {"ADL": "VOLUME", "ADB": "BASS", "ADT": "TREBLE"}


def ask(dev, cmd):
    c = dev[1]
    c.send(cmd)
    name = cmd.split()[0]
    return c.reply(LONG_NAMES.get(name.rstrip("?"), name), LIMIT)


def card_value(dev, side, port, sid):
    """The value bytes a card stores for a port's sub-function, as ints."""
    return [int(b, 16) for b in dev[0].ctl("subfun", side, str(port), str(sid))[0].split()]


def test_parameter_get_set_pattern(dev):
    cases = [
        # command, reply (the card state is checked where it tells something the reply cannot)
        ("VOLUME 3,20", "~01@VOLUME 3,20"),
        ("VOLUME 3,++", "~01@VOLUME 3,21"),
        ("VOLUME? 3", "~01@VOLUME 3,21"),
        ("VOLUME 3,71", "~01@VOLUME ERR 003"),
        ("VOLUME 3,70", "~01@VOLUME 3,70"),
        ("VOLUME 3,++", "~01@VOLUME ERR 003"),
        ("VOLUME 3,--", "~01@VOLUME 3,69"),
        ("VOLUME 2,ON", "~01@VOLUME ERR 003"),
        ("VOLUME 18,1", "~01@VOLUME ERR 003"),
        ("VOLUME 3", "~01@VOLUME ERR 001"),
        ("VOLUME? 3x", "~01@VOLUME ERR 001"),
        ("ADL? 3", "~01@VOLUME 3,69"),
        ("ADL 3,12", "~01@VOLUME 3,12"),
        ("MUTE 2,ON", "~01@MUTE 2,ON"),
        ("MUTE 2,1", "~01@MUTE 2,1"),
        ("MUTE? 2", "~01@MUTE 2,1"),
        ("MUTE 2,++", "~01@MUTE ERR 003"),
        ("MUTE 4,OFF", "~01@MUTE 4,OFF"),
        ("AUD-LVL OUT,3,40", "~01@AUD-LVL OUT,3,40"),
        ("AUD-LVL? OUT,3", "~01@AUD-LVL OUT,3,40"),
        ("AUD-LVL? 1,3", "~01@AUD-LVL 1,3,40"),
        ("AUD-LVL? 2,3", "~01@AUD-LVL ERR 003"),
        ("AUD-LVL? 3", "~01@AUD-LVL ERR 003"),
        ("H-PHASE IN,1,100", "~01@H-PHASE IN,1,100"),
        ("H-PHASE? IN,1", "~01@H-PHASE IN,1,100"),
        ("H-PHASE 0,1,129", "~01@H-PHASE ERR 003"),
        ("BRIGHTNESS 1,2,++", "~01@BRIGHTNESS 1,2,33"),
        ("CONTRAST? OUT,2", "~01@CONTRAST OUT,2,32"),
        ("W-HUE 0,5,63", "~01@W-HUE 0,5,63"),
        ("BALANCE 1,100", "~01@BALANCE 1,100"),
        ("BASS 1,15", "~01@BASS 1,15"),
        ("ADB 1,16", "~01@BASS ERR 003"),
        ("ADT 1,0", "~01@TREBLE 1,0"),
        ("MIX 3,1", "~01@MIX 3,1"),
        ("MIX 3,2", "~01@MIX ERR 003"),
        ("MIX 3,++", "~01@MIX ERR 001"),
        ("EQ-LVL 1,1,2,9", "~01@EQ-LVL 1,1,2,9"),
        ("EQ-LVL? 1,1,2", "~01@EQ-LVL 1,1,2,9"),
        ("EQ-LVL 1,1,1,9", "~01@EQ-LVL ERR 003"),
        ("EQ-LVL 1,1,0,16", "~01@EQ-LVL ERR 003"),
        ("EQ-LVL? 0,1,0", "~01@EQ-LVL ERR 034"),  # input cards have no equaliser
    ]
    for cmd, want in cases:
        assert ask(dev, cmd) == want, cmd
    # What the cards keep: the mute inverted, the rest as set.
    assert card_value(dev, "out", 2, 91) == [0]
    assert card_value(dev, "out", 4, 91) == [1]
    assert card_value(dev, "out", 3, 81) == [40]
    assert card_value(dev, "in", 1, 30) == [100]
    assert card_value(dev, "out", 2, 20) == [33]
    assert card_value(dev, "out", 1, 84) == [100]
    assert card_value(dev, "out", 1, 88) == [9]
    assert card_value(dev, "out", 3, 94) == [1]


def test_detail_timing(dev):
    cases = [
        ("DETAIL-TIMING? 3,1,1", "~01@DETAIL-TIMING 3,1,1,2200"),
        ("DETAIL-TIMING 3,1,1,7000", "~01@DETAIL-TIMING 3,1,1,7000"),
        ("DETAIL-TIMING 3,1,1,7001", "~01@DETAIL-TIMING ERR 003"),
        ("DETAIL-TIMING 3,1,1,--", "~01@DETAIL-TIMING 3,1,1,6999"),
        ("DETAIL-TIMING 1,0,2,0", "~01@DETAIL-TIMING ERR 003"),
        ("DETAIL-TIMING 1,0,2,601", "~01@DETAIL-TIMING ERR 003"),
        ("DETAIL-TIMING 12,0,2,X", "~01@DETAIL-TIMING ERR 003"),
        ("DETAIL-TIMING 6,1,1,3", "~01@DETAIL-TIMING ERR 003"),
        ("DETAIL-TIMING 6,1,1,2", "~01@DETAIL-TIMING 6,1,1,2"),
        ("DETAIL-TIMING? 9,1,1", "~01@DETAIL-TIMING 9,1,1,1"),  # bit 4 of the flag byte
        ("DETAIL-TIMING? 13,1,1", "~01@DETAIL-TIMING ERR 003"),
        ("DETAIL-TIMING? 3,2,1", "~01@DETAIL-TIMING ERR 003"),
    ]
    for cmd, want in cases:
        assert ask(dev, cmd) == want, cmd
    assert card_value(dev, "out", 1, 64) == [6999 >> 7, 6999 & 0x7F]  # two 7-bit halves
    assert card_value(dev, "out", 1, 1) == [2]


def test_x_mute(dev):
    cases = [
        ("X-MUTE O.AN.1.AU.1,ON", "~01@X-MUTE OUT.ANALOG_AUDIO.1.AUDIO.1,ON"),
        ("X-MUTE? OUT.ANALOG_AUDIO.1.AUDIO.1", "~01@X-MUTE OUT.ANALOG_AUDIO.1.AUDIO.1,ON"),
        ("X-MUTE OUT.A.1.A.1,0", "~01@X-MUTE OUT.ANALOG_AUDIO.1.AUDIO.1,OFF"),
        ("X-MUTE? O.AN.1.AU.1", "~01@X-MUTE OUT.ANALOG_AUDIO.1.AUDIO.1,OFF"),
        ("X-MUTE OUT.HDMI.1.AUDIO.1,ON", "~01@X-MUTE ERR 003"),  # no table entry
        ("X-MUTE OUT.AN.1.AU.2,ON", "~01@X-MUTE ERR 003"),
        ("X-MUTE U.AN.1.AU.1,ON", "~01@X-MUTE ERR 003"),
        ("X-MUTE OUT.AN.18.AU.1,ON", "~01@X-MUTE ERR 003"),
        ("X-MUTE OUT.AN.1.AU.1,2", "~01@X-MUTE ERR 003"),
        ("X-MUTE OUT.AN.1.AU.1,MAYBE", "~01@X-MUTE ERR 001"),
        ("X-MUTE OUT.AN.1AU.1,ON", "~01@X-MUTE ERR 001"),
        ("X-MUTE OUT..1.AU.1,ON", "~01@X-MUTE ERR 001"),
        ("X-MUTE? OUT.AN.1.AU.1,ON", "~01@X-MUTE ERR 001"),
    ]
    for cmd, want in cases:
        assert ask(dev, cmd) == want, cmd
    assert card_value(dev, "out", 1, 91) == [1]


def test_module_information(dev):
    lines = []
    c = dev[1]
    c.send("MODULE-TYPE? *")
    for _ in range(18):
        lines.append(c.reply("MODULE-TYPE?", LIMIT))
    assert lines[0] == "~01@MODULE-TYPE 1,41,0"
    assert lines[4] == "~01@MODULE-TYPE 5,42,0"
    assert lines[16:] == ["~01@MODULE-TYPE 201,APP,0", "~01@MODULE-TYPE 202,HW,0"]
    cases = [
        ("MODULE-TYPE? 0", "~01@MODULE-TYPE ERR 001"),
        ("MODULE-TYPE? 203", "~01@MODULE-TYPE ERR 003"),
        ("MODULE-INFO? 0", "~01@MODULE-INFO 0,2,0,0,0,06.06.0001,1,0"),
        ("MODULE-INFO? 17", "~01@MODULE-INFO ERR 003"),
        ("MODULE-INFO? 6", "~01@MODULE-INFO 6,1,3,4,42,01.00.0003,1,0"),
        ("MODULE-VER? 0", "~01@MODULE-VER 0,06.06.0001"),
        ("MODULE-VER? 9", "~01@MODULE-VER 9,01.00.0003"),
        ("MODULE-VER? 17", "~01@MODULE-VER ERR 003"),
        ("MODULE-UART? 5", "~01@MODULE-UART 5,230400"),
        ("MODULE-UART? 18", "~01@MODULE-UART ERR 003"),
        ("HW-TEMP? 0", "~01@HW-TEMP ERR 035"),
        ("HW-TEMP? 18", "~01@HW-TEMP ERR 003"),
        ("HW-TEMP? 200", "~01@HW-TEMP ERR 003"),  # a slot number, not one of its own
        ("HW-TEMP? 1", "~01@HW-TEMP 1,36.5"),
        ("HW-TEMP? 5", "~01@HW-TEMP 5,38.0"),
        ("HW-TEMP? 17", "~01@HW-TEMP 17,35.0"),  # 17 is the test board
    ]
    for cmd, want in cases:
        assert ask(dev, cmd) == want, cmd
    assert ask(dev, "MODULE-HELP? 5") == "~01@MODULE-HELP OK"
    assert c.line(LIMIT) == "1,0,1,2,3,4,5,8,20,21,22,30,36,64,65,66,67,68,69,70,81,84,87,88,91,94,125"


def test_pulled_card_and_silent_card(dev):
    v, c = dev
    v.ctl("card", "remove", "12")
    try:
        wait_for(lambda: ask(dev, "MODULE-TYPE? 12") == "~01@MODULE-TYPE 12,0,3", LIMIT, "the card to go")
        assert ask(dev, "MODULE-INFO? 12") == "~01@MODULE-INFO 12,2,0,0,0,00.00.0000,0,3"
        assert ask(dev, "MODULE-VER? 12") == "~01@MODULE-VER ERR 034"
        assert ask(dev, "HW-TEMP? 12") == "~01@HW-TEMP ERR 015"
    finally:
        v.ctl("card", "insert", "12")
    wait_for(lambda: ask(dev, "MODULE-TYPE? 12") == "~01@MODULE-TYPE 12,41,0", LIMIT, "the card to come back")

    # A card that stops answering: the card's error, and the connection goes on.
    v.ctl("fault", "6", "silent")  # output board 1: outputs 3 and 4
    try:
        assert ask(dev, "VOLUME? 3") == "~01@VOLUME ERR 034"
        assert ask(dev, "VOLUME 3,5") == "~01@VOLUME ERR 034"
        assert ask(dev, "MODULE-DBG 6,FA,01") == "~01@MODULE-DBG ERR 008"
        assert ask(dev, "VOLUME? 1") == "~01@VOLUME 1,50"
    finally:
        v.ctl("fault", "6", "none")
    assert ask(dev, "VOLUME? 3").startswith("~01@VOLUME 3,")


def test_service_access(dev):
    v, _ = dev
    v.ctl("frames", "clear")
    assert ask(dev, "MODULE-DBG 5,FA,0102") == "~01@MODULE-DBG 5,FA,01 02 "
    assert any(" 5 req EB 5F FA 02 01 02 0F" in f for f in v.ctl("frames"))
    cases = [
        ("MODULE-DBG 5", "~01@MODULE-DBG ERR 002"),
        ("MODULE-DBG 17,FA,01", "~01@MODULE-DBG ERR 003"),
        ("MODULE-DBG 5,FA", "~01@MODULE-DBG ERR 002"),
        ("MODULE-DBG 5,F,01", "~01@MODULE-DBG ERR 003"),
        ("MODULE-DBG 5,FA,", "~01@MODULE-DBG ERR 003"),
        ("MODULE-DBG 5,FA,0G", "~01@MODULE-DBG ERR 003"),
        ("MODULE-REG W,0X100,0X0,0X5A", "~01@MODULE-REG W,0x0100,0x0000,0x5A OK"),
        ("MODULE-REG R,0X100,0X0", "~01@MODULE-REG R,0x0100,0x0000,0x5A OK"),
        ("MODULE-REG W,0X100,0X0,0X15A", "~01@MODULE-REG ERR 003"),
        ("MODULE-REG W,0XFFF,0X1,0X01", "~01@MODULE-REG ERR 003"),  # would wrap to register 0
        ("MODULE-REG S,0X2,0X10,0X01", "~01@MODULE-REG ERR 003"),
        ("MODULE-REG X,0X1,0X1", "~01@MODULE-REG ERR 003"),
        ("MODULE-ISP POWERON,17", "~01@MODULE-ISP ERR 003"),
        ("MODULE-ISP SOMETHING", "~01@MODULE-ISP ERR 001"),
        ("MODULE-FUNC 84,1,4,33", "~01@MODULE-FUNC 84,1,4,33"),
        ("MODULE-FUNC? 84,1,4", "~01@MODULE-FUNC 84,1,4,33"),
        ("MODULE-FUNC 45,0,1,57", "~01@MODULE-FUNC ERR 003"),
        ("MODULE-FUNC 235,0,1,1", "~01@MODULE-FUNC ERR 003"),
        ("MODULE-FUNC 84,2,4,1", "~01@MODULE-FUNC ERR 003"),
        ("MODULE-FUNC 84,1,4", "~01@MODULE-FUNC ERR 001"),
        ("MODULE-FUNC? 84,0,4", "~01@MODULE-FUNC ERR 034"),  # input cards have no balance
    ]
    for cmd, want in cases:
        assert ask(dev, cmd) == want, cmd
    assert v.ctl("reg", "0x100")[0] == "0x100 0x5A"
    assert v.ctl("reg", "0x000")[0] != "0x000 0x01"
    assert card_value(dev, "out", 4, 84) == [33]


def test_port_power_and_slot_power(dev):
    v, _ = dev
    routes = lambda: dict(line.split() for line in v.ctl("routes"))
    assert ask(dev, "VID 3>5") == "~01@VID 3>5 "
    assert ask(dev, "EXT-PORT-POWER 0,3,0") == "~01@EXT-PORT-POWER 0,3,0 OK"
    assert routes()["5"] == "0"  # the input's pipes are closed in the chip
    assert ask(dev, "EXT-PORT-POWER 0,3,1") == "~01@EXT-PORT-POWER 0,3,1 OK"
    assert routes()["5"] == "3"
    assert ask(dev, "EXT-PORT-POWER 0,18,1") == "~01@EXT-PORT-POWER ERR 003"
    assert ask(dev, "EXT-PORT-POWER 0,3") == "~01@EXT-PORT-POWER ERR 001"

    def powered(slot):
        return "powered=1" in [line for line in v.ctl("cards") if line.startswith("%d " % slot)][0]

    assert ask(dev, "MODULE-ISP POWEROFF,3") == "~01@MODULE-ISP POWEROFF,3 OK"
    assert (powered(2), powered(3), powered(4)) == (True, False, False)  # the pair of input boards 2 and 3
    assert ask(dev, "MODULE-ISP POWERON,3") == "~01@MODULE-ISP POWERON,3 OK"
    assert powered(3) and powered(4)
    wait_for(lambda: ask(dev, "MODULE-TYPE? 4") == "~01@MODULE-TYPE 4,41,0", LIMIT, "the cards to come back")

    # The chip starts afresh: every output carries nothing.
    assert ask(dev, "EXT-RESET-SWCHIP") == "~01@EXT-RESET-SWCHIP 16 OK"
    assert routes()["5"] == "0"
