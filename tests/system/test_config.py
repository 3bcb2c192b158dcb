"""The device description file configuration.json through the virtual device.

One 16x16 device (with its test board) for the module: the file is built after
start-up, says what the Q3 replies and the simulator say, and route changes
reach it in place.
"""
import base64
import json
import os
import re
import termios
import time
import tty
import urllib.error
import urllib.request

from conftest import wait_for

PORTS = 17
PAD = 16 * 320


def cfg_path(vdev):
    return os.path.join(vdev.dir, "nandflash", "thttpd", "www", "configuration.json")


def read(vdev):
    with open(cfg_path(vdev), "rb") as f:
        return f.read()


def parsed(vdev):
    return json.loads(read(vdev).decode())


def built(vdev):
    return vdev.q3("EXT-CFGFILE?").endswith("EXT-CFGFILE 1")


def routes_of(doc):
    return {r["out"]: r["in"] for r in doc["data"]["switch"]["routing"]}


def vid_all(vdev):
    line = vdev.q3("VID? *")
    pairs = line.split(" ", 1)[1].split(",")
    return {int(o): int(i) for i, o in (p.split(">") for p in pairs)}


def test_file_is_built_and_says_what_the_device_says(vdev):
    wait_for(lambda: built(vdev), 120, "the description file")
    raw = read(vdev)
    body, pad = raw.split(b"\r\n", 1)
    assert pad == b" " * PAD
    doc = json.loads(body)
    # No whitespace between tokens; inputs of routes are two characters wide.
    assert re.sub(rb'"in": ', b'"in":', body) == json.dumps(doc, separators=(",", ":")).encode()
    assert b'"in": 7' in body or all(i >= 10 for i in routes_of(doc).values())
    assert list(doc) == ["filename", "fileversion", "manufacturer", "force-setting", "data"]
    assert list(doc["data"]) == ["matrix", "communication", "switch", "card", "port"]
    assert doc["data"]["matrix"]["type"] == 16

    assert routes_of(doc) == vid_all(vdev)
    chip = {int(o): int(i) for o, i in (l.split() for l in vdev.ctl("routes"))}
    assert {o: i for o, i in routes_of(doc).items()} == chip

    cards = doc["data"]["card"]
    assert [c["slot"] for c in cards] == list(range(1, 18))
    assert all(c["type"] > 0 and c["portnumber"] == 2 for c in cards[:16])
    port = doc["data"]["port"]
    assert [p["index"] for p in port["in"]] == list(range(1, 9)) + list(range(17, 25)) + [33]
    assert [p["index"] for p in port["out"]] == list(range(9, 17)) + list(range(25, 33)) + [34]
    assert sorted(p["typeid"] for p in port["in"]) == list(range(1, PORTS + 1))
    for p in port["in"] + port["out"]:
        assert re.fullmatch(r"[0-9A-F]{512}", p["EDID"]["value"])
        assert p["EDID"]["sid"] == 300
    assert vdev.q3("EXT-CFGFILE? 1").endswith("ERR 001")


def test_route_changes_are_written_in_place(vdev):
    wait_for(lambda: built(vdev), 120, "the description file")
    before = os.stat(cfg_path(vdev))
    size = len(read(vdev))
    want = routes_of(parsed(vdev))
    with vdev.q3_tcp() as c:
        for k in range(40):
            out = k % 16 + 1
            inp = (k * 7) % 16 + 1
            want[out] = inp
            assert c.ask("VID %d>%d" % (inp, out)).startswith("~01@VID")
        want[5] = 7
        assert c.ask("VID 7>5").startswith("~01@VID")
        c.ask("VID? 1")  # VID replies before it switches
    wait_for(lambda: routes_of(parsed(vdev)) == want, 30, "the routes in the file")
    assert vid_all(vdev) == want
    after = os.stat(cfg_path(vdev))
    assert (after.st_ino, after.st_size) == (before.st_ino, before.st_size)
    assert len(read(vdev)) == size
    assert b'"out":5,"in": 7}' in read(vdev)


def test_an_answered_route_is_already_in_the_file(vdev):
    # The file is told of a change before the client is answered, not at the
    # next idle pass.
    wait_for(lambda: built(vdev), 120, "the description file")
    with vdev.q3_tcp() as c:
        for cmd, want in (("VID 3>9", {9: 3}), ("ROUTE 1,9,11", {9: 11}), ("VID 4>2,5>6", {2: 4, 6: 5}),
                          ("VID 8>*", {o: 8 for o in range(1, 17)})):
            assert c.ask(cmd).startswith("~01@")
            routes = routes_of(parsed(vdev))
            assert {o: routes[o] for o in want} == want, cmd


def test_a_thousand_route_changes_never_rewrite_the_file(vdev):
    wait_for(lambda: built(vdev), 120, "the description file")
    before = os.stat(cfg_path(vdev))
    want = routes_of(parsed(vdev))
    with vdev.q3_tcp() as c:
        c.quiet()
        for batch in range(50):  # 20 commands on the wire at a time
            for k in range(20):
                n = batch * 20 + k
                out, inp = n % 16 + 1, (n * 5 + batch) % 16 + 1
                want[out] = inp
                c.send("VID %d>%d" % (inp, out))
            for k in range(20):
                assert c.reply("VID").startswith("~01@VID ")
        c.ask("VID? 1")
    wait_for(lambda: routes_of(parsed(vdev)) == want, 30, "the last routes in the file")
    assert vid_all(vdev) == want
    after = os.stat(cfg_path(vdev))
    assert (after.st_ino, after.st_size) == (before.st_ino, before.st_size)


def test_web_server_asks_for_the_login(vdev):
    wait_for(lambda: built(vdev), 120, "the description file")
    host, port = vdev.endpoints["http"].split(":")

    def fetch(name, login=None):
        """(status, body) of one request through the forwarded web port."""
        req = urllib.request.Request("http://%s:%s/%s" % (host, port, name))
        if login:
            req.add_header("Authorization", "Basic " + base64.b64encode(login.encode()).decode())
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, b""
        except OSError:
            return None

    # The factory login, made into the password file at the first boot.
    status, body = wait_for(lambda: fetch("configuration.json", "admin:admin"), 60,
                            "the web server")
    assert status == 200
    assert json.loads(body.split(b"\r\n", 1)[0]) == parsed(vdev)
    for login in (None, "admin:wrong", "nobody:admin", "admin:"):
        assert fetch("configuration.json", login)[0] == 401, login
    # The password file is never handed out, through the web or through GET.
    for login in (None, "admin:admin"):
        assert fetch(".htpasswd", login)[0] in (401, 403)
        assert fetch("%2ehtpasswd", login)[0] in (401, 403)
    assert not vdev.q3("GET .htpasswd").startswith("~01@GET .htpasswd OK")

    # A new login replaces the old one at once.
    vdev.exec("/usr/thttpd/bin/vchtpasswd", "operator", "s3cret-2")
    assert fetch("configuration.json", "admin:admin")[0] == 401
    status, body = fetch("configuration.json", "operator:s3cret-2")
    assert status == 200 and json.loads(body.split(b"\r\n", 1)[0]) == parsed(vdev)
    passwd = os.path.join(vdev.dir, "usr-thttpd", "bin", "passwd")
    with open(passwd) as f:
        assert f.read().startswith("operator:")


def test_parameter_change_reaches_the_file_and_other_ports(vdev):
    wait_for(lambda: built(vdev), 120, "the description file")

    def hdcp_of_input_1():
        return next(v["value"] for k, v in parsed(vdev)["data"]["port"]["in"][0].items()
                    if isinstance(v, dict) and v.get("sid") == 110)

    with vdev.q3_tcp() as other, vdev.q3_tcp() as me:
        other.quiet()  # registered before the change
        for mode in (0, 1):
            assert me.ask("HDCP-MOD 1,%d" % mode) == "~01@HDCP-MOD 1,%d" % mode
            wait_for(lambda: hdcp_of_input_1() == mode, 30, "the parameter in the file")
            other.take(lambda line: line == "~01@HDCP-MOD 1,%d" % mode)
    assert json.loads(read(vdev).split(b"\r\n", 1)[0])


def presets_of(doc):
    return {p["id"]: {v["out"]: v["in"] for v in p["value"]} for p in doc["data"]["switch"]["presets"]}


def test_preset_and_name_changes_reach_the_file(vdev):
    wait_for(lambda: built(vdev), 120, "the description file")
    size = len(read(vdev))
    with vdev.q3_tcp() as c:
        assert c.ask("VID 3>*").startswith("~01@VID")
        c.ask("VID? 1")
        assert c.ask("PRST-STO 5") == "~01@PRST-STO 5"
        stored = {o: 3 for o in range(1, PORTS + 1)}
        wait_for(lambda: presets_of(parsed(vdev)).get(5) == stored, 30, "preset 5 in the file")
        assert c.ask("PRST-VID? 5,1") == "~01@PRST-VID 5,3>1"
        assert c.ask("VID 4>2").startswith("~01@VID")
        c.ask("VID? 2")
        assert c.ask("PRST-STO 5") == "~01@PRST-STO 5"
        stored[2] = 4
        wait_for(lambda: presets_of(parsed(vdev)).get(5) == stored, 30, "preset 5 stored again")
        # A longer machine name moves the rest of the file into the padding.
        assert c.ask("NAME ROOM-WITH-LONG") == "~01@NAME ROOM-WITH-LONG"
        wait_for(lambda: parsed(vdev)["data"]["matrix"]["name"] == "ROOM-WITH-LONG", 30, "the name")
    # Emptied through Q2 on the infrared port (setup 5, second byte 1).
    fd = os.open(vdev.endpoints["ir"], os.O_RDWR | os.O_NOCTTY)
    try:
        tty.setraw(fd, termios.TCSANOW)
        time.sleep(0.5)
        os.write(fd, bytes([0x03, 0x85, 0x81, 0x81]))
        wait_for(lambda: 5 not in presets_of(parsed(vdev)), 30, "preset 5 gone from the file")
    finally:
        os.close(fd)
    assert len(read(vdev)) == size
    assert "5" not in vdev.q3("PRST-LST?")[len("~01@PRST-LST "):].split(",")


def comm_of(doc):
    return doc["data"]["communication"]


def test_network_values_say_what_the_network_commands_say(vdev):
    wait_for(lambda: built(vdev), 120, "the description file")

    def answers():
        q = {k: vdev.q3(k + "?").split(" ", 1)[1] for k in ("NET-IP", "NET-MASK", "NET-GATE",
                                                              "NET-MAC", "NET-DHCP", "BAUD")}
        return {"ip": q["NET-IP"], "mask": q["NET-MASK"], "gate": q["NET-GATE"],
                "mac": q["NET-MAC"], "dhcp": int(q["NET-DHCP"]), "speed": int(q["BAUD"]),
                "tcp": int(vdev.q3("ETH-PORT? TCP").split(",")[1]),
                "udp": int(vdev.q3("ETH-PORT? UDP").split(",")[1])}

    def in_file():
        c = comm_of(parsed(vdev))
        eth, ser = c["Ethernet"][0], c["serial"][0]
        return dict({k: eth[k] for k in ("ip", "mask", "gate", "mac", "dhcp", "tcp", "udp")},
                    speed=ser["speed"])

    assert in_file() == answers()
    try:
        assert vdev.q3("NET-IP 192.168.1.77") == "~01@NET-IP 192.168.001.077"
        assert vdev.q3("BAUD 57600") == "~01@BAUD 57600"
        wait_for(lambda: in_file()["ip"] == "192.168.001.077" and in_file()["speed"] == 57600, 30,
                 "the new address in the file")
        assert in_file() == answers()
    finally:
        vdev.q3("NET-IP 192.168.1.39")
        vdev.q3("BAUD 115200")
    wait_for(lambda: in_file()["ip"] == "192.168.001.039", 30, "the address back in the file")


def test_change_during_build_and_kill_of_the_core(make_vdev):
    dev = make_vdev()
    # The file is built a few seconds after start-up: this change lands before
    # or during the build, and the finished file has it either way.
    assert dev.q3("HDCP-MOD 2,0") == "~01@HDCP-MOD 2,0"
    wait_for(lambda: built(dev), 120, "the description file")
    doc = parsed(dev)
    entry = next(p for p in doc["data"]["port"]["in"] if p["index"] == 2)
    assert [v["value"] for v in entry.values() if isinstance(v, dict) and v.get("sid") == 110] == [0]

    pid = dev.core_pid()
    dev.exec("kill", "-9", str(pid))
    if os.path.exists(cfg_path(dev)):
        json.loads(read(dev).split(b"\r\n", 1)[0])
    wait_for(lambda: dev.core_pid() not in (0, pid), 120, "the core to be restarted")

    def rebuilt():
        try:
            return built(dev)
        except BaseException:  # the restarting core may drop the connection
            return False

    wait_for(rebuilt, 120, "the rebuilt description file")
    doc = parsed(dev)
    assert len(doc["data"]["card"]) == 17
