"""Identity, clock, system, network and serial-port commands, seen from a client.

One device serves the module; the tests that restart it boot their own.
"""
import os
import select
import time
import tty

import pytest

from conftest import wait_for


def ask_all(vdev, cmds):
    """Each command's reply on one connection."""
    with vdev.q3_tcp() as c:
        return [c.ask(cmd) for cmd in cmds]


def check_cases(vdev, cases):
    with vdev.q3_tcp() as c:
        for cmd, want in cases:
            assert c.ask(cmd) == want, cmd


def lines_after(c, cmd, count, timeout=15):
    """Sends cmd and returns the next count reply lines (notifications skipped)."""
    c.send(cmd)
    out = []
    end = time.time() + timeout
    while len(out) < count:
        line = c.line(max(0.1, end - time.time()))
        if not line.startswith("~01@DISPLAY") and not line.startswith("~01@SIGNAL"):
            out.append(line)
    return out


def q3_inside(vdev, port, cmd="#\r"):
    """A Q3 exchange from inside the device on one of its own ports."""
    r = vdev.exec("sh", "-c", "(printf '%s'; sleep 1) | nc 127.0.0.1 %d" % (cmd, port), check=False)
    return r.stdout


def test_sysnet_identity(vdev):
    check_cases(vdev, [
        ("MODEL?", "~01@MODEL XQ-1616ZJ-WM"),
        ("MODEL? X", "~01@MODEL ERR 001"),
        ("BUILD-DATE?", "~01@BUILD-DATE 2023/05/29 13:41:09"),
        ("VERSION?", "~01@VERSION 06.06.0001"),
        ("PROT-VER?", "~01@PROT-VER 7000:03.00"),
        ("NAME ROOM-1", "~01@NAME ROOM-1"),
        ("NAME room_2", "~01@NAME ROOM_2"),
        ("NAME?", "~01@NAME ROOM_2"),
        ("NAME 1234", "~01@NAME ERR 003"),
        ("NAME -ROOM", "~01@NAME ERR 003"),
        ("NAME ROOM-", "~01@NAME ERR 003"),
        ("NAME ABCDEFGHIJKLMNOP", "~01@NAME ERR 003"),
        ("NAME ROOM.1", "~01@NAME ERR 003"),
        ("NAME?", "~01@NAME ROOM_2"),
        ("FCT-SN 0000000000123", "~01@FCT-SN ERR 003"),
        ("FCT-SN 000000000012345", "~01@FCT-SN ERR 003"),
        ("FCT-SN 0000000000123A", "~01@FCT-SN ERR 003"),
        ("FCT-SN", "~01@FCT-SN ERR 001"),
        ("FCT-SN 00000000001234", "~01@FCT-SN 00000000001234 OK"),
        ("SN?", "~01@SN 00000000001234"),
        ("NAME-RST", "~01@NAME-RST OK"),
        ("NAME?", "~01@NAME VELMAR_1234"),
        ("NAME-RST 1", "~01@NAME-RST ERR 001"),
        ("FCT-MODEL ABCDEFGHIJKLMNOPQRST", "~01@FCT-MODEL ERR 003"),
        ("FCT-MODEL XQ-1616ZJ-WM", "~01@FCT-MODEL XQ-1616ZJ-WM OK"),
        ("EXT-DEV-DBGMODE 0", "~01@EXT-DEV-DBGMODE 0"),
        ("EXT-CFGFILE?", "~01@EXT-CFGFILE 1"),  # the fixture waits for the built file
        ("EXT-KERNEL-INFO? 1", "~01@EXT-KERNEL-INFO ERR 003"),
        ("EXT-ETH-PORT? TCP", "~01@EXT-ETH-PORT ERR 003"),
        ("EXT-ETH-PORT TCP,1", "~01@EXT-ETH-PORT ERR 001"),
    ])
    assert ask_all(vdev, ["EXT-KERNEL-INFO?"])[0].startswith("~01@EXT-KERNEL-INFO Linux ")
    # The commit record the launcher flashed: READY, its bytes, OK.
    info = vdev.sh("cat /nandflash/commit-info.txt")
    with vdev.q3_tcp() as c:
        assert c.ask("EXT-COMMIT?") == "~01@EXT-COMMIT READY"
        assert c.line() == info + "~01@EXT-COMMIT OK"


def test_sysnet_clock_is_the_devices_own(vdev):
    year = time.gmtime().tm_year
    check_cases(vdev, [
        ("TIME MON,29-05-2023,13:41:09", "~01@TIME MON,29-05-2023,13:41:09 "),
        ("TIME XYZ,29-05-2023,13:41:09", "~01@TIME ERR 003"),
        ("TIME MON,29-05-2039,13:41:09", "~01@TIME ERR 003"),
        ("TIME MON;29-05-2023,13:41:09", "~01@TIME ERR 003"),
        ("TIME MON,29-05-2023,13:41", "~01@TIME ERR 001"),
        ("TIME MON,29-13-2023,13:41:09", "~01@TIME ERR 003"),
    ])
    # The clock chip keeps the time; the weekday is its own reckoning.
    reply = ask_all(vdev, ["TIME?"])[0]
    assert reply.startswith("~01@TIME ") and ",29-05-2023,13:4" in reply
    assert time.gmtime().tm_year == year


def test_sysnet_log_tail_and_log_control(vdev):
    with vdev.q3_tcp() as c:
        assert c.ask("LOG-TAIL? X") == "~01@LOG-TAIL ERR 001"
        assert c.ask("LOG-TAIL? 70000") == "~01@LOG-TAIL ERR 003"
        c.send("LOG-TAIL?")
        # A notification may come before the reply starts; the reply's own lines are whole.
        first = c.line()
        while first.startswith("~01@"):
            first = c.line()
        assert first == ""
        tail = [c.line() for _ in range(10)]
        assert all("func=[" not in l for l in tail)
        assert c.ask("EXT-LOG ON,3,10.0.0.9:514") == (
            "~01@EXT-LOG start-stop-daemon -S --exec /sbin/syslogd -- -n -O "
            "/nandflash/log/messages -s 2000 -L  -b3 -R 10.0.0.9:514 &")
        for bad in ("EXT-LOG ON,3X", "EXT-LOG ON,3,HOST;X", "EXT-LOG ON,3,-H", "EXT-LOG MAYBE"):
            assert c.ask(bad) == "~01@EXT-LOG ERR 003", bad
        assert c.ask("EXT-LOG OFF") == "~01@EXT-LOG start-stop-daemon -K --name syslogd &"
        assert c.ask("EXT-LOG ON,2") == (
            "~01@EXT-LOG start-stop-daemon -S --exec /sbin/syslogd -- -n -O "
            "/nandflash/log/messages -s 2000 -L  -b2 &")
    # The restarted logger keeps writing the file the log commands read.
    wait_for(lambda: "syslogd -n -O /nandflash/log/messages -s 2000 -L -b2" in vdev.sh("ps"),
             what="the restarted syslogd")

    assert vdev.q3("NAME LOGGED-1") == "~01@NAME LOGGED-1"
    wait_for(lambda: "LOGGED-1" in vdev.sh("tail -40 /nandflash/log/messages"),
             what="a log line from the restarted syslogd")


# Texts that would run something if they reached a shell as they are: each
# tries to create the file PWNED in the core's working folder or /tmp.
INJECTIONS = [";>PWNED", "$(>PWNED)", "`>PWNED`", "'>PWNED'", "\">PWNED\"", "\n>PWNED", "&>PWNED"]


def test_sysnet_shell_metacharacters_run_nothing(vdev):
    forms = ["NAME A%s", "EXT-PING 1.2.3.4%s", "LOG-TAIL? 1%s", "ETH-PORT TCP,7000%s",
             "FCT-MAC 00-11-22-33-44-55%s", "EXT-LOG ON,1%s", "EXT-LOG ON,1,H%s", "TIME MON,%s"]
    with vdev.q3_tcp() as c:
        for form in forms:
            for inj in INJECTIONS:
                cmd = form % inj
                c.send(cmd)
                line = c.reply(cmd.split("\n")[0], timeout=15)
                assert " ERR 00" in line, (cmd, line)
    time.sleep(1)
    core = vdev.core_pid()
    cwd = vdev.sh("readlink /proc/%d/cwd" % core).strip()
    left = vdev.sh("ls %s/PWNED /tmp/PWNED /PWNED 2>/dev/null; true" % cwd)
    assert left.strip() == ""


def test_sysnet_address_rules_and_the_interface(vdev):
    check_cases(vdev, [
        ("NET-IP 192.168.1.0", "~01@NET-IP ERR 003"),
        ("NET-IP 10.255.255.255", "~01@NET-IP ERR 003"),
        ("NET-IP 192.168.1.300", "~01@NET-IP ERR 003"),
        ("NET-IP 192.168.1", "~01@NET-IP ERR 001"),
        ("NET-IP 10.1.1.1", "~01@NET-IP ERR 003"),  # gateway 192.168.0.1 outside the subnet
        ("NET-MASK 255.0.255.0", "~01@NET-MASK ERR 003"),
        ("NET-MASK 255.255.255.254", "~01@NET-MASK ERR 003"),
        ("NET-GATE 192.168.1.39", "~01@NET-GATE ERR 003"),
        ("NET-GATE 10.0.0.1", "~01@NET-GATE ERR 003"),
        ("NET-CONFIG 1,192.168.1.39,255.255.0.0,192.168.0.1", "~01@NET-CONFIG ERR 003"),
        ("NET-CONFIG 0,192.168.1.39,255.255.0.0", "~01@NET-CONFIG ERR 001"),
        ("NET-CONFIG? 1", "~01@NET-CONFIG ERR 003"),
        ("NET-MASK 224.0.0.0", "~01@NET-MASK 224.000.000.000"),
        ("NET-MASK 255.255.0.0", "~01@NET-MASK 255.255.000.000"),
        ("NET-IP 192.168.1.50", "~01@NET-IP 192.168.001.050"),
        ("NET-IP?", "~01@NET-IP 192.168.001.050"),
        ("EXT-NET-STATIC?", "~01@EXT-NET-STATIC 192.168.001.050,255.255.000.000,192.168.000.001"),
        ("EXT-NET-STATIC? 1", "~01@EXT-NET-STATIC ERR 001"),
    ])
    assert "inet addr:192.168.1.50 " in vdev.sh("ifconfig eth0")
    assert vdev.q3("#") == "~01@ OK"  # still reachable through the forwarder

    # DHCP on (no server answers on this LAN): setting an address switches it
    # off first, and the replies come in order.
    with vdev.q3_tcp() as c:
        assert c.ask("NET-DHCP 1") == "~01@NET-DHCP 1"
        assert lines_after(c, "NET-DHCP 1", 1) == ["~01@NET-DHCP 1"]
        assert c.ask("NET-DHCP?") == "~01@NET-DHCP 1"
        assert lines_after(c, "NET-IP 192.168.1.39", 4) == [
            "~01@NET-DHCP 0", "~01@NET-IP 192.168.001.039", "~01@NET-MASK 255.255.000.000",
            "~01@NET-GATE 192.168.000.001"]
        assert c.ask("NET-DHCP?") == "~01@NET-DHCP 0"
        assert c.ask("NET-CONFIG 0,192.168.1.40,255.255.0.0,192.168.0.1") == (
            "~01@NET-CONFIG 0,192.168.001.040,255.255.000.000,192.168.000.001")
        assert c.ask("NET-CONFIG? 0") == (
            "~01@NET-CONFIG 0,192.168.001.040,255.255.000.000,192.168.000.001")
    assert "inet addr:192.168.1.40 " in vdev.sh("ifconfig eth0")
    assert "192.168.0.1" in vdev.sh("route -n")


def test_sysnet_dhcp_lease_from_the_lan(vdev):
    with vdev.q3_tcp() as c:
        assert c.ask("NET-DHCP 1") == "~01@NET-DHCP 1"
    wait_for(lambda: "Bound Lease 192.168.100." in vdev.sh("cat /nandflash/.dhcpc-status 2>/dev/null; true"),
             what="a lease from the LAN's DHCP server")
    wait_for(lambda: vdev.q3("NET-IP?").startswith("~01@NET-IP 192.168.100."),
             what="the leased address on eth0")
    assert vdev.q3("NET-DHCP?") == "~01@NET-DHCP 1"
    with vdev.q3_tcp() as c:
        static = c.ask("EXT-NET-STATIC?").split(" ", 1)[1].split(",")
        assert lines_after(c, "NET-DHCP 0", 4) == [
            "~01@NET-DHCP 0", "~01@NET-IP " + static[0], "~01@NET-MASK " + static[1],
            "~01@NET-GATE " + static[2]]
    assert "inet addr:192.168.100." not in vdev.sh("ifconfig eth0")
    assert "udhcpc" not in vdev.sh("ps")


def test_sysnet_control_ports(vdev):
    check_cases(vdev, [
        ("ETH-PORT TCP,0", "~01@ETH-PORT ERR 003"),
        ("ETH-PORT TCP,65536", "~01@ETH-PORT ERR 003"),
        ("ETH-PORT XYZ,6000", "~01@ETH-PORT ERR 003"),
        ("ETH-PORT? XYZ", "~01@ETH-PORT ERR 003"),
        ("ETH-PORT TCP,5000", "~01@ETH-PORT TCP,5000"),
        ("ETH-PORT TCP,6000", "~01@ETH-PORT TCP,6000"),
        ("ETH-PORT? TCP", "~01@ETH-PORT TCP,6000"),
        ("ETH-PORT? UDP", "~01@ETH-PORT UDP,50000"),
    ])
    wait_for(lambda: "~01@ OK" in q3_inside(vdev, 6000), what="a listener on 6000")
    assert "~01@ OK" in q3_inside(vdev, 5000)
    # A port some other program holds is refused.
    vdev.exec("sh", "-c", "nc -l -p 7001 >/dev/null 2>&1 &")
    wait_for(lambda: ":7001" in vdev.sh("netstat -tnl"), what="the other program's port")
    assert vdev.q3("ETH-PORT TCP,7001") == "~01@ETH-PORT ERR 031"
    assert vdev.q3("ETH-PORT TCP,5000") == "~01@ETH-PORT TCP,5000"
    wait_for(lambda: ":6000 " not in vdev.sh("netstat -tnl"), what="6000 to close")
    assert "~01@ OK" in q3_inside(vdev, 5000)


def test_sysnet_mac_and_serial_rate(vdev):
    check_cases(vdev, [
        ("FCT-MAC 01-00-00-00-00-01", "~01@FCT-MAC ERR 003"),
        ("FCT-MAC 00-00-00-00-00-00", "~01@FCT-MAC ERR 003"),
        ("FCT-MAC 0-1-2-3-4-5", "~01@FCT-MAC ERR 001"),
        ("FCT-MAC 00-11-22-33-44-5G", "~01@FCT-MAC ERR 001"),
        ("FCT-MAC 00-11-22-33-44-55", "~01@FCT-MAC 00-11-22-33-44-55"),
        ("NET-MAC?", "~01@NET-MAC 00-11-22-33-44-55"),
        ("BAUD 4800", "~01@BAUD ERR 003"),
        ("BAUD X", "~01@BAUD ERR 001"),
        ("BAUD? 1", "~01@BAUD ERR 001"),
        ("BAUD?", "~01@BAUD 115200"),
    ])
    assert "HWaddr 00:11:22:33:44:55" in vdev.sh("ifconfig eth0")
    assert "hw ether 00:11:22:33:44:55 " in vdev.sh("cat /nandflash/vantacore/mox_net.sh")
    assert vdev.q3("#") == "~01@ OK"  # the default route came back with the interface
    assert "192.168.0.1" in vdev.sh("route -n")

    fd = os.open(vdev.endpoints["rs232"], os.O_RDWR | os.O_NOCTTY)
    try:
        tty.setraw(fd)

        def rs232(cmd):
            os.write(fd, b"#" + cmd + b"\r")
            out, end = b"", time.time() + 10
            while b"\r\n" not in out and time.time() < end:
                if select.select([fd], [], [], 0.5)[0]:
                    out += os.read(fd, 4096)
            return out

        assert rs232(b"BAUD 38400") == b"~01@BAUD 38400\r\n"
        wait_for(lambda: "speed 38400 baud" in vdev.sh("stty -F /dev/ttyPSC2"),
                 what="the user port at 38400")
        assert rs232(b"BAUD?") == b"~01@BAUD 38400\r\n"
        assert rs232(b"BAUD 115200") == b"~01@BAUD 115200\r\n"
    finally:
        os.close(fd)
    wait_for(lambda: "speed 115200 baud" in vdev.sh("stty -F /dev/ttyPSC2"),
             what="the user port back at 115200")


def wait_answering(dev):
    def ok():
        try:
            return dev.q3("#", timeout=3) == "~01@ OK"
        except BaseException:
            return False
    wait_for(ok, limit=180, what="the device to answer again")


def test_sysnet_reset_factory_and_module_into(make_vdev):
    dev = make_vdev()
    year = time.gmtime().tm_year
    check_cases(dev, [
        ("NAME KEEP-ME", "~01@NAME KEEP-ME"),
        ("NET-IP 192.168.1.77", "~01@NET-IP 192.168.001.077"),
        ("ETH-PORT UDP,50001", "~01@ETH-PORT UDP,50001"),
        ("TIME WED,01-06-2022,10:00:00", "~01@TIME WED,01-06-2022,10:00:00 "),
    ])
    # A restart is a new board: its process numbers may repeat, its pid on the host not.
    board = dev.wait_booted()
    with dev.q3_tcp() as c:
        assert lines_after(c, "RESET", 1) == ["~01@RESET OK"]
        c.send("VERSION?")
        assert c.reply("VERSION?") in ("~01@ ERR 006", "~01@VERSION ERR 006")
    dev.wait_booted(other_than=board, limit=180)
    wait_answering(dev)
    check_cases(dev, [
        ("NAME?", "~01@NAME KEEP-ME"),
        ("NET-IP?", "~01@NET-IP 192.168.001.077"),
        ("ETH-PORT? UDP", "~01@ETH-PORT UDP,50001"),
    ])
    assert ",01-06-2022,10:0" in dev.q3("TIME?")
    assert time.gmtime().tm_year == year

    old = dev.core_pid()
    assert dev.q3("MODULE-INTO") == "~01@MODULE-INTO OK"
    wait_for(lambda: dev.core_pid() not in (0, old), limit=180, what="the supervisor's new core")
    wait_answering(dev)

    board = dev.wait_booted()
    with dev.q3_tcp() as c:
        assert lines_after(c, "FACTORY", 1) == ["~01@FACTORY OK"]
    dev.wait_booted(other_than=board, limit=180)
    wait_answering(dev)
    check_cases(dev, [
        ("NAME?", "~01@NAME VELMAR_0001"),
        ("NET-IP?", "~01@NET-IP 192.168.001.039"),
        ("NET-GATE?", "~01@NET-GATE 192.168.000.001"),
        ("ETH-PORT? UDP", "~01@ETH-PORT UDP,50000"),
        ("BAUD?", "~01@BAUD 115200"),
        ("NET-DHCP?", "~01@NET-DHCP 0"),
    ])


def test_sysnet_telnet_asks_for_a_login_and_lets_no_one_in(vdev):
    with vdev.q3_tcp() as c:
        c.send("EXT-TELNETD")  # no reply of its own: the next command's comes first
        assert c.ask("PROT-VER?") == "~01@PROT-VER 7000:03.00"
    wait_for(lambda: "/bin/telnetd" in vdev.sh("ps"), what="telnetd")
    out = vdev.sh("(sleep 1; printf 'root\\r\\n'; sleep 1; printf '\\r\\n'; sleep 1;"
                  " printf 'id\\r\\n'; sleep 2) | nc 127.0.0.1 23 | tr -d '\\200-\\377'", timeout=30)
    assert "login: " in out and "Password: " in out
    assert "uid=" not in out
