"""What an installer does from the control page, in headless Chromium on one
device: cards and health, refusals told in words, a lost connection and its
recovery, firmware upgrades with their progress and true outcome, EDIDs,
audio and picture, network settings and the web login. Each test checks the
device itself: the simulator's cards and chip, Q3 replies, the login file."""
import base64
import os
import re
import shutil
import tempfile
import time

import pytest

from conftest import LIMIT, wait_for
from q3packet import Link
from test_edid import gedid, with_checksums
from test_upgrade import JOB_LIMIT, card, image
from test_webpage import LOGIN, base, fetch, web  # noqa: F401 (web: the module's fixture)

BOX = 16


@pytest.fixture(scope="module")
def browser(web):
    if not (shutil.which("chromium") and shutil.which("chromedriver")):
        pytest.skip("chromium and chromedriver are not installed (scripts/setup installs them)")
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        pytest.skip("python3-selenium is not installed (scripts/setup installs it)")
    profile = tempfile.mkdtemp(prefix="mox-chromium-")
    opts = webdriver.ChromeOptions()
    opts.binary_location = shutil.which("chromium")
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-dev-shm-usage", "--window-size=1280,900", "--user-data-dir=" + profile):
        opts.add_argument(arg)
    driver = webdriver.Chrome(options=opts, service=Service(shutil.which("chromedriver")))
    driver.set_page_load_timeout(30)
    driver.execute_cdp_cmd("Network.enable", {})
    login_as(driver, LOGIN)
    yield driver
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)


def login_as(driver, login):
    header = "Basic " + base64.b64encode(login.encode()).decode()
    driver.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": {"Authorization": header}})


def by_id(driver, name):
    return driver.find_element("id", name)


def text_of(driver, name):
    try:
        return by_id(driver, name).text
    except Exception:  # redrawn under us
        return ""


def open_page(web, driver):
    driver.get(base(web) + "/")
    wait_for(lambda: driver.find_elements("css selector", "#matrix button.xp"), 30, "the matrix")
    wait_for(lambda: driver.find_elements("css selector", "#cards tbody tr"), 30, "the cards")


def choose(driver, select_id, value):
    from selenium.webdriver.support.ui import Select
    Select(by_id(driver, select_id)).select_by_value(value)


def test_first_paint_cards_and_health(web, browser):
    browser.get(base(web) + "/")
    wait_for(lambda: browser.find_elements("css selector", "#matrix button.xp"), 30, "the matrix")
    # The headers carry presence from the first paint on, the test port by its name.
    heads = browser.find_elements("css selector", "#matrix thead th[id], #matrix tbody th[id]")
    assert len(heads) == 2 * (BOX + 1)
    assert all(h.find_elements("css selector", ".sig") for h in heads[:BOX])
    assert by_id(browser, "in-%d" % (BOX + 1)).text.startswith("Test")
    assert by_id(browser, "out-%d" % (BOX + 1)).text.startswith("Test")
    assert by_id(browser, "in-%d" % BOX).text.startswith("In %d" % BOX)

    wait_for(lambda: len(browser.find_elements("css selector", "#cards tbody tr")) == 17, 30, "the card table")
    wait_for(lambda: "°C" in text_of(browser, "slot-5"), 30, "the temperatures")

    def row(slot):
        return [c.text for c in by_id(browser, "slot-%d" % slot).find_elements("css selector", "td")]
    # slot, card, type, version, ports, online, temperature: as the device and the chassis say.
    assert row(1) == ["1", "input", "41", "01.00.0003", "1–2", "yes", "36.5 °C"]
    assert row(5) == ["5", "output", "42", "01.00.0003", "1–2", "yes", "38.0 °C"]
    assert row(16)[4] == "15–16"
    assert row(200)[:2] == ["Test", "test board"] and row(200)[6] == "35.0 °C"
    assert web.q3("MODULE-INFO? 5").startswith("~01@MODULE-INFO 5,1,1,2,42,01.00.0003")


def test_refusals_in_words_and_a_lost_connection(web, browser):
    open_page(web, browser)
    # A preset beyond the device's: the core's ERR 003, in words, beside the preset form.
    by_id(browser, "preset-n").clear()
    by_id(browser, "preset-n").send_keys("999")
    by_id(browser, "preset-recall").click()
    wait_for(lambda: "ERR 003" in text_of(browser, "preset-msg"), 30, "the refusal")
    assert "value out of range or not allowed" in text_of(browser, "preset-msg")
    assert "error" in by_id(browser, "preset-msg").get_attribute("class")

    pid = web.core_pid()
    web.exec("kill", "-STOP", str(pid))
    try:
        wait_for(lambda: "connection to the device is lost" in text_of(browser, "status"), 30, "the lost connection")
    finally:
        web.exec("kill", "-CONT", str(pid))
    wait_for(lambda: text_of(browser, "status").startswith(("Connected again", "Connected, updated")), 30,
             "the page to recover")
    # And it switches again.
    browser.find_element("css selector", '#matrix button.xp[data-out="6"][data-in="2"]').click()
    wait_for(lambda: web.ctl("routes")[5].split() == ["6", "2"], 30, "the route after the recovery")


def upgrade_from_page(browser, path):
    by_id(browser, "fw-file").send_keys(str(path))
    by_id(browser, "fw-send").click()


def fw_result(browser):
    return by_id(browser, "fw-status").get_attribute("data-result")


def xp_enabled(browser, out, inp):
    try:
        return browser.find_element("css selector", '#matrix button.xp[data-out="%d"][data-in="%d"]'
                                    % (out, inp)).is_enabled()
    except Exception:  # redrawn under us
        return None


def test_busy_device_disables_the_controls_and_says_why(web, browser):
    open_page(web, browser)
    # Another control system announces an upload and sends nothing: the device
    # answers every other port busy until the transfer times out.
    with web.q3_tcp() as other:
        other.quiet()
        assert other.ask("LOAD X[IN2_41_1.0.1]_12.QMPT,5000").endswith(" READY")
        wait_for(lambda: by_id(browser, "busy").is_displayed(), 10, "the busy notice")
        assert "the device is busy: an upgrade or transfer is running" in by_id(browser, "busy").text
        assert xp_enabled(browser, 1, 4) is False
        assert not by_id(browser, "preset-recall").is_enabled() and not by_id(browser, "fw-send").is_enabled()
    wait_for(lambda: xp_enabled(browser, 1, 4), 60, "the controls back once the device is free")
    assert not by_id(browser, "busy").is_displayed()


def test_failed_upgrade_shows_failed_and_busy_disables_the_matrix(web, browser, tmp_path):
    open_page(web, browser)
    slot = 12  # inputs 15 and 16, which no other test here uses
    path = tmp_path / ("C[IN2_41_1.5.1]_%d.qmpt" % slot)
    path.write_bytes(image(41, 1, 5, 1, size=6000, seed=7))
    # The card goes silent after two packets: the job waits for it, then fails.
    web.ctl("fault", str(slot), "mute-after", "2")
    try:
        upgrade_from_page(browser, path)
        wait_for(lambda: by_id(browser, "busy").is_displayed(), 60, "the busy notice")
        assert "upgrade" in by_id(browser, "busy").text
        xp = browser.find_element("css selector", '#matrix button.xp[data-out="1"][data-in="4"]')
        assert not xp.is_enabled() and not by_id(browser, "preset-recall").is_enabled()
        wait_for(lambda: fw_result(browser), JOB_LIMIT, "the upgrade's outcome")
    finally:
        web.ctl("fault", str(slot), "none")
    assert fw_result(browser) == "failed", text_of(browser, "fw-status")
    assert "Upgrade failed" in text_of(browser, "fw-status")
    assert "Slot 12 (1 of 1): FAIL" in text_of(browser, "fw-cards")
    assert not card(web, slot)["app"]
    wait_for(lambda: not by_id(browser, "busy").is_displayed(), 30, "the matrix enabled again")
    assert browser.find_element("css selector", '#matrix button.xp[data-out="1"][data-in="4"]').is_enabled()


def test_upgrade_with_progress_and_its_outcome(web, browser, tmp_path):
    open_page(web, browser)
    path = tmp_path / "card[IN2_41_1.3.9]_1.qmpt"
    path.write_bytes(image(41, 1, 3, 9, size=3000))
    upgrade_from_page(browser, path)
    wait_for(lambda: fw_result(browser), JOB_LIMIT, "the upgrade's outcome")
    assert fw_result(browser) == "ok", text_of(browser, "fw-status")
    assert "CARD[IN2_41_1.3.9]_1.QMPT,3000 installed" in text_of(browser, "fw-status")
    assert text_of(browser, "fw-cards") == "Slot 1 (1 of 1): OK"
    assert by_id(browser, "fw-progress").get_attribute("value") == "100"
    assert web.q3("MODULE-VER? 1") == "~01@MODULE-VER 1,01.03.0009"
    assert "1.3.9" in card(web, 1)["line"]
    # Nothing of the upload is left in the upload folder.
    assert web.sh("ls -a /tmp/www").split() == [".", ".."]


def checksums(web, io, n):
    return web.q3("GEDID-CS? %d,%d" % (io, n)).split(",")[2:]


def named_edid(base_edid, name):
    """base_edid with its monitor name changed (the 0xFC descriptor)."""
    e = bytearray(base_edid)
    for d in (54, 72, 90, 108):
        if e[d:d + 3] == b"\0\0\0" and e[d + 3] == 0xFC:
            e[d + 5:d + 18] = (name.encode() + b"\n").ljust(13, b" ")
    return with_checksums(e)


def test_edid_copy_and_load(web, browser, tmp_path):
    open_page(web, browser)
    choose(browser, "edid-in", "3")
    wait_for(lambda: "checksums" in text_of(browser, "edid-info"), 30, "the EDID of input 3")
    cs = checksums(web, 0, 3)
    assert "checksums %s %s" % tuple(cs) in text_of(browser, "edid-info")

    # Copy the display EDID of output 2 to inputs 3 and 4.
    choose(browser, "edid-src", "2")
    by_id(browser, "edid-to-3").click()
    by_id(browser, "edid-to-4").click()
    by_id(browser, "edid-copy").click()
    wait_for(lambda: "Copied" in text_of(browser, "edid-msg"), 60, "the copy")
    for n in (3, 4):
        assert checksums(web, 0, n) == checksums(web, 1, 2)
    assert checksums(web, 0, 5) != checksums(web, 1, 2)
    wait_for(lambda: "copied from the display of Out 2" in text_of(browser, "edid-info"), 30,
             "the source of input 3")
    disp = by_id(browser, "in-3").get_attribute("data-edid")
    assert disp and disp == by_id(browser, "in-4").get_attribute("data-edid")

    # Load a file into input 5 only.
    lk = Link(sock=web.tcp(timeout=LIMIT))
    try:
        edid = named_edid(gedid(lk, 0, 5), "WEB LOADED")
    finally:
        lk.close()
    path = tmp_path / "room.bin"
    path.write_bytes(edid)
    for n in (3, 4):
        by_id(browser, "edid-to-%d" % n).click()  # off again
    by_id(browser, "edid-to-5").click()
    by_id(browser, "edid-file").send_keys(str(path))
    by_id(browser, "edid-load").click()
    wait_for(lambda: "Loaded room.bin" in text_of(browser, "edid-msg"), 60, "the load")
    assert checksums(web, 0, 5) == ["0x%02X" % edid[127], "0x%02X" % edid[255]]
    wait_for(lambda: by_id(browser, "in-5").get_attribute("data-edid") == "WEB LOADED", 30,
             "the loaded EDID on the matrix")
    assert checksums(web, 0, 6) != checksums(web, 0, 5)

    # A broken file is refused in words, and nothing changes.
    bad = bytearray(edid)
    bad[0] = 0x12
    path.write_bytes(bytes(bad))
    by_id(browser, "edid-file").send_keys(str(path))
    by_id(browser, "edid-load").click()
    wait_for(lambda: "Not loaded" in text_of(browser, "edid-msg"), 60, "the refusal")
    assert "ERR 003" in text_of(browser, "edid-msg")
    assert checksums(web, 0, 5) == ["0x%02X" % edid[127], "0x%02X" % edid[255]]


def subfun(web, side, port, sid):
    return web.ctl("subfun", side, str(port), str(sid))[0].strip().lower()


def test_audio_and_picture_sliders(web, browser):
    from selenium.webdriver.common.keys import Keys
    open_page(web, browser)
    choose(browser, "av-port", "1,1")
    volume = wait_for(lambda: by_id(browser, "av-volume").is_enabled() and by_id(browser, "av-volume"), 30,
                      "the volume as the card has it")
    assert volume.get_attribute("value") == "50"
    volume.send_keys(Keys.ARROW_RIGHT, Keys.ARROW_RIGHT, Keys.ARROW_RIGHT)
    wait_for(lambda: subfun(web, "out", 1, 81) == "35", 30, "volume 53 on the card")
    wait_for(lambda: "Volume set to 53" in text_of(browser, "av-msg"), 30, "the confirmation")
    by_id(browser, "av-mute").click()
    wait_for(lambda: subfun(web, "out", 1, 91) == "00", 30, "the card muted (0: sound off)")
    assert web.q3("MUTE? 1") == "~01@MUTE 1,1"

    # A card that does not answer: the slider goes back and the page says why.
    web.ctl("fault", "5", "silent")
    try:
        volume.send_keys(Keys.ARROW_RIGHT)
        wait_for(lambda: "not changed" in text_of(browser, "av-msg"), 60, "the refusal")
        assert "ERR 034" in text_of(browser, "av-msg")
        wait_for(lambda: volume.get_attribute("value") == "53", 10, "the slider back at the card's value")
    finally:
        web.ctl("fault", "5", "none")
    assert subfun(web, "out", 1, 81) == "35"

    # Picture of an input.
    choose(browser, "av-port", "0,2")
    bright = wait_for(lambda: by_id(browser, "av-brightness").is_enabled() and by_id(browser, "av-brightness"),
                      30, "the brightness as the card has it")
    assert not browser.find_elements("id", "av-volume")
    bright.send_keys(Keys.ARROW_LEFT)
    wait_for(lambda: subfun(web, "in", 2, 20) == "1f", 30, "brightness 31 on the card")


def test_network_settings_with_confirmation(web, browser):
    open_page(web, browser)
    wait_for(lambda: by_id(browser, "net-ip").get_attribute("value"), 30, "the network form")
    ip = by_id(browser, "net-ip").get_attribute("value")
    mask = by_id(browser, "net-mask").get_attribute("value")
    gate = by_id(browser, "net-gate").get_attribute("value")
    octs = [int(x) for x in ip.split(".")]
    new = ".".join(str(x) for x in octs[:3] + [octs[3] % 200 + 20])
    field = by_id(browser, "net-ip")
    field.clear()
    field.send_keys(new)
    by_id(browser, "net-apply").click()
    # Nothing changes before the confirmation; Cancel keeps it so.
    assert by_id(browser, "net-confirm").is_displayed() and new in text_of(browser, "net-confirm-text")
    by_id(browser, "net-no").click()
    assert web.q3("NET-IP?").endswith(" " + ".".join("%03d" % x for x in octs))
    by_id(browser, "net-apply").click()
    by_id(browser, "net-yes").click()
    try:
        wait_for(lambda: by_id(browser, "net-link").is_displayed(), 30, "the link to the new address")
        assert by_id(browser, "net-link").get_attribute("href").startswith("http://%s" % new)
        want = ".".join("%03d" % int(x) for x in new.split("."))
        wait_for(lambda: web.q3("NET-IP?").endswith(" " + want), 30, "the new address on the device")
        assert want in web.sh("ip -4 addr show eth0 | grep inet || true").replace(new, want)
    finally:
        web.q3("NET-CONFIG 0,%s,%s,%s" % (ip, mask, gate))


def test_web_login_change(web, browser):
    """The login changes, and is put back for the tests after it."""
    open_page(web, browser)
    new_pass = "N3w:pass"
    by_id(browser, "login-user").clear()
    by_id(browser, "login-user").send_keys("tech")
    by_id(browser, "login-pass").send_keys(new_pass)
    by_id(browser, "login-again").send_keys(new_pass + "x")
    by_id(browser, "login-set").click()
    wait_for(lambda: "differ" in text_of(browser, "login-msg"), 10, "the mismatch")
    by_id(browser, "login-again").clear()
    by_id(browser, "login-again").send_keys(new_pass)
    by_id(browser, "login-set").click()
    wait_for(lambda: "Not changed" in text_of(browser, "login-msg"), 10, "the refusal of ':'")
    assert "admin:" in web.sh("cat /usr/thttpd/bin/passwd")
    new_pass = "N3w.pass"
    for name in ("login-pass", "login-again"):
        by_id(browser, name).clear()
        by_id(browser, name).send_keys(new_pass)
    by_id(browser, "login-set").click()
    try:
        wait_for(lambda: "login is changed" in text_of(browser, "login-msg"), 30, "the change")
        assert re.match(r"^tech:[./0-9A-Za-z]{13}\n$", web.sh("cat /usr/thttpd/bin/passwd"))
        # Effective at the next request: the old login is refused, the new one served.
        assert fetch(web, "mox_web.cgi?a=routes", login=LOGIN)[0] == 401
        assert fetch(web, "mox_web.cgi?a=routes", login="tech:" + new_pass)[0] == 200
        # The password is nowhere in the clear: not in the logs, not in /tmp.
        sent = base64.urlsafe_b64encode(new_pass.encode()).decode().rstrip("=")
        found = web.sh("grep -r -D skip -l -e '%s' -e '%s' /nandflash/log /tmp /var/log 2>/dev/null; true"
                       % (new_pass, sent))
        assert found.strip() == "", found
    finally:
        web.exec("/usr/thttpd/bin/vchtpasswd", "admin", "admin")
    assert fetch(web, "mox_web.cgi?a=routes", login=LOGIN)[0] == 200


def b64(text):
    return base64.urlsafe_b64encode(text.encode()).decode().rstrip("=")


# The new actions with what no page sends: each refused before anything is
# stored, run or sent.
HOSTILE = [
    "a=firmware&size=10&name=" + b64("../../nandflash/x.QMPT"),
    "a=firmware&size=10&name=" + b64("A,1|RESET.QMPT"),
    "a=firmware&size=10&name=" + b64("A\r#VID 1>2.QMPT"),
    "a=firmware&size=10&name=" + b64("X[IN2_41_1.0.1]_1.BIN"),
    "a=firmware&size=10&name=X[IN2_41_1.0.1]_1.QMPT",  # not base64url
    "a=firmware&size=1&name=" + b64("X[IN2_41_1.0.1]_1.QMPT"),
    "a=firmware&size=10", "a=job&x=1",
    "a=cpedid&out=2&mthree=0&mtwo=0&mone=0&mzero=65536",
    "a=cpedid&out=2&mthree=0&mtwo=0&mone=0&mzero=-1",
    "a=cpedid&out=2&mthree=0&mtwo=0&mone=0&mzero=0x10",
    "a=ldedid&mthree=0&mtwo=0&mone=0&mzero=1&size=300",
    "a=setvolume&out=1&v=1;reboot", "a=setmute&out=1&v=2", "a=setbrightness&side=2&port=1&v=3",
    "a=netset&ia=10&ib=0&ic=0&id=256&ma=255&mb=255&mc=255&md=0&ga=10&gb=0&gc=0&gd=1",
    "a=netset&ia=10&ib=0&ic=0&id=5", "a=dhcp&v=2",
    "a=login&u=" + b64("admin:x") + "&p=" + b64("secret1"),
    "a=login&u=" + b64("admin") + "&p=" + b64("se:cret"),
    "a=login&u=" + b64("admin") + "&p=" + b64("secret\nroot"),
    "a=login&u=" + b64("admin") + "&p=" + b64("longer than eight"),
    "a=login&u=" + b64("admin") + "&p=$(reboot)",
    "a=login&u=" + b64("admin"),
]


def test_hostile_actions_are_refused_and_reach_nothing(web):
    passwd = web.sh("cat /usr/thttpd/bin/passwd")
    with web.q3_tcp() as watcher:
        watcher.quiet()
        for query in HOSTILE:
            status, body = fetch(web, "mox_web.cgi?" + query, method="POST")
            assert status == 400, (query, status, body)
        watcher._pump(time.time() + 1.5)
        assert [l for l in watcher.lines if l.startswith("~01@")] == []
    assert web.sh("cat /usr/thttpd/bin/passwd") == passwd
    assert web.sh("ls -a /tmp/www 2>/dev/null; true").split() in ([], [".", ".."])
