"""Configuration import through the virtual device: the downloaded
configuration.json uploaded again with LOAD (packet mode) as CONFIGURATION.JSON;
what differs is applied, problems land in config_log.json, the device restarts
and the uploading port gets its answer after the restart."""
import json

from conftest import UP_LIMIT, wait_for
from q3packet import Link
from test_upgrade import deferred_reply, handshake, link, outcome, start_load, wait_core
from testkit import with_checksums

LOCAL = "/nandflash/thttpd/www/configuration.json"
RESULT = "/nandflash/thttpd/www/config_log.json"


def download(dev):
    return json.loads(dev.sh("cat " + LOCAL).strip())


def upload(dev, doc, during=None):
    """Uploads doc and waits for the restart; the result file (with what
    during() gave, called while the import runs, under "during")."""
    data = doc if isinstance(doc, bytes) else json.dumps(doc, separators=(",", ":")).encode()
    # The import ends in a reboot of the board; pids inside the new board may
    # repeat the old ones, so the board's own pid tells the restart.
    old_board = dev.booted()
    lk = link(dev)
    try:
        start_load(lk, "CONFIGURATION.JSON", data)
        seen = during() if during else None
    finally:
        lk.close()
    dev.wait_booted(other_than=old_board)
    wait_core(dev, 0)
    lines = handshake(dev)
    assert "~01@LOAD CONFIGURATION.JSON,%d OK" % len(data) in lines, lines
    wait_for(lambda: dev.q3("EXT-CFGFILE?").endswith("EXT-CFGFILE 1"), UP_LIMIT, "the description file")
    log = json.loads(dev.sh("cat " + RESULT))
    if during:
        log["during"] = seen
    return log


def without(doc, *paths):
    """The document with the members at the given paths removed (for comparison)."""
    doc = json.loads(json.dumps(doc))
    for path in paths:
        node = doc
        for k in path[:-1]:
            node = node[k]
        del node[path[-1]]
    return doc


def test_unchanged_file_applies_nothing_and_succeeds(vdev):
    before = download(vdev)
    log = upload(vdev, before)
    assert log["success"] == 1 and log["details"] == {}, log
    assert download(vdev) == before


def test_changes_are_applied_after_the_restart_and_a_bad_value_is_skipped(vdev):
    before = download(vdev)
    doc = json.loads(json.dumps(before))
    doc["data"]["matrix"]["name"] = "room-1"
    doc["data"]["switch"]["routing"][2]["in"] = 5
    doc["data"]["switch"]["routing"][3]["in"] = 99  # no such input
    log = upload(vdev, doc)
    assert log["success"] == 2, log
    assert [w["key"] for w in log["details"]["warnings"]] == ["/data.switch.routing.3.in"], log
    assert log["details"]["warnings"][0]["message"] == "in's value error"
    assert "__zb_error_" in vdev.sh("cat %s.haserr" % RESULT)
    after = download(vdev)
    assert after["data"]["matrix"]["name"] == "ROOM-1"
    assert after["data"]["switch"]["routing"][2]["in"] == 5
    assert after["data"]["switch"]["routing"][3]["in"] == before["data"]["switch"]["routing"][3]["in"]
    assert vdev.q3("NAME?").endswith("NAME ROOM-1")
    # Nothing else changed.
    skip = [("data", "matrix", "name"), ("data", "switch", "routing")]
    assert without(after, *skip) == without(before, *skip)


def port(doc, side, typeid):
    return next(p for p in doc["data"]["port"][side] if p.get("typeid") == typeid)


def param(entry, sid):
    """The name of the parameter member of a port entry with this sub-function id."""
    return next(k for k, v in entry.items() if isinstance(v, dict) and v.get("sid") == sid)


VOLUME = 81  # an output card's audio level, 0-70


def test_preset_address_parameter_and_edid_are_applied_and_other_ports_wait(vdev):
    with vdev.q3_tcp() as c:
        c.quiet()
        assert c.ask("PRST-STO 3").endswith("PRST-STO 3")
    wait_for(lambda: any(p["id"] == 3 for p in download(vdev)["data"]["switch"]["presets"]), 60,
             "preset 3 in the description file")
    before = download(vdev)
    doc = json.loads(json.dumps(before))
    preset = next(p for p in doc["data"]["switch"]["presets"] if p["id"] == 3)
    slot = next(e for e in preset["value"] if e["out"] == 2)
    new_in = 7 if slot["in"] != 7 else 8
    slot["in"] = new_in
    doc["force-setting"] = 1
    eth = doc["data"]["communication"]["Ethernet"][0]
    octets = eth["ip"].split(".")
    octets[3] = "077" if int(octets[3]) != 77 else "078"
    eth["ip"] = ".".join(octets)
    out3 = port(doc, "out", 3)
    volume = param(out3, VOLUME)
    new_level = 30 if out3[volume]["value"] != 30 else 31
    out3[volume]["value"] = new_level
    in2 = port(doc, "in", 2)
    edid = bytearray(bytes.fromhex(in2["EDID"]["value"]))
    edid[12:16] = bytes([0x77, 0x2D, 0x11, 0x22])  # another monitor serial number
    edid = with_checksums(edid)
    in2["EDID"]["value"] = edid.hex().upper()

    with vdev.q3_tcp() as other:
        other.quiet()
        log = upload(vdev, doc, during=lambda: other.ask("ROUTE 1,1,%d" % (new_in,)))
    assert "ERR 006" in log.pop("during"), "a route during the import must be refused as busy"
    assert log["success"] == 1, log

    assert vdev.q3("PRST-VID? 3,2").endswith("PRST-VID 3,%d>2" % new_in)
    assert vdev.q3("NET-IP?").endswith("NET-IP " + eth["ip"])
    assert [int(b, 16) for b in vdev.ctl("subfun", "out", "3", str(VOLUME))[0].split()] == [new_level]
    assert vdev.q3("GEDID-CS? 0,2").endswith("GEDID-CS 0,2,0x%02X,0x%02X" % (edid[127], edid[255]))
    # The other ports and settings, the busy route among them, are as they were.
    after = download(vdev)
    for d in (before, after):
        d["data"]["switch"]["presets"] = [p for p in d["data"]["switch"]["presets"] if p["id"] != 3]
        del d["data"]["communication"]["Ethernet"][0]["ip"]
        del port(d, "out", 3)[volume]
        del port(d, "in", 2)["EDID"]
    assert after == before


SHELLY = ["$(touch /tmp/pwned)", "`touch /tmp/pwned`", "a;touch /tmp/pwned|x&y", "../../etc/passwd",
          "x\r\n#ROUTE 1,1,2\r\n", "\u00e9\u4e2d\\u0000"]


def test_files_with_errors_change_nothing_and_the_device_stays_up(vdev):
    """A matrix error ends the import; so does a quote inside a name, which the
    import's structural check (it counts quotes) takes for a broken file."""
    before = download(vdev)
    bad_name = json.loads(json.dumps(before))
    bad_name["data"]["matrix"]["name"] = SHELLY[0]
    quoted = json.loads(json.dumps(before))
    quoted["manufacturer"] = "a'b\"c;touch /tmp/pwned"
    pid = vdev.core_pid()
    for doc, key in ((bad_name, "/data.matrix.name"), (quoted, "/")):
        lk = link(vdev)
        try:
            start_load(lk, "CONFIGURATION.JSON", json.dumps(doc).encode())
            assert outcome(lk)[-1] == "~01@LOAD ERR 016"
        finally:
            lk.close()
        log = json.loads(vdev.sh("cat " + RESULT))
        assert log["success"] == 0 and [e["key"] for e in log["details"]["errors"]] == [key], log
    assert vdev.core_pid() == pid
    assert download(vdev) == before
    assert vdev.exec("ls", "/tmp/pwned", check=False).returncode != 0


def test_a_refused_import_is_confirmed_as_refused_on_the_uploading_port(vdev):
    """The handshake after the job repeats its outcome, here over RS-232."""
    before = download(vdev)
    doc = json.loads(json.dumps(before))
    doc["data"]["matrix"]["name"] = SHELLY[0]
    data = json.dumps(doc).encode()
    lk = Link(fd=vdev.q3_rs232().fd)
    try:
        start_load(lk, "CONFIGURATION.JSON", data)
        assert outcome(lk)[-1] == "~01@LOAD ERR 016"
        assert deferred_reply(lk) == ("~01@ OK", "~01@LOAD CONFIGURATION.JSON,%d ERR 016" % len(data))
    finally:
        lk.close()
    assert download(vdev) == before


def test_a_hostile_file_applies_nothing_and_the_device_comes_back(vdev):
    """Shell and quote characters in every name, arrays far longer than the box:
    warnings, nothing applied, nothing run."""
    before = download(vdev)
    doc = json.loads(json.dumps(before))
    doc["manufacturer"] = SHELLY[2]
    d = doc["data"]
    d["card"].append({"slot": SHELLY[0], "type": 1})
    d["card"] += [{"slot": 99, "type": 1}] * 500
    d["port"]["in"] += [{"index": 9999, "dir": "in", "type": "v", "typeid": 1}] * 2000
    d["port"]["out"].append({"index": SHELLY[1]})
    d["switch"]["routing"] += [{"type": "v", "out": 100000 + i, "in": SHELLY[i % len(SHELLY)]}
                               for i in range(3000)]
    d["switch"]["presets"] += [{"id": SHELLY[i % len(SHELLY)], "value": []} for i in range(1000)]
    d["switch"]["presets"].append({"id": 61, "value": [{"type": "v", "out": 1, "in": 1}] * 5000})
    d["communication"]["Ethernet"].append({"ifname": SHELLY[2], "ip": SHELLY[0], "mac": SHELLY[1]})
    d["communication"]["serial"].append({"ifname": SHELLY[4], "speed": SHELLY[0]})
    d[SHELLY[3]] = {SHELLY[0]: [SHELLY[1]] * 1000}
    log = upload(vdev, doc)
    assert log["success"] == 2, {k: v for k, v in log.items() if k != "details"}
    assert not log["details"].get("errors")
    keys = {w["key"] for w in log["details"]["warnings"]}
    assert {"/data.switch.routing", "/data.communication.Ethernet.1.ifname"} <= keys, keys
    assert download(vdev) == before
    assert vdev.q3("NAME?").endswith("NAME " + before["data"]["matrix"]["name"])
    assert vdev.exec("sh", "-c", "ls /tmp/pwned /etc/passwd.json 2>&1", check=False).returncode != 0
