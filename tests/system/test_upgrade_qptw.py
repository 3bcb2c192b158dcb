"""QPTW packages through the virtual device: a bad package (one member with a wrong
CRC, or a hostile entry) is refused and changes nothing; a good one programs a card
through the QMPT path, announces the reset and runs its script; /tmp is clean after
each job."""
import io
import stat
import zipfile

from q3packet import crc16_xmodem
from test_upgrade import JOB_LIMIT, image, link, module_ver, start_load

PACKAGE = "TEST_QPTW_PKG.QPTW"
CARD = "CARD[IN2_41_1.3.9]_1.qmpt"
SCRIPT = 'cd "$1" && [ -f updatecfg ] && echo "ran in $1" > /nandflash/qptw_script.txt\n'


def index(members):
    lines = ["<?xml version='1.0'?>", "<Package>"]
    for name, data, crc in members:
        lines.append("  <File name='%s' size='%d' crc='%04x'/>" % (name, len(data), crc))
    return "\n".join(lines + ["</Package>", ""])


def package(members, extra=()):
    """A zip of info.xml and the members (name, data[, crc]); extra entries are
    (ZipInfo, data) written as they are."""
    listed = [(m[0], m[1], m[2] if len(m) > 2 else crc16_xmodem(m[1])) for m in members]
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("info.xml", index(listed))
        for name, data, _ in listed:
            z.writestr(name, data)
        for info, data in extra:
            z.writestr(info, data)
    return out.getvalue()


def run(vdev, data):
    """One package upload to the end of its job: every line starting "~01@" that
    reached the uploading port, the package's outcome last."""
    lk = link(vdev)
    try:
        start_load(lk, PACKAGE, data)
        lines = []
        while True:
            line = lk.line_starting(("~01@LOAD", "~01@RESET"), JOB_LIMIT)
            assert line is not None, "no outcome, got %r" % lines
            lines.append(line)
            if line.startswith("~01@LOAD ERR") or line.startswith("~01@LOAD %s," % PACKAGE):
                return lines
    finally:
        lk.close()


def tmp_listing(vdev):
    """/tmp without the upload record, which the device keeps on purpose."""
    return sorted(n for n in vdev.sh("ls -A /tmp").split() if n != "upgrademsg.txt")


def test_bad_packages_change_nothing(vdev):
    before_tmp = tmp_listing(vdev)
    before_routes = vdev.ctl("routes")
    good = image(41, 1, 3, 9, size=1500)
    other = "CARD[IN2_41_1.3.9]_2.qmpt"
    link_entry = zipfile.ZipInfo("evil")
    link_entry.external_attr = (stat.S_IFLNK | 0o777) << 16
    cases = [
        # A good card image beside one whose CRC is wrong: neither is installed.
        (package([(CARD, good), (other, good, crc16_xmodem(good) ^ 1)]), "~01@LOAD ERR 016"),
        # Hostile entries refuse the whole package before anything is unpacked.
        (package([(CARD, good)], [(zipfile.ZipInfo("../evil"), b"x")]), "~01@LOAD ERR 007"),
        (package([(CARD, good)], [(link_entry, b"/etc/passwd")]), "~01@LOAD ERR 007"),
        (b"PK\x03\x04 not really a zip", "~01@LOAD ERR 007"),
    ]
    for data, reply in cases:
        assert run(vdev, data) == [reply]
    assert module_ver(vdev, 1) == "~01@MODULE-VER 1,01.00.0003"
    assert module_ver(vdev, 2) == "~01@MODULE-VER 2,01.00.0003"
    assert vdev.ctl("routes") == before_routes
    assert "qptw_script" not in vdev.sh("ls /nandflash")
    assert tmp_listing(vdev) == before_tmp


def test_package_programs_a_card_and_runs_its_script(vdev):
    before_tmp = tmp_listing(vdev)
    other = vdev.q3_udp()
    other.quiet()
    data = package([(CARD, image(41, 1, 3, 9, size=1500)), ("updatecfg", SCRIPT.encode()),
                    ("readme.txt", b"not listed, not used")])
    lines = run(vdev, data)
    # The card's line, the reset notice before the script, the package's line.
    assert lines == ["~01@LOAD 1,1,1 OK", "~01@RESET OK", "~01@LOAD %s,%d OK" % (PACKAGE, len(data))], lines
    other.note("~01@RESET OK", JOB_LIMIT)
    other.close()
    assert module_ver(vdev, 1) == "~01@MODULE-VER 1,01.03.0009"
    ran = vdev.sh("cat /nandflash/qptw_script.txt").strip()
    assert ran.startswith("ran in /tmp/qptw."), ran
    vdev.sh("rm -f /nandflash/qptw_script.txt")
    assert tmp_listing(vdev) == before_tmp
