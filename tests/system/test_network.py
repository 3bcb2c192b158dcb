"""Network control end to end: forwarder, super-servers, bridges, the core's data pipe server."""
import os
import random
import re
import select
import socket
import subprocess
import threading
import time

import pytest

from conftest import LAUNCHER, TOP, wait_for

BRIDGE = "/nandflash/mox_data_pip"
SERVER_OPTS = ["--server-type=unix", "--server-addr=/tmp/unix_domain_server_socket"]


def ports_of(vdev, kind):
    return vdev.core_threads().count("port_" + kind)


def ps_lines(vdev, program):
    return [l for l in vdev.exec("ps").stdout.splitlines()[1:] if l.split()[4:5] == [program]]


def test_handshake_over_tcp_and_udp(vdev):
    assert vdev.q3() == "~01@ OK"
    with vdev.q3_udp() as c:
        assert c.ask() == "~01@ OK"
        # Several commands on one line are answered one by one, in order.
        c.send("|FOO")
        assert [c.reply(), c.reply()] == ["~01@ OK", "~01@ ERR 002"]


def test_listeners_run_with_their_command_texts(vdev):
    tcp = wait_for(lambda: ps_lines(vdev, "tcpsvd"), what="tcpsvd in ps")
    udp = wait_for(lambda: ps_lines(vdev, "udpsvd"), what="udpsvd in ps")
    assert [l.split(None, 4)[4] for l in tcp] == [
        "tcpsvd -c 32 -b 32 0 5000 /nandflash/mox_data_pip "
        "--server-type=unix --server-addr=/tmp/unix_domain_server_socket"]
    assert [l.split(None, 4)[4] for l in udp] == [
        "udpsvd -c 32 -b 32 0 50000 /nandflash/mox_data_pip --timeout=36000 "
        "--server-type=unix --server-addr=/tmp/unix_domain_server_socket"]


def test_departing_clients_free_their_ports(vdev):
    wait_for(lambda: ports_of(vdev, "tcp") == 0, what="no TCP port")
    clients = [vdev.q3_tcp() for _ in range(3)]
    for c in clients:
        assert c.ask() == "~01@ OK"
    assert ports_of(vdev, "tcp") == 3
    for c in clients[:2]:
        c.close()
    wait_for(lambda: ports_of(vdev, "tcp") == 1, what="two ports freed")
    # The one left is still served.
    assert clients[2].ask() == "~01@ OK"
    clients[2].close()
    wait_for(lambda: ports_of(vdev, "tcp") == 0, what="the last port freed")
    log = vdev.sh("cat /nandflash/log/messages")
    assert re.search(r"communicate_ctrl  func=\[\w+\]tid=\d+,now thread_num=\d+", log)


def test_32_simultaneous_tcp_clients_are_served(vdev):
    clients = []
    try:
        for _ in range(32):
            clients.append(vdev.q3_tcp(timeout=30))
        for c in clients:
            c.send("")
        # reply() sets aside notifications (the first refresh passes announce
        # the displays they find) and returns the handshake's answer.
        for c in clients:
            assert c.reply("", timeout=30) == "~01@ OK"
        wait_for(lambda: ports_of(vdev, "tcp") == 32, what="32 TCP ports")
        # All of them at once, a second time.
        for c in clients:
            c.send("")
        assert all(c.reply("", timeout=30) == "~01@ OK" for c in clients)
    finally:
        for c in clients:
            c.close()
    wait_for(lambda: ports_of(vdev, "tcp") == 0, what="the 32 ports freed")


class Bridge:
    """mox_data_pip run by hand inside the device, as udpsvd would run it."""

    def __init__(self, vdev, timeout_tenths, client_port):
        env = ["PROTO=UDP", "UDPLOCALADDR=127.0.0.1:50000",
               "UDPREMOTEADDR=127.0.0.1:%d" % client_port]
        cmd = [LAUNCHER, "exec", "--dir", vdev.dir, "--", "env"] + env + [
            BRIDGE, "--timeout=%d" % timeout_tenths] + SERVER_OPTS
        self.p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd=TOP)
        self.out = b""

    def ask(self, cmd="", timeout=10):
        """The line-level answer to '#CMD' (notifications passed over); '' when
        the bridge ended first."""
        self.p.stdin.write(b"#" + cmd.encode() + b"\r")
        self.p.stdin.flush()
        end = time.time() + timeout
        while time.time() < end:
            while b"\r\n" in self.out:
                line, _, self.out = self.out.partition(b"\r\n")
                text = line.decode(errors="replace")
                if re.match(r"~\d\d@ ", text):
                    return text
            r, _, _ = select.select([self.p.stdout], [], [], 0.2)
            if r:
                chunk = os.read(self.p.stdout.fileno(), 4096)
                if not chunk:
                    break
                self.out += chunk
        return ""

    def running(self):
        return self.p.poll() is None

    def stop(self):
        if self.running():
            self.p.stdin.close()
            try:
                self.p.wait(10)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


def test_idle_udp_client_is_dropped_and_a_talking_one_stays(vdev):
    base = ports_of(vdev, "udp")
    idle = Bridge(vdev, 20, 41001)
    talker = Bridge(vdev, 20, 41002)
    try:
        assert idle.ask() == "~01@ OK"
        assert talker.ask() == "~01@ OK"
        wait_for(lambda: ports_of(vdev, "udp") == base + 2, what="two UDP ports")
        # The idle limit is 2 s: the silent bridge ends, the one that keeps
        # talking (every half second, for longer than the limit) stays.
        start = time.time()
        while time.time() - start < 5:
            assert talker.ask() == "~01@ OK"
            time.sleep(0.5)
        wait_for(lambda: not idle.running(), what="the idle bridge to end")
        assert talker.running()
        wait_for(lambda: ports_of(vdev, "udp") == base + 1, what="the idle client's port freed")
        wait_for(lambda: not talker.running(), what="the talker to end once silent")
        wait_for(lambda: ports_of(vdev, "udp") == base, what="the talker's port freed")
    finally:
        idle.stop()
        talker.stop()


def test_bad_input_never_stops_the_daemon_or_other_clients(vdev):
    core = vdev.core_pid()
    assert core
    bystander = vdev.q3_tcp()
    assert bystander.ask() == "~01@ OK"
    rnd = random.Random(7)

    # Binary garbage, with the framing bytes among it.
    with vdev.q3_tcp() as c:
        for _ in range(20):
            c.sock.sendall(bytes(rnd.choice(b"#\r\n\x00\xff|@ ?AZ09*>") if rnd.random() < 0.3
                                 else rnd.randrange(256) for _ in range(2048)))
        c.send("")
        # Whatever the garbage made, each reply line has the protocol's form.
        lines = []
        while True:
            line = c.line(timeout=20)
            lines.append(line)
            if line == "~01@ OK" and not c.pending():
                break
        assert all(re.match(r"~\d\d@", l) for l in lines), lines[:10]

    # An endless line without CR; then a CR, then a good line.
    with vdev.q3_tcp() as c:
        c.sock.sendall(b"#" + b"A" * 300000)
        c.sock.sendall(b"\r")
        assert c.reply("A", timeout=20) == "~01@ ERR 002"
        assert c.ask() == "~01@ OK"

    # The same over UDP, in datagrams.
    with vdev.q3_udp() as c:
        for _ in range(20):
            c.sock.send(bytes(rnd.randrange(256) for _ in range(1000)).replace(b"\r", b""))
        assert c.ask("", timeout=20) == "~01@ OK"

    # A flood of commands while the client reads as it can: replies may be
    # dropped, never cut or mixed, and the connection goes on.
    with vdev.q3_tcp(timeout=30) as c:
        got = []
        stop = threading.Event()
        reader = threading.Thread(target=_read_until_quiet, args=(c.sock, stop, got))
        reader.start()
        c.sock.sendall(b"#FOO\r" * 5000)
        stop.set()
        reader.join(120)
        lines = b"".join(got).split(b"\r\n")
        assert lines[-1] == b""
        replies = [l for l in lines[:-1] if not re.match(rb"~\d\d@[A-Z]", l)]  # not notifications
        assert set(replies) == {b"~01@ ERR 002"}
        assert c.ask() == "~01@ OK"

    assert bystander.ask() == "~01@ OK"
    bystander.close()
    assert vdev.q3() == "~01@ OK"
    assert vdev.core_pid() == core  # the same daemon: never restarted


def _read_until_quiet(sock, stop, got, quiet=3, limit=120):
    """Collects what arrives until the sender is done and nothing came for `quiet` s."""
    end = time.time() + limit
    last = time.time()
    sock.settimeout(0.5)
    while time.time() < end:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            if stop.is_set() and time.time() - last > quiet:
                return
            continue
        if not chunk:
            return
        got.append(chunk)
        last = time.time()


def test_listeners_outlive_a_core_restart(vdev):
    """The default listeners survive the daemon; the next daemon neither doubles them nor
    loses them, and its clients are served."""
    before = {p: [l.split()[0] for l in ps_lines(vdev, p)] for p in ("tcpsvd", "udpsvd")}
    assert all(len(v) == 1 for v in before.values()), before
    old = vdev.core_pid()
    vdev.exec("kill", "-TERM", str(old))
    wait_for(lambda: vdev.core_pid() not in (0, old), what="the supervisor to start a new core")
    wait_for(lambda: _answers(vdev), what="the new core to answer")
    with vdev.q3_udp() as c:
        assert c.ask() == "~01@ OK"
    after = {p: [l.split()[0] for l in ps_lines(vdev, p)] for p in ("tcpsvd", "udpsvd")}
    assert after == before


def _answers(vdev):
    try:
        return vdev.q3(timeout=3) == "~01@ OK"
    except (OSError, pytest.fail.Exception):  # not up yet
        return False
