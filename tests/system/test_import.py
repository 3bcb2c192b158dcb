"""Configuration import through the virtual device: the downloaded
configuration.json uploaded again with LOAD (packet mode) as CONFIGURATION.JSON;
what differs is applied, problems land in config_log.json, the device restarts
and the uploading port gets its answer after the restart."""
import json

from conftest import UP_LIMIT, wait_for
from test_upgrade import handshake, link, start_load, wait_core

LOCAL = "/nandflash/thttpd/www/configuration.json"
RESULT = "/nandflash/thttpd/www/config_log.json"


def download(dev):
    return json.loads(dev.sh("cat " + LOCAL).strip())


def upload(dev, doc):
    data = json.dumps(doc, separators=(",", ":")).encode()
    # The import ends in a reboot of the board; pids inside the new board may
    # repeat the old ones, so the board's own pid tells the restart.
    old_board = dev.booted()
    lk = link(dev)
    try:
        start_load(lk, "CONFIGURATION.JSON", data)
    finally:
        lk.close()
    dev.wait_booted(other_than=old_board)
    wait_core(dev, 0)
    lines = handshake(dev)
    assert "~01@LOAD CONFIGURATION.JSON,%d OK" % len(data) in lines, lines
    wait_for(lambda: dev.q3("EXT-CFGFILE?").endswith("EXT-CFGFILE 1"), UP_LIMIT, "the description file")
    return json.loads(dev.sh("cat " + RESULT))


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
