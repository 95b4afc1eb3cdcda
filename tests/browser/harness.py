"""Runs the real daemon and the development service in a private folder and drives the dashboard
page in headless chromium, as a user would.

Used by the browser tests and by scripts/screenshots. Needs Debian's chromium, chromium-driver and
python3-selenium; `missing_browser()` says what is absent so that callers can skip with the reason.
"""

import base64
import ctypes
import json
import os
import shutil
import re
import signal
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
FONT_HOSTS = ("https://fonts.googleapis.com/", "https://fonts.gstatic.com/")
CODE = "246810"


def missing_browser():
    """The reason the browser cannot run here, or None."""
    for path in (CHROMIUM, CHROMEDRIVER):
        if not os.access(path, os.X_OK):
            return f"{path} is not installed (Debian packages chromium, chromium-driver)"
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "python3-selenium is not installed"
    return None


def wait_for(pred, timeout=20.0, what="condition", state=None):
    """Polls pred() until it returns something true; fails after `timeout` seconds, saying what
    `state()` (when given) returns then."""
    end = time.monotonic() + timeout
    last = None
    while True:
        try:
            last = pred()
            if last:
                return last
        except Exception as e:  # an element may be replaced while we look at it
            last = e
        if time.monotonic() > end:
            more = ""
            if state is not None:
                try:
                    more = f"; state: {state()!r}"
                except Exception as e:
                    more = f"; state unknown: {e!r}"
            raise AssertionError(f"timed out waiting for {what} (last: {last!r}{more})")
        time.sleep(0.05)


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def _die_with_parent():
    """In a child before exec: the kernel kills it when this test process dies, even by SIGKILL
    (a ctest time-out), so nothing is left running."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


class Proc:
    """A program in its own process group with its output in a file; stopped by its own id."""

    def __init__(self, argv, log, env):
        self.argv = argv
        self.log = log
        with open(log, "ab") as out:
            self.p = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT,
                                      stdin=subprocess.DEVNULL, env=env, start_new_session=True,
                                      preexec_fn=_die_with_parent)

    def output(self):
        return read(self.log)

    def running(self):
        return self.p.poll() is None

    def stop(self, grace=10.0):
        if self.p.poll() is not None:
            return self.p.returncode
        try:
            os.killpg(self.p.pid, signal.SIGINT)
        except ProcessLookupError:
            pass
        try:
            return self.p.wait(grace)
        except subprocess.TimeoutExpired:
            try:
                os.killpg(self.p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            return self.p.wait()


class World:
    """One development service, one daemon and one browser, in a fresh temporary folder."""

    def __init__(self, bin_dir=None, keep=False):
        self.bin_dir = bin_dir or os.environ.get("WENDLO_BIN_DIR", "")
        if not self.bin_dir:
            raise RuntimeError("WENDLO_BIN_DIR is not set")
        self.keep = keep
        self.dir = tempfile.mkdtemp(prefix="wendlo-browser-")
        self.env = dict(os.environ)
        for var in ("HOME", "XDG_CONFIG_HOME", "APPDATA", "LOCALAPPDATA"):
            path = os.path.join(self.dir, var.lower())
            os.makedirs(path)
            self.env[var] = path
        self.env.pop("DISPLAY", None)
        self.config = os.path.join(self.dir, "config.json")
        self.site = os.path.join(self.dir, "site")
        os.makedirs(self.site)
        with open(os.path.join(self.site, "index.html"), "w") as f:
            f.write("<!doctype html><title>home</title><p>hello</p>\n")
        self.downloads = os.path.join(self.dir, "dl")
        os.makedirs(self.downloads)
        self.outbox = os.path.join(self.dir, "outbox.txt")
        self.service = None
        self.daemon = None
        self.driver = None
        # The dashboard's port: the one the first daemon bound (it is started on port 0, so that
        # tests running side by side never race for a port), kept for the daemons after it.
        self.port = None
        self.page = None
        self.pages = []  # every address the dashboard had, the current one last
        self.seen_logs = []
        self.sent = []
        # Stopped from outside (ctest, Ctrl+C in a terminal that sends SIGTERM or SIGHUP): stop
        # what was started, then end.
        for sig in (signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, self._on_signal)

    def _on_signal(self, signum, frame):
        self.close()
        os._exit(128 + signum)

    # ---- programs -------------------------------------------------------------------------------

    def program(self, name):
        return os.path.join(self.bin_dir, name)

    def start_service(self):
        addr = os.path.join(self.dir, "service.addr")
        self.service = Proc([self.program("wendlo-devservice"), "--listen", "127.0.0.1:0",
                             "--outbox", self.outbox, "--poll-hold", "1000", "--code", CODE,
                             "--downloads", self.downloads, "--addr-file", addr],
                            os.path.join(self.dir, "service.log"), self.env)
        # Programs take seconds to start when the machine is busy.
        self.service_url = wait_for(lambda: read(addr).strip(), 60, "the service address")
        return self.service_url

    def start_daemon(self, program="wendlod"):
        log = os.path.join(self.dir, "daemon.log")
        start = len(read(log))
        self.daemon = Proc([self.program(program), "-config", self.config, "-server",
                            self.service_url, "-no-tray", "-dashboard-port", str(self.port or 0)],
                           log, self.env)

        def bound():
            found = re.findall(r"dashboard: listening on http://127\.0\.0\.1:(\d+)"
                               r"(?: — the page is at (http://\S+)/)?", read(log)[start:])
            return found[-1] if found else not self.daemon.running()
        found = wait_for(bound, 60, "the dashboard's port in the daemon's log")
        if not self.daemon.running():
            raise AssertionError("the daemon ended:\n" + self.daemon.output())
        self.port = int(found[0])
        # Browsers reach the dashboard at the address it made for this run.
        self.page = found[1] or None
        if self.page:
            self.pages.append(self.page)
        wait_for(lambda: self.api("/local/status")[0] == 200 or not self.daemon.running(),
                 what="the dashboard")
        if not self.daemon.running():
            raise AssertionError("the daemon ended:\n" + self.daemon.output())

    def stop_daemon(self):
        code = self.daemon.stop()
        # The port must be free again before a new daemon can take it.
        wait_for(lambda: self.api("/local/status")[0] == 0, what="the dashboard to close")
        return code

    @property
    def base(self):
        """The dashboard's origin as the browser sees it (its address for this run)."""
        return self.page or self.api_base

    @property
    def api_base(self):
        """Where tools reach the dashboard."""
        return f"http://127.0.0.1:{self.port}"

    def api(self, path, body=None, method=None):
        """(status, parsed reply) of one dashboard call made like a command-line tool; (0, None)
        when nothing answers."""
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.api_base + path, data=data,
                                     method=method or ("POST" if data is not None else "GET"))
        if data is not None:
            req.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                status, raw = r.status, r.read()
        except urllib.error.HTTPError as e:
            status, raw = e.code, e.read()
        except OSError:
            return 0, None
        try:
            return status, json.loads(raw)
        except ValueError:
            return status, raw

    def status(self):
        return self.api("/local/status")[1]

    def outbox_code(self, email):
        """The sign-in code the service sent to `email`, from its outbox."""
        def find():
            for line in reversed(read(self.outbox).splitlines()):
                if line.startswith(f"code for {email}: "):
                    return line.rsplit(" ", 1)[1]
            return None
        return wait_for(find, what=f"a code for {email} in the outbox")

    def pair_by_api(self, email="api@example.com", slug="apisite", root=None, php=False):
        st, r = self.api("/local/pair/start", {"email": email})
        assert st == 200, (st, r)
        st, r = self.api("/local/pair/finish", {
            "email": email, "code": self.outbox_code(email), "slug": slug,
            "root_path": root or self.site, "cache_mode": "live", "php_enabled": php})
        assert st == 200, (st, r)
        wait_for(lambda: self.status().get("paired"), what="the daemon to report paired")
        if php:
            # PHP starts when the first request needs it: ready means it will.
            wait_for(lambda: self.status().get("php_running") or self.status().get("php_note") ==
                     "ready — starts when a script is requested", 60, "the PHP upstream")

    def wait_online(self):
        """Until the daemon's link to the service is up: before it, the service tells visitors
        that the device is offline."""
        wait_for(lambda: self.status().get("online"), 60, "the link to the service")

    def write_manifest(self, version, min_supported="", files=None):
        with open(os.path.join(self.downloads, "latest.json.tmp"), "w") as f:
            json.dump({"version": version, "notes_url": "https://example.com/notes/" + version,
                       "min_supported": min_supported, "files": files or {}}, f)
        os.replace(os.path.join(self.downloads, "latest.json.tmp"),
                   os.path.join(self.downloads, "latest.json"))

    # ---- browser --------------------------------------------------------------------------------

    def open_browser(self, width=1280, height=900, load=True):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        opts = webdriver.ChromeOptions()
        opts.binary_location = CHROMIUM
        for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
                  "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                  f"--window-size={width},{height}",
                  "--user-data-dir=" + os.path.join(self.dir, "chromium")):
            opts.add_argument(a)
        opts.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
        svc = Service(CHROMEDRIVER, log_path=os.path.join(self.dir, "chromedriver.log"),
                      env=self.env, popen_kw={"preexec_fn": _die_with_parent})
        self.driver = webdriver.Chrome(service=svc, options=opts)
        self.driver.set_script_timeout(30)
        if load:
            self.load()
        return self.driver

    def load(self):
        self.driver.get(self.base + "/")
        wait_for(lambda: self.js("return !$('wizard').hidden || !$('shell').hidden"),
                 what="the page to draw its first report")

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def el(self, id_):
        from selenium.webdriver.common.by import By
        return self.driver.find_element(By.ID, id_)

    def text(self, id_):
        return self.js("return document.getElementById(arguments[0]).textContent", id_)

    def visible(self, id_):
        return self.el(id_).is_displayed()

    def nav(self, page):
        from selenium.webdriver.common.by import By
        self.driver.find_element(By.CSS_SELECTOR, f'nav button[data-page="{page}"]').click()

    def set_width(self, width, height=900):
        self.driver.set_window_size(width, height)
        wait_for(lambda: self.js("return window.innerWidth") <= width, what="the resize")

    def requests(self):
        """Every request the page has made so far, in order: (method, url, body or None)."""
        for entry in self.driver.get_log("performance"):
            m = json.loads(entry["message"])["message"]
            if m.get("method") != "Network.requestWillBeSent":
                continue
            r = m["params"]["request"]
            self.sent.append((r["method"], r["url"], r.get("postData")))
        return self.sent

    def mark(self):
        return len(self.requests())

    def since(self, mark, method=None, path=None):
        """Requests made after `mark`, optionally only those with this method and path."""
        out = []
        for m, url, body in self.requests()[mark:]:
            if (method is None or m == method) and (path is None or url == self.base + path):
                out.append((m, url, body))
        return out

    def wait_polls(self, n, mark=None):
        """Waits until the page has sent `n` status polls after `mark` (default: now)."""
        mark = self.mark() if mark is None else mark
        wait_for(lambda: len(self.since(mark, "GET", "/local/status")) >= n, timeout=10 + 4 * n,
                 what=f"{n} status polls")

    def last_body(self, method, path, mark=0):
        """The JSON body of the last such request after `mark`."""
        found = wait_for(lambda: self.since(mark, method, path), what=f"{method} {path}")
        return json.loads(found[-1][2] or "null")

    def console(self):
        """Console entries since the last call that point at a fault. Font files that cannot be
        fetched (no network here) are expected: the page falls back to the system fonts."""
        bad = []
        for e in self.driver.get_log("browser"):
            self.seen_logs.append(e)
            msg = e.get("message", "")
            if e.get("source") == "network" and msg.startswith(FONT_HOSTS):
                continue
            # The browser notes each time the page's answer clears stored data, as it asks.
            if e.get("level") == "INFO" and "Clear-Site-Data header" in msg:
                continue
            bad.append(e)
        return bad

    def screenshot(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        # Full page: grow the window to the document's height for the picture.
        size = self.driver.get_window_size()
        h = self.js("return Math.max(document.documentElement.scrollHeight, innerHeight)")
        self.driver.set_window_size(size["width"], h + (size["height"] - self.js("return innerHeight")))
        time.sleep(0.2)
        png = self.driver.execute_cdp_cmd("Page.captureScreenshot", {"format": "png"})["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(png))
        self.driver.set_window_size(size["width"], size["height"])

    # ---- end ------------------------------------------------------------------------------------

    def close(self):
        if self.driver is not None:
            try:
                self.driver.quit()
            except Exception:
                pass
            self.driver = None
        for p in (self.daemon, self.service):
            if p is not None:
                p.stop()
        if not self.keep:
            shutil.rmtree(self.dir, ignore_errors=True)

    def logs(self):
        parts = []
        for name in ("daemon.log", "service.log"):
            parts.append(f"---- {name}\n" + read(os.path.join(self.dir, name))[-6000:])
        return "\n".join(parts)
