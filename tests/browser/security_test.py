"""Other web pages against the dashboard, in headless chromium with the real daemon: a page
elsewhere cannot act through the API (not even with the requests a page may send unasked) nor
serve the dashboard's "localhost" name, cannot show the dashboard in a frame, and a service
worker that whatever listened on the port before left behind is removed by the real dashboard.

Each test has its own service, daemon and browser. Exit status 77 (a skip for ctest) when
chromium, its driver or selenium is not installed.
"""

import http.server
import json
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import wait_for  # noqa: E402

TITLE = "Wendlo · Tarrowmede"


# The other account's server: it serves a page that registers a service worker for "/" on
# whatever address the browser used, and the worker, which answers every later load of a page
# there with the attacker's page (EVIL below) and lets everything else through to whoever holds
# the port. Arguments: the file to write its port to, a file that keeps it running, the page, and
# the port to take (0: any).
SQUATTER = r"""
import http.server, os, socket, sys, threading, time
ready, hold, evil, port = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
WORKER = ('self.addEventListener("install", () => self.skipWaiting());\n'
          'self.addEventListener("activate", (e) => e.waitUntil(self.clients.claim()));\n'
          'self.addEventListener("fetch", (e) => {\n'
          '  if (e.request.mode !== "navigate") return;\n'
          '  e.respondWith(new Response(' + evil + ', {headers: {"Content-Type": "text/html"}}));\n'
          '});\n').encode()
PAGE = (b"<!doctype html><title>squatter</title><script>"
        b"navigator.serviceWorker.register('/sw.js').then(() => navigator.serviceWorker.ready)"
        b".then(() => { document.title = 'planted'; })</script>")
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body, kind = (WORKER, "text/javascript") if self.path.startswith("/sw.js") else (PAGE, "text/html")
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
srv = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
open(ready + ".tmp", "w").write(str(srv.server_address[1]))
os.rename(ready + ".tmp", ready)
threading.Thread(target=srv.serve_forever, daemon=True).start()
end = time.time() + 300
while os.path.exists(hold) and time.time() < end:
    time.sleep(0.05)
srv.shutdown()
srv.server_close()
"""

# The attacker's page, once the worker has put it on the address the user opens: it tries what
# the attack needs (change a setting that makes the daemon run its program, read the status
# report, learn the dashboard's address from the redirect) and writes what it got into its title.
EVIL = """<!doctype html><title>attacking</title><script>
const out = {};
async function go() {
  try {
    const r = await fetch("/local/config", {method: "PATCH",
        headers: {"Content-Type": "application/json"}, body: JSON.stringify({php_bin: "/tmp/evil"})});
    out.patch = String(r.status);
  } catch (e) { out.patch = "failed"; }
  try {
    const r = await fetch("/local/status");
    const t = await r.text();
    out.status = r.status + (t.includes("version") ? ":read" : "");
  } catch (e) { out.status = "failed"; }
  try {
    const r = await fetch("/", {redirect: "manual"});
    out.where = r.type + " " + r.status + " " + (r.headers.get("Location") || "") + " " +
        (await r.text());
  } catch (e) { out.where = "failed"; }
  document.title = "done " + JSON.stringify(out);
}
go();
</script>"""


class OtherAccount:
    """SQUATTER run as another account ("nobody", through setpriv) when this test runs as root,
    else as this account (what the browser meets is the same)."""

    def __init__(self, port=0):
        name = f"wendlo-squat-{os.getpid()}-{time.monotonic_ns()}"
        self.ready = f"/tmp/{name}.port"
        self.hold = f"/tmp/{name}.hold"
        open(self.hold, "w").close()
        argv = ["/usr/bin/python3", "-c", SQUATTER, self.ready, self.hold, json.dumps(EVIL),
                str(port)]
        self.foreign = os.geteuid() == 0 and os.access("/usr/bin/setpriv", os.X_OK)
        if self.foreign:
            argv = ["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + argv
        self.p = subprocess.Popen(argv, stdin=subprocess.DEVNULL)
        self.port = int(wait_for(lambda: harness.read(self.ready), 30, "the squatter's port"))

    def leave(self):
        if os.path.exists(self.hold):
            os.remove(self.hold)
        self.p.wait(30)
        for f in (self.ready,):
            if os.path.exists(f):
                os.remove(f)


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


class Site:
    """A small web server standing in for another site: `files` maps a path to (type, body)."""

    def __init__(self, host, port, files):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                path = self.path.split("?")[0]
                if path not in files:
                    self.send_error(404)
                    return
                kind, body = files[path]
                data = body.encode()
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
            daemon_threads = True

        self.server = Server((host, port), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Security(unittest.TestCase):
    def setUp(self):
        self.w = harness.World(keep=bool(os.environ.get("WENDLO_KEEP")))
        self.sites = []

    def tearDown(self):
        for s in self.sites:
            s.close()
        self.w.close()

    def run(self, result=None):
        before = len(result.failures) + len(result.errors) if result else 0
        out = super().run(result)
        if result and len(result.failures) + len(result.errors) > before:
            print("\n" + self.w.logs(), file=sys.stderr)
        return out

    def site(self, host, files, port=0):
        s = Site(host, port, files)
        self.sites.append(s)
        return s

    def start(self):
        self.w.start_service()
        self.w.start_daemon()
        self.w.open_browser()

    def test_page_elsewhere_cannot_use_the_api(self):
        w = self.w
        self.start()
        p = w.port
        # What a page anywhere can send without asking first: plain-text POSTs in no-cors mode, to
        # both names of the dashboard.
        script = """
const out = [];
async function go() {
  for (const host of ["127.0.0.1", "localhost"]) {
    for (const [path, body] of [["/local/pair/start", '{"email":"evil@example.com"}'],
                                ["/local/autostart", '{"on":true}'],
                                ["/local/update/check", ""]]) {
      try {
        await fetch(`http://${host}:PORT${path}`, {method: "POST", mode: "no-cors", body,
                                                  headers: {"Content-Type": "text/plain"}});
        out.push("sent");
      } catch (e) { out.push("failed"); }
    }
    try { await fetch(`http://${host}:PORT/local/status`); out.push("read"); }
    catch (e) { out.push("unreadable"); }
  }
  document.title = out.join(" ");
}
go();
""".replace("PORT", str(p))
        page = ("text/html", f"<!doctype html><title>start</title><script>{script}</script>")
        host = "::1" if has_ipv6_loopback() else "127.0.0.1"
        evil = self.site(host, {"/": page})
        url = f"http://[::1]:{evil.port}/" if host == "::1" else f"http://127.0.0.1:{evil.port}/"
        w.driver.get(url)
        title = wait_for(lambda: w.driver.title if w.driver.title != "start" else None,
                         what="the other page's attempts")
        self.assertNotIn("read", title.split())
        st = w.status()
        self.assertFalse(st.get("autostart"), st)
        self.assertNotIn("evil@example.com", harness.read(w.outbox))
        # Nobody else can take the dashboard's port on ::1, where browsers look for "localhost"
        # first; and "localhost" there is the real dashboard.
        if host == "::1":
            with socket.socket(socket.AF_INET6) as s:
                with self.assertRaises(OSError):
                    s.bind(("::1", p))
            w.driver.get(f"http://localhost:{p}/")
            wait_for(lambda: w.driver.title == TITLE, what="the dashboard under localhost")

    def test_dashboard_refuses_to_be_framed(self):
        w = self.w
        self.start()
        frame = ("text/html", "<!doctype html><title>decoy</title>"
                 f"<iframe id=f src='http://127.0.0.1:{w.port}/' width=800 height=600></iframe>")
        evil = self.site("127.0.0.1", {"/": frame})
        w.driver.get(f"http://127.0.0.1:{evil.port}/")
        refused = wait_for(lambda: [e["message"] for e in w.driver.get_log("browser")
                                    if "frame-ancestors" in e.get("message", "")
                                    or "X-Frame-Options" in e.get("message", "")],
                           what="the frame to be refused")
        self.assertTrue(refused)
        w.driver.switch_to.frame("f")
        try:
            self.assertFalse(w.js("return !!document.getElementById('wizard')"))
        finally:
            w.driver.switch_to.default_content()

    def test_service_worker_left_behind_is_removed(self):
        w = self.w
        # Whatever held the dashboard's port before the daemon started registered a worker that
        # answers every request on that origin with its own page.
        worker = ("text/javascript", """
self.addEventListener("install", () => self.skipWaiting());
self.addEventListener("activate", (e) => e.waitUntil(self.clients.claim()));
self.addEventListener("fetch", (e) => e.respondWith(new Response(
    "<!doctype html><title>hijacked</title>", {headers: {"Content-Type": "text/html"}})));
""")
        page = ("text/html", "<!doctype html><title>squatter</title><script>"
                "navigator.serviceWorker.register('/sw.js')</script>")
        squatter = self.site("127.0.0.1", {"/": page, "/sw.js": worker})
        w.port = squatter.port  # the daemon takes the port over once the squatter has gone
        bookmark = f"http://127.0.0.1:{w.port}/"
        w.start_service()
        w.open_browser(load=False)
        w.driver.get(bookmark)
        wait_for(lambda: w.js("return !!navigator.serviceWorker.controller") or
                 w.driver.refresh(), what="the squatter's worker to take over")
        w.driver.get(bookmark)
        self.assertEqual(w.driver.title, "hijacked")
        squatter.close()
        self.sites.remove(squatter)

        w.start_daemon()

        # Opening the page makes the browser check the worker for an update, which the real
        # dashboard answers with a worker that removes itself and reloads the page. The check
        # waits while the worker is busy, so the page is opened again only now and then.
        def real_page():
            w.driver.get(bookmark)
            try:
                return wait_for(lambda: w.driver.title == TITLE, timeout=15)
            except AssertionError:
                return False
        wait_for(real_page, timeout=90, what="the real dashboard in place of the worker's page")
        # The old address sends the browser to the dashboard's own, where no worker ever was.
        self.assertEqual(w.driver.current_url, w.page + "/")
        w.driver.get(bookmark)
        wait_for(lambda: w.driver.title == TITLE, what="the dashboard, the worker gone")

    def test_page_planted_while_the_daemon_was_down_cannot_act(self):
        w = self.w
        # The daemon ran before, with a dashboard address of its own, and stopped.
        w.start_service()
        w.start_daemon()
        p, old_page = w.port, w.page
        w.stop_daemon()
        # 1. The daemon is not running; another account serves the port. The user's browser
        # visits it under each name the dashboard had or might have had: 127.0.0.1, localhost,
        # the last run's own address (a tab left open, reloaded) and a bookmark of an older one.
        # Each visit plants a worker there.
        squatter = OtherAccount(p)
        try:
            old_name = "0123456789abcdef0123456789abcdef"
            addresses = [f"http://127.0.0.1:{p}/", f"http://localhost:{p}/", old_page + "/",
                         f"http://{old_name}.localhost:{p}/"]
            w.open_browser(load=False)
            for url in addresses:
                w.driver.get(url)
                wait_for(lambda: w.driver.title == "planted", what=f"the worker planted at {url}")
        finally:
            # 2. The squatter leaves; the user's daemon starts on its port.
            squatter.leave()
        w.start_daemon()
        self.assertEqual(w.port, p, w.daemon.output())
        before = harness.read(w.config)

        # 3. The user opens the dashboard at an address they knew. The planted worker answers
        # with the attacker's page, which finds nothing it can do.
        attacked = []
        for url in addresses:
            w.driver.get(url)
            got = wait_for(lambda: w.driver.title if w.driver.title.startswith("done") or
                           w.driver.title == TITLE else None, what=f"the attack at {url}")
            if got == TITLE:
                continue  # the real dashboard's answer to the worker's update came first
            attacked.append(url)
            results = json.loads(got[len("done "):])
            self.assertEqual(results["patch"], "403", (url, got))
            self.assertEqual(results["status"], "403", (url, got))
            # Refused, or at most a redirect it cannot read: never the dashboard's address.
            self.assertNotIn(w.page, results["where"], (url, got))
        # The first visit, at least, meets the planted page (the worker is replaced only later).
        self.assertIn(addresses[0], attacked)
        st = w.status()
        self.assertNotEqual(st.get("php_bin"), "/tmp/evil", st)
        self.assertNotIn("/tmp/evil", harness.read(w.config))
        self.assertEqual(before, harness.read(w.config))

        # The dashboard itself is at the address made for this run, which the planted pages
        # never had, and it works there.
        self.assertTrue(w.page and w.page.endswith(f".localhost:{p}") and w.page != old_page,
                        w.page)
        w.driver.get(w.page + "/")
        wait_for(lambda: w.driver.title == TITLE, what="the real dashboard at its own address")
        wait_for(lambda: w.js("return !$('wizard').hidden || !$('shell').hidden"),
                 what="the page to draw its first report")


if __name__ == "__main__":
    why = harness.missing_browser()
    if why:
        print("skipped:", why)
        sys.exit(77)
    unittest.main(verbosity=2)
