"""The virtual device itself: boot, image, isolation from the host, reboot, ports, down."""
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import time

import pytest

from conftest import LAUNCHER, TOP, UP_LIMIT, Vdev, have_sandbox, wait_for

IMAGE_DIRS = ("/bin/", "/sbin/", "/usr/sbin/")


def host_network():
    links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
    addrs = subprocess.run(["ip", "-o", "addr"], capture_output=True, text=True).stdout
    routes = subprocess.run(["ip", "route"], capture_output=True, text=True).stdout
    # Counters and link states of other users' interfaces may change; names and addresses not.
    names = sorted(re.findall(r"^\d+: ([^:@]+)", links, re.M))
    return names, sorted(l.split()[3] for l in addrs.splitlines()), routes


def ps_rows(vdev):
    out = vdev.exec("ps").stdout.splitlines()
    assert out[0].split() == ["PID", "USER", "VSZ", "STAT", "COMMAND"]
    return [line.split(None, 4) for line in out[1:]]


def test_boot_starts_the_supervisor_and_ps_shows_only_the_device(vdev):
    wait_for(lambda: any(r[4].startswith("/nandflash/mox_daemons") for r in ps_rows(vdev)),
             what="the supervisor in ps")
    rows = ps_rows(vdev)
    pids = [int(r[0]) for r in rows]
    assert 1 in pids and max(pids) < 1000, rows  # the device's own pid numbering
    commands = " ".join(r[4] for r in rows)
    for host_only in ("pytest", "vdev_forward", "mox_sim", "launcher"):
        assert host_only not in commands
    # Process 1's line stays short: bubblewrap's options came through a pipe.
    first = next(r for r in rows if r[0] == "1")
    assert "--args" in first[4] and "--tmpfs" not in first[4]
    assert all(r[1] == "root" for r in rows)
    assert "syslogd" in commands


def test_tools_come_from_the_image(vdev):
    # An empty environment, like the supervisor gives the core: the shell's built-in path.
    for tool in ("hwclock", "start-stop-daemon", "ifconfig", "route", "ps", "tcpsvd",
                 "udpsvd", "udhcpc", "syslogd", "httpd", "unzip", "ip", "awk", "sh"):
        path = vdev.exec("env", "-i", "sh", "-c", "command -v " + tool, check=False).stdout.strip()
        assert path.startswith(IMAGE_DIRS), (tool, path)
    out = vdev.sh("ls /nandflash /nandflash/vantacore")
    for name in ("mox_daemons", "log", "thttpd", "matrix_cfg", "mox_killweb.sh",
                 "webserver_deamon.sh", "mox_killkb.sh", "mox_killdhcp.sh",
                 "mox_dhcp_call_back.script", "dns-name", "iap_kb.sh", "mox_net.sh"):
        assert name in out.split(), name
    assert vdev.sh("ls /nandflash/daemons/oldbak").strip() in ("", "mox_core_veve.last.bak")


def test_device_network_and_clock_stay_inside(vdev):
    before = host_network()
    out = vdev.sh("ifconfig eth0; route -n; ping -c 1 -W 5 192.168.0.1 >/dev/null && echo GATEWAY-OK")
    assert "192.168.1.39" in out and "GATEWAY-OK" in out
    # The firmware's own network commands act on the device alone.
    vdev.sh("ifconfig eth0 192.168.7.7 netmask 255.255.0.0; route add default gw 192.168.0.1")
    assert "192.168.7.7" in vdev.sh("ifconfig eth0")
    r = vdev.exec("date", "-s", "2001-01-01 00:00:00", check=False)
    assert "not permitted" in r.stderr
    assert time.gmtime().tm_year > 2001
    assert host_network() == before
    vdev.sh("route del default 2>/dev/null; ifconfig eth0 192.168.1.39 netmask 255.255.0.0")


# What the core answers on each serial port: the ASCII handshake, and on the
# infrared port the binary protocol's identify frame.
TO_DEVICE = {
    "rs232": (b"#\r", b"~01@ OK\r\n"),
    "usb": (b"#\r", b"~01@ OK\r\n"),
    "ir": (bytes([0x3D, 0x81, 0x8A, 0x81]), bytes([0x7D, 0xD8, 0xD1, 0x81])),
}


def test_serial_ports_reach_the_host_and_never_block_the_device(vdev):
    for name, node in (("rs232", "/dev/ttyPSC2"), ("ir", "/dev/ttyPSC5"), ("usb", "/dev/ttyPSC6")):
        assert vdev.endpoints[name] == os.path.join(vdev.dir, name)
        # Nobody attached on the host: the device's writes are drained, not blocked.
        vdev.exec("sh", "-c", "head -c 100000 /dev/zero > " + node, timeout=60)
        fd = os.open(vdev.endpoints[name], os.O_RDWR | os.O_NOCTTY)
        try:
            time.sleep(0.5)  # the launcher notices the client
            vdev.sh("stty -F %s raw -echo; printf 'to-host-%s' > %s" % (node, name, node))
            got = b""
            while not got.endswith(b"to-host-" + name.encode()):
                assert select.select([fd], [], [], 10)[0], got
                got += os.read(fd, 100)
            # The core reads these ports itself, so a second reader inside the
            # device would race it for the bytes: the core's answer shows that
            # they arrived.
            question, answer = TO_DEVICE[name]
            os.write(fd, question)
            got = b""
            while answer not in got:
                assert select.select([fd], [], [], 10)[0], got
                got += os.read(fd, 100)
        finally:
            os.close(fd)


ECHO_SERVER = r"""
import socket, select, os
t = socket.socket(); t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
t.bind(("127.0.0.1", 5000)); t.listen()
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("127.0.0.1", 50000))
conns = []
while True:
    for s in select.select([t, u] + conns, [], [])[0]:
        if s is t: conns.append(t.accept()[0])
        elif s is u: d, a = u.recvfrom(2048); u.sendto(b"echo:" + d, a)
        else:
            d = s.recv(2048)
            if d: s.sendall(b"echo:" + d)
            else: conns.remove(s); s.close()
"""


def test_control_ports_are_forwarded_into_the_device(vdev):
    listening = re.search(r":5000\s", vdev.sh("netstat -ltn"))
    if listening:  # the core's tcpsvd/udpsvd: the core answers its handshake
        question, answer = b"#\r", re.compile(rb"~\d\d@ OK")
    else:
        vdev.sh("python3 -c '%s' >/dev/null 2>&1 &" % ECHO_SERVER.replace("'", "'\"'\"'"))
        question, answer = b"ping\r", re.compile(rb"echo:ping\r")

    def tcp_round_trip():
        try:
            with vdev.tcp() as s:
                s.sendall(question)
                data = b""
                while not answer.search(data):
                    chunk = s.recv(4096)
                    if not chunk:
                        return False
                    data += chunk
                return True
        except OSError:
            return False

    wait_for(tcp_round_trip, what="an answer on the forwarded TCP port")
    clients = [vdev.udp(timeout=3) for _ in range(2)]  # each client address has its own session

    def udp_round_trip(c):
        try:
            c.send(question)
            data = b""
            while not answer.search(data):
                data += c.recv(4096)
            return True
        except OSError:
            return False

    for c in clients:
        wait_for(lambda: udp_round_trip(c), what="an answer on the forwarded UDP port")
        c.close()


def test_reboot_restarts_the_board_and_nothing_on_the_host_changes(make_vdev):
    dev = make_vdev()
    old = dev.wait_booted()
    keep = [dev.run_pid(n) for n in ("manager.pid", "lan.pid")] + [os.getpid(), 1]
    net = host_network()
    year = time.gmtime().tm_year
    with open(os.path.join(dev.dir, "nandflash", "reboot-survivor"), "w") as f:
        f.write("kept")
    dev.exec("reboot", "-f", check=False)
    new = dev.wait_booted(other_than=old)
    assert new != old and not running(old)
    assert all(running(p) for p in keep if p)
    assert host_network() == net and time.gmtime().tm_year == year
    # Flash survives, the board is a fresh one with its supervisor running again.
    assert dev.sh("cat /nandflash/reboot-survivor") == "kept"
    wait_for(lambda: "/nandflash/mox_daemons" in dev.exec("ps").stdout, what="the supervisor")
    assert "board stopped (reboot)" in open(os.path.join(dev.dir, "launcher.log")).read()


def running(pid):
    """False once the process is gone (a zombie waiting for the host's init counts as gone)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def namespaces_of(pids):
    found = set()
    for p in pids:
        for ns in ("net", "pid", "mnt", "user"):
            try:
                found.add(os.readlink("/proc/%d/ns/%s" % (p, ns)))
            except OSError:
                pass
    return found


def test_two_devices_side_by_side_and_down_leaves_nothing(vdev, make_vdev):
    second = make_vdev()
    second.wait_booted()
    vdev.wait_booted()
    assert second.board_pid() != vdev.board_pid()
    second.sh("echo second > /nandflash/who")
    vdev.sh("echo first > /nandflash/who")
    assert second.sh("cat /nandflash/who").strip() == "second"
    assert vdev.sh("cat /nandflash/who").strip() == "first"

    pids = [second.run_pid(n) for n in ("manager.pid", "lan.pid", "sim.pid", "board.pid")]
    pids = [p for p in pids if p]
    namespaces = namespaces_of(pids[1:])
    second.down()
    for p in pids:
        assert not running(p), p
    with open("/proc/mounts") as f:
        assert second.dir not in f.read()
    for name in ("rs232", "ir", "usb"):
        assert not os.path.lexists(os.path.join(second.dir, name))
    living = set()
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            living |= namespaces_of([int(entry)])
    assert not (namespaces & living) - namespaces_of([os.getpid()])
    # The first device did not notice.
    assert vdev.sh("cat /nandflash/who").strip() == "first"
    # Settings survive down and up; --factory resets them. --line-rate reaches the simulator.
    second.up()
    assert second.sh("cat /nandflash/who").strip() == "second"
    assert "line rate" not in last_simulator_start(second)
    second.down()
    second.up("--factory", "--line-rate")
    assert second.exec("cat", "/nandflash/who", check=False).returncode != 0
    assert "line rate" in last_simulator_start(second)


def last_simulator_start(dev):
    """The simulator's log line of its latest start (box, card UART, scale, pacing)."""
    with open(os.path.join(dev.dir, "sim.log")) as f:
        return [line for line in f if " up: box " in line][-1]


def test_errors_say_what_to_do(vdev, tmp_path):
    taken = Vdev(tmp_path / "busy", tcp_port=vdev.tcp_port)
    r = taken.launcher("up", "--dir", taken.dir, "--tcp-port", str(taken.tcp_port),
                       "--udp-port", str(taken.udp_port), check=False)
    assert r.returncode != 0 and "in use" in r.stderr and "--tcp-port" in r.stderr
    r = vdev.launcher("up", "--dir", vdev.dir, "--tcp-port", "1", "--udp-port", "2", check=False)
    assert r.returncode != 0
    off = Vdev(tmp_path / "off")
    assert off.exec("true", check=False).returncode != 0
    r = off.launcher("ctl", "--dir", off.dir, "routes", check=False)
    assert r.returncode != 0 and "simulator" in r.stderr


def test_up_shows_build_progress_and_stage_times(make_vdev):
    dev = make_vdev(up=False)
    env = dict(os.environ)
    env.pop("MOX_VDEV_NO_BUILD", None)
    r = subprocess.run([os.path.join(TOP, "vdev", "vdev"), "up", "--fast", "--detach", "--dir", dev.dir,
                        "--tcp-port", str(dev.tcp_port), "--udp-port", str(dev.udp_port)],
                       capture_output=True, text=True, env=env, timeout=UP_LIMIT, cwd=TOP)
    assert r.returncode == 0, r.stdout + r.stderr
    lines = r.stdout.splitlines()
    # The build tool's own progress, a line per step, even with nothing to rebuild.
    assert any(re.match(r"\[ *\d+%\] ", line) for line in lines), r.stdout
    assert any(re.fullmatch(r"setup: stages: packages \d+ s, configure \d+ s, build \d+ s", line)
               for line in lines), r.stdout
    assert any(re.fullmatch(r"vdev: stages: build \d+\.\d s, flash \d+\.\d s, boot \d+\.\d s, "
                            r"web \d+\.\d s", line) for line in lines), r.stdout
    # Every endpoint printed answers at once: the web server too.
    http = next(line.split()[1] for line in lines if line.startswith("http "))
    host, port = http.split(":")
    with socket.create_connection((host, int(port)), timeout=10) as s:
        s.sendall(b"HEAD / HTTP/1.0\r\n\r\n")
        assert s.recv(16).startswith(b"HTTP/")



# A stand-in for the install step that "installs" bwrap, or nothing; then what `up` says.
INSTALLS = [
    ("{ln} -s {bwrap} {bin}/bwrap", "TCP port 127.0.0.1:{port} is in use; choose another with --tcp-port"),
    ("true", "bwrap is missing; scripts/setup did not install it"),
]


@pytest.mark.parametrize("install,then", INSTALLS)
def test_up_installs_before_it_checks(tmp_path, install, then):
    if not have_sandbox():
        pytest.skip("the virtual device needs root and bubblewrap")
    bindir = tmp_path / "bin"
    bindir.mkdir()
    for tool in ("dirname", "true", "nsenter", "unshare", "ip", "setpriv"):
        os.symlink(shutil.which(tool), bindir / tool)
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        setup = tmp_path / "setup"
        setup.write_text("#!/bin/sh\necho 'stand-in setup ran'\n%s\n" %
                         install.format(ln=shutil.which("ln"), bwrap=shutil.which("bwrap"), bin=bindir))
        setup.chmod(0o755)
        env = dict(os.environ, PATH=str(bindir), MOX_SETUP=str(setup))
        env.pop("MOX_VDEV_NO_BUILD", None)
        r = subprocess.run([LAUNCHER, "up", "--detach", "--fast", "--dir", str(tmp_path / "dev"),
                            "--tcp-port", str(port)], env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, timeout=60)
    out = r.stdout
    assert r.returncode != 0, out
    assert "stand-in setup ran" in out and then.format(port=port) in out, out
    assert out.index("stand-in setup ran") < out.index(then.format(port=port)), out
    assert not os.path.exists(tmp_path / "dev" / "run"), out


def test_q3_client_prints_replies_and_fails_on_err(vdev):
    def q3(*cmds):
        return vdev.launcher("q3", "--dir", vdev.dir, *cmds, check=False)

    # With or without the '#'.
    r = q3("VID 1>2", "#VID? *")
    assert r.returncode == 0, r.stdout + r.stderr
    lines = r.stdout.splitlines()
    assert len(lines) == 2 and lines[0] == "~01@VID 1>2 ", lines
    assert lines[1].startswith("~01@VID ") and ",1>2," in lines[1], lines
    # Each command's own replies, in order, the handshake and a line of two commands among them.
    r = q3("VID 18>1", "FOO", "", "VID? 2|VID? 2")
    assert r.returncode == 1, r.stdout + r.stderr
    assert r.stdout.splitlines() == ["~01@VID ERR 003", "~01@ ERR 002", "~01@ OK",
                                     "~01@VID 1>2", "~01@VID 1>2"]
    assert q3("VID? 2").stdout == "~01@VID 1>2\n"
    for bad in (("VID? 1\rVID 1>2",), ("VID? 1#VID 1>2",), ()):
        r = q3(*bad)
        assert r.returncode == 2 and "vdev:" in r.stderr, (bad, r.stderr)


def test_q3_client_listens_for_notifications(vdev):
    p = subprocess.Popen([LAUNCHER, "q3", "--dir", vdev.dir, "--listen"], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, cwd=TOP)
    try:
        seen = ""
        for inp in range(3, 13):  # until the listener has got past the greeting
            vdev.q3("VID %d>4" % inp)
            end = time.time() + 3
            while "~01@VID %d>4 \n" % inp not in seen and time.time() < end:
                if select.select([p.stdout], [], [], 0.5)[0]:
                    seen += p.stdout.readline()
            if "~01@VID %d>4 \n" % inp in seen:
                break
        assert "~01@VID %d>4 \n" % inp in seen, seen
    finally:
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=10)
    assert p.returncode == 0 and err == "", err
