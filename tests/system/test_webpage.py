"""The web control page and the program behind it (mox_web.cgi), through the
device's forwarded web port: a real headless Chromium drives the page, plain
HTTP requests probe the program with hostile parameters."""
import base64
import json
import shutil
import time
import urllib.error
import urllib.request

import pytest

from conftest import wait_for
from testkit import chip as sim_routes

LOGIN = "admin:admin"  # the image's factory login


def base(vdev):
    return "http://%s" % vdev.endpoints["http"]


def fetch(vdev, path, login=LOGIN, method="GET", body=None, content_type=None):
    """(status, body) of one request to the device's web server."""
    req = urllib.request.Request(base(vdev) + "/" + path, method=method,
                                 data=(body if body is not None else b"") if method == "POST" else None)
    if content_type:
        req.add_header("Content-Type", content_type)
    if login:
        req.add_header("Authorization", "Basic " + base64.b64encode(login.encode()).decode())
    try:
        with urllib.request.urlopen(req, timeout=15) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def route_notice(line, out, inp):
    return line.startswith("~01@") and ("VID %d>%d" % (inp, out) in line
                                        or "ROUTE 1,%d,%d" % (out, inp) in line)


@pytest.fixture(scope="module")
def web(vdev):
    def up():
        try:
            return fetch(vdev, "index.html")[0] == 200
        except OSError:  # the forwarder's port answers before the server
            return False
    wait_for(up, 60, "the web server")
    return vdev


def test_program_answers_and_asks_for_the_login(web):
    status, body = fetch(web, "mox_web.cgi?a=routes")
    assert status == 200, body
    answer = json.loads(body)
    assert answer["ok"] and answer["reply"].startswith("1,*,")
    for path in ("index.html", "mox_web.js", "mox_web.css", "mox_web.cgi?a=routes"):
        for login in (None, "admin:wrong", "nobody:admin"):
            status, body = fetch(web, path, login)
            assert status == 401, (path, login)
            assert b"matrix" not in body.lower() and b"1,*," not in body
    # A change is refused over GET (a link cannot switch a route).
    assert fetch(web, "mox_web.cgi?a=route&out=1&in=1")[0] == 405


HOSTILE = [
    "a=route&out=1&in=x", "a=route&out=-1&in=2", "a=route&out=1&in=99999999999999999999",
    "a=route&out=1000&in=1", "a=route&out=0&in=1", "a=route&out=1", "a=route&out=1&in=2&in=3",
    "a=route&out=1&in=2&x=1", "a=route&out=1;reboot&in=2", "a=route&out=1&in=2%0D%23VID%201>3",
    "a=route&out=1&in=$(reboot)", "a=route&out=1&in=`id`", "a=route&out=1&in=2|3",
    "a=route&out=%31&in=2", "a=route&out=+1&in=2", "a=route&out=1.0&in=2", "a=route&out=0x1&in=2",
    "a=store&n=", "a=store&n=1e3", "a=recall&n=1,2", "a=recall&n=*", "a=recall&n=0",
    "a=ROUTE?%201,*", "a=VID&out=1&in=2", "a=", "", "out=1&in=2", "a=route&&out=1&in=2",
    "a=routes&out=1", "a=route&out=1&in=2%23", "a=route&out=1&in=" + "9" * 300,
]


def test_hostile_parameters_are_refused_and_reach_nothing(web):
    with web.q3_tcp() as watcher:
        watcher.quiet()
        before = sim_routes(web)
        for query in HOSTILE:
            status, body = fetch(web, "mox_web.cgi?" + query, method="POST")
            assert status == 400, (query, status, body)
            assert json.loads(body)["ok"] is False
        time.sleep(1)
        watcher._pump(time.time() + 0.5)
        assert [l for l in watcher.lines if l.startswith("~01@")] == []
        assert sim_routes(web) == before


def test_a_core_error_is_told_as_such(web):
    # Within the program's limits but beyond this box: the core answers ERR.
    status, body = fetch(web, "mox_web.cgi?a=route&out=999&in=1", method="POST")
    assert status == 502
    assert "ERR" in json.loads(body)["error"]


def test_a_silent_core_gets_a_clear_error(web):
    pid = web.core_pid()
    web.exec("kill", "-STOP", str(pid))
    try:
        status, body = fetch(web, "mox_web.cgi?a=routes")
    finally:
        web.exec("kill", "-CONT", str(pid))
    assert status == 504
    assert json.loads(body) == {"ok": False, "error": "the core did not answer"}
    # The late reply is not taken for the next answer.
    status, body = fetch(web, "mox_web.cgi?a=presets")
    assert status == 200 and json.loads(body)["ok"]


def multipart(filename, content, name="file", boundary="mOxB0undary"):
    """(body, content type) of a form upload of one file."""
    head = 'Content-Disposition: form-data; name="%s"; filename="%s"\r\n' % (name, filename)
    body = ("--%s\r\n%sContent-Type: application/json\r\n\r\n" % (boundary, head)).encode()
    body += content + ("\r\n--%s--\r\n" % boundary).encode()
    return body, "multipart/form-data; boundary=" + boundary


RESULT = "/nandflash/thttpd/www/config_log.json"
CGI = "/nandflash/thttpd/www/mox_web.cgi"
DOC = b'{"filename":"matrix configuration","fileversion":"1.0.0"}'
# Uploads in the body, each refused before anything is stored or sent:
# (query, body, content type, status).
HOSTILE_BODIES = [
    ("a=upload", DOC, "application/x-www-form-urlencoded", 400),
    ("a=upload", DOC, "text/html", 400),
    ("a=upload", b"{}", "application/json", 400),  # too small to be a configuration
    ("a=upload", b"", "application/json", 400),
    ("a=upload&name=x.json", DOC, "application/json", 400),
    ("a=upload&n=1", DOC, "application/json", 400),
    ("a=upload%0D%23RESET", DOC, "application/json", 400),
    ("a=upload;reboot", DOC, "application/json", 400),
    ("a=upload", b" " * (8 * 1024 * 1024 + 1), "application/json", 413),
] + [("a=upload",) + multipart(name, DOC) + (400,) for name in (
    "../../nandflash/thttpd/www/configuration.json", "/tmp/www/CONFIGURATION.JSON",
    "..%2f..%2fetc%2fx.json", "$(touch /tmp/pwned).json", "`reboot`.json", "a;touch /tmp/pwned;.json",
    "x.json\r\n#ROUTE 1,1,2", ".CONFIGURATION.JSON", "configuration.txt", "c" * 300 + ".json")] + [
    ("a=upload",) + multipart("configuration.json", DOC, name="evil") + (400,),  # no part "file"
    ("a=upload", b"--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"c.json\"\r\n\r\n"
     + DOC, "multipart/form-data; boundary=B", 400),  # never closed
]
# Pieces and imports through the web server (no body): (query, status).
HOSTILE_PIECES = [
    ("a=piece&at=0&d=!!!!", 400), ("a=piece&at=0&d=", 400), ("a=piece&at=0", 400),
    ("a=piece&at=-1&d=AAAA", 400), ("a=piece&at=99999999999&d=AAAA", 400), ("a=piece&at=0x0&d=AAAA", 400),
    ("a=piece&at=0&d=AAAA&x=1", 400), ("a=piece&at=0&d=..%2F..%2Fetc", 400), ("a=piece&at=0&d=$(reboot)", 400),
    ("a=piece&at=0&d=A", 400), ("a=piece&at=0&d=" + "A" * 9000, 400),
    ("a=piece&at=7&d=AAAA", 409),  # not where the file ends
    ("a=import&size=abc", 400), ("a=import&size=9999999999", 400), ("a=import&size=1;reboot", 400),
    ("a=import&size=4", 400), ("a=import&size=77", 400),  # no file of that size was sent
]


def cgi_direct(web, query, body, ctype):
    """(status, answer) of the web program run inside the device as the server runs it."""
    env = ["REQUEST_METHOD=POST", "QUERY_STRING=" + query, "CONTENT_LENGTH=%d" % len(body),
           "CONTENT_TYPE=" + ctype]
    out = web.exec("env", *env, CGI, input=body.decode("latin-1"), check=False).stdout
    head, _, answer = out.replace("\r\n", "\n").partition("\n\n")
    return int(head.split()[1]), answer


def test_hostile_uploads_are_refused_and_store_nothing(web):
    before = web.sh("cat %s 2>/dev/null; ls -a /tmp/www 2>/dev/null" % RESULT)
    with web.q3_tcp() as watcher:
        watcher.quiet()
        # A change is refused over GET, before anything is looked at.
        assert fetch(web, "mox_web.cgi?a=upload")[0] == 405
        assert fetch(web, "mox_web.cgi?a=piece&at=0&d=AAAA")[0] == 405
        for query, body, ctype, want in HOSTILE_BODIES:
            status, answer = cgi_direct(web, query, body, ctype)
            assert status == want, (query, ctype, body[:200], status, answer)
            assert json.loads(answer)["ok"] is False
        for query, want in HOSTILE_PIECES:
            status, answer = fetch(web, "mox_web.cgi?" + query, method="POST")
            assert status == want, (query, status, answer)
            assert json.loads(answer)["ok"] is False
        time.sleep(1)
        watcher._pump(time.time() + 0.5)
        assert [l for l in watcher.lines if l.startswith("~01@")] == []
    # Pieces that were accepted are not left to a later import.
    web.sh("rm -f /tmp/www/.CONFIGURATION.JSON.part")
    assert web.sh("cat %s 2>/dev/null; ls -a /tmp/www 2>/dev/null" % RESULT) == before
    assert web.exec("sh", "-c", "ls /tmp/pwned /nandflash/thttpd/www/evil* 2>&1", check=False).returncode != 0


def test_a_file_in_the_body_goes_to_the_import(web):
    """The body form (raw and multipart): stored, imported (a file version the
    device does not take: an error, no restart) and not left behind."""
    status, text = fetch(web, "configuration.json")
    doc = json.loads(text.split(b"\r\n")[0])
    doc["fileversion"] = "1.0.1"
    data = json.dumps(doc).encode()
    for body, ctype in ((data, "application/json"), multipart("configuration (2).json", data)):
        status, answer = cgi_direct(web, "a=upload", body, ctype)
        assert status == 200, answer
        assert json.loads(answer)["reply"] == "CONFIGURATION.JSON,%d START" % len(data)
        wait_for(lambda: '"/fileversion"' in web.sh("cat %s 2>/dev/null; true" % RESULT), 30, "the import's result")
        web.sh("rm -f " + RESULT)
    assert web.sh("ls -a /tmp/www").split() == [".", ".."]


@pytest.fixture(scope="module")
def browser(web):
    if not (shutil.which("chromium") and shutil.which("chromedriver")):
        pytest.skip("chromium and chromedriver are not installed (scripts/setup installs them)")
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        pytest.skip("python3-selenium is not installed (scripts/setup installs it)")
    opts = webdriver.ChromeOptions()
    opts.binary_location = shutil.which("chromium")
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1280,900"):
        opts.add_argument(arg)
    driver = webdriver.Chrome(options=opts, service=Service(shutil.which("chromedriver")))
    driver.set_page_load_timeout(30)
    driver.execute_cdp_cmd("Network.enable", {})
    yield driver
    driver.quit()


def login_as(driver, login):
    header = "Basic " + base64.b64encode(login.encode()).decode()
    driver.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": {"Authorization": header}})


def crosspoint(driver, out, inp):
    from selenium.webdriver.common.by import By
    return driver.find_element(By.CSS_SELECTOR,
                               '#matrix button.xp[data-out="%d"][data-in="%d"]' % (out, inp))


def pressed(driver, out, inp):
    try:
        return crosspoint(driver, out, inp).get_attribute("aria-pressed") == "true"
    except Exception:  # not drawn yet, or redrawn under us
        return False


def test_wrong_login_sees_no_page(web, browser):
    login_as(browser, "admin:wrong")
    browser.get(base(web) + "/")
    # Headless Chromium shows an empty document for the refused login.
    assert not browser.find_elements("css selector", "#matrix")
    assert "Routing" not in browser.page_source


def test_page_shows_and_drives_the_routes(web, browser):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    with web.q3_tcp() as q3:
        q3.quiet()
        assert q3.ask("ROUTE 1,2,5").startswith("~01@ROUTE 1,2,5")
        login_as(browser, LOGIN)
        browser.get(base(web) + "/")
        wait_for(lambda: pressed(browser, 2, 5), 30, "the route set over Q3 on the page")
        # Every output by every input of the box (the switch board's own port included).
        ports = len(web.ctl("routes"))
        buttons = browser.find_elements(By.CSS_SELECTOR, "#matrix button.xp")
        assert len(buttons) == ports * ports
        assert "IP address" in browser.find_element(By.ID, "network").text
        assert browser.find_element(By.ID, "identity").text

        # A click switches the route in the chassis and tells the other control systems.
        q3.lines = []
        crosspoint(browser, 3, 7).click()
        wait_for(lambda: sim_routes(web).get(3) == 7, 30, "the route in the simulator")
        q3.take(lambda line: route_notice(line, 3, 7))
        wait_for(lambda: pressed(browser, 3, 7), 30, "the clicked route on the page")

        # The keyboard: arrows move between crosspoints, Enter switches.
        crosspoint(browser, 1, 1).send_keys(Keys.ARROW_DOWN, Keys.ARROW_DOWN, Keys.ARROW_RIGHT,
                                             Keys.ENTER)
        wait_for(lambda: sim_routes(web).get(3) == 2, 30, "the route chosen with the keyboard")

        # A route set elsewhere shows within a poll or two.
        q3.ask("ROUTE 1,4,9")
        wait_for(lambda: pressed(browser, 4, 9), 10, "the route set over Q3 on the page")

        # Presets: store the current routes, change one, recall.
        browser.find_element(By.ID, "preset-n").clear()
        browser.find_element(By.ID, "preset-n").send_keys("6")
        browser.find_element(By.ID, "preset-store").click()
        q3.take(lambda line: line.startswith("~01@PRST-STO 6"))
        assert q3.ask("PRST-VID? 6,4").startswith("~01@PRST-VID 6,9>4")
        q3.ask("ROUTE 1,4,11")
        wait_for(lambda: pressed(browser, 4, 11), 10, "the new route on the page")
        browser.find_element(By.ID, "preset-recall").click()
        wait_for(lambda: sim_routes(web).get(4) == 9, 30, "the recalled route in the simulator")
        wait_for(lambda: pressed(browser, 4, 9), 10, "the recalled route on the page")
        wait_for(lambda: "6" in browser.find_element(By.ID, "preset-list").text, 10,
                 "the stored preset in the list")

        # configuration.json is offered for download.
        link = browser.find_element(By.ID, "download")
        assert link.get_attribute("download") == "configuration.json"


def test_page_shows_signal_and_display_presence(web, browser):
    from selenium.webdriver.common.by import By

    def lit(head):
        try:
            dots = browser.find_elements(By.CSS_SELECTOR, "#%s .sig" % head)
            return None if not dots else "on" in dots[0].get_attribute("class").split()
        except Exception:  # redrawn under us
            return None
    login_as(browser, LOGIN)
    browser.get(base(web) + "/")
    wait_for(lambda: lit("in-5") is True and lit("out-2") is True, 30, "presence on the page")
    web.ctl("signal", "5", "off")
    web.ctl("display", "2", "disconnect")
    try:
        wait_for(lambda: lit("in-5") is False and lit("out-2") is False, 30, "the lost signal and display")
        assert wait_for(lambda: lit("in-4") is True and lit("out-3") is True, 10, "the other ports")
    finally:
        web.ctl("signal", "5", "on")
        web.ctl("display", "2", "connect")
    wait_for(lambda: lit("in-5") is True and lit("out-2") is True, 30, "the signal and display back")


def test_page_uploads_an_edited_configuration(web, browser, tmp_path):
    """Last in the module: the import ends in a restart of the device."""
    from selenium.webdriver.common.by import By
    status, text = fetch(web, "configuration.json")
    assert status == 200
    doc = json.loads(text.split(b"\r\n")[0])
    doc["data"]["matrix"]["name"] = "web-room"
    doc["data"]["switch"]["routing"][4]["in"] = 3
    path = tmp_path / "configuration (edited).json"
    path.write_text(json.dumps(doc, indent=1))
    old_board = web.booted()
    login_as(browser, LOGIN)
    browser.get(base(web) + "/")
    wait_for(lambda: browser.find_elements(By.CSS_SELECTOR, "#matrix button.xp"), 30, "the page")
    browser.find_element(By.ID, "upload-file").send_keys(str(path))
    browser.find_element(By.ID, "upload-send").click()

    def outcome():
        found = browser.find_elements(By.ID, "upload-outcome")
        return found[0].get_attribute("data-success") if found else None
    wait_for(outcome, 180, "the import's result on the page")
    assert outcome() == "1", browser.find_element(By.ID, "upload-result").text
    web.wait_booted(other_than=old_board)
    wait_for(lambda: "restarted" in browser.find_element(By.ID, "upload-status").text, 180,
             "the page to tell the restart")
    assert web.q3("NAME?").endswith("NAME WEB-ROOM")
    assert web.q3("ROUTE? 1,5").endswith("ROUTE 1,5,3")
    assert web.exec("ls", "/tmp/www/CONFIGURATION.JSON", check=False).returncode != 0
