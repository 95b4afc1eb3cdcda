"""Other web pages against the dashboard, in headless chromium with the real daemon: a page
elsewhere cannot act through the API (not even with the requests a page may send unasked) nor
serve the dashboard's "localhost" name, cannot show the dashboard in a frame, and a service
worker that whatever listened on the port before left behind is removed by the real dashboard.

Each test has its own service, daemon and browser. Exit status 77 (a skip for ctest) when
chromium, its driver or selenium is not installed.
"""

import http.server
import os
import socket
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import wait_for  # noqa: E402

TITLE = "Wendlo · Tarrowmede"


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
        w.start_service()
        w.open_browser(load=False)
        w.driver.get(w.base + "/")
        wait_for(lambda: w.js("return !!navigator.serviceWorker.controller") or
                 w.driver.refresh(), what="the squatter's worker to take over")
        w.driver.get(w.base + "/")
        self.assertEqual(w.driver.title, "hijacked")
        squatter.close()
        self.sites.remove(squatter)

        w.start_daemon()

        # Opening the page makes the browser check the worker for an update, which the real
        # dashboard answers with a worker that removes itself and reloads the page. The check
        # waits while the worker is busy, so the page is opened again only now and then.
        def real_page():
            w.driver.get(w.base + "/")
            try:
                return wait_for(lambda: w.driver.title == TITLE, timeout=15)
            except AssertionError:
                return False
        wait_for(real_page, timeout=90, what="the real dashboard in place of the worker's page")
        regs = w.driver.execute_async_script(
            "navigator.serviceWorker.getRegistrations().then(r => arguments[0](r.length))")
        self.assertEqual(regs, 0)


if __name__ == "__main__":
    why = harness.missing_browser()
    if why:
        print("skipped:", why)
        sys.exit(77)
    unittest.main(verbosity=2)
