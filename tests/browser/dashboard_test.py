"""The dashboard page in headless chromium against a real daemon and the development service.

The tests share one service, daemon and browser, for speed, but not a state: each one first brings
the daemon and the page to the state it starts from (unpaired with a fresh wizard, or paired
through the API with known settings), so that any test can run alone (`dashboard_test.py
Dashboard.test_05_...`) and a failing one does not take the next ones with it. Any console error,
and any request to something other than the dashboard API and the web fonts, fails the test in
which it happened.

Exit status 77 (a skip for ctest) when chromium, its driver or selenium is not installed.
"""

import json
import os
import sys
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import wait_for  # noqa: E402

EMAIL = "me@example.com"
SLUG = "mysite"
SAVED = ("Saved.", "Saved — restart the daemon for all changes to take effect.")


class Dashboard(unittest.TestCase):
    w = None

    @classmethod
    def setUpClass(cls):
        cls.w = harness.World(keep=bool(os.environ.get("WENDLO_KEEP")))
        try:
            cls.w.start_service()
            cls.w.start_daemon()
            cls.w.open_browser()
        except BaseException:
            cls.w.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.w.close()

    def setUp(self):
        self.failing = []
        w = self.w
        # What an earlier test may have left behind when it failed: a question still open, a
        # stopped daemon, a narrow window.
        try:
            w.driver.switch_to.alert.dismiss()
        except Exception:
            pass
        if not w.daemon.running():
            w.start_daemon()
        w.set_width(1280)

    def expect_failing(self, *paths):
        """The browser reports every API call that answers an error status (or none) in the
        console; a test that provokes such answers names the paths here."""
        self.failing += [self.w.base + p + " - Failed to load resource: " for p in paths]

    def tearDown(self):
        w = self.w
        if w.driver is None:
            return
        # An address of an earlier run refuses the page's next call with 403, by design: that
        # is how the open tab learns to follow the daemon to its new address.
        moved = tuple(b + "/local/" for b in w.pages[:-1])
        bad = [e for e in w.console() if not (
            e.get("source") == "network" and (
                e["message"].startswith(tuple(self.failing)) or
                (e["message"].startswith(moved) and "status of 403" in e["message"])))]
        self.assertEqual(bad, [], "console messages")
        for method, url, _ in w.requests():
            if url.startswith(("chrome:", "about:")):
                continue  # the browser's own start page, before the test loads ours
            # The dashboard's addresses: the one of each run, and the loopback address that
            # leads a tab from an old one to the new.
            ok = (url == w.api_base + "/" or
                  any(url == b + "/" or url.startswith(b + "/local/") for b in w.pages or [w.base]) or
                  url.startswith(harness.FONT_HOSTS) or url.startswith("data:"))
            self.assertTrue(ok, f"unexpected request {method} {url}")

    def run(self, result=None):
        # Keep the programs' logs with a failure: they usually say why.
        before = len(result.failures) + len(result.errors) if result else 0
        out = super().run(result)
        if result and len(result.failures) + len(result.errors) > before:
            print("\n" + self.w.logs(), file=sys.stderr)
        return out

    # ---- helpers --------------------------------------------------------------------------------

    def click(self, id_):
        self.w.el(id_).click()

    def type(self, id_, text):
        # Replaces the field's text the way a person does: focus it, select all, type. The field
        # keeps the focus throughout, so no poll can refill it in between (clear() would blur it).
        e = self.w.el(id_)
        e.click()
        self.w.js("arguments[0].select()", e)
        e.send_keys(text)

    def wait_text(self, id_, want, timeout=20):
        wait_for(lambda: self.w.text(id_) == want, timeout, f"#{id_} to read {want!r}")

    def start_unpaired(self):
        """An unpaired daemon and a freshly loaded page: the wizard at step 1, nothing typed."""
        w = self.w
        if w.status().get("paired"):
            self.assertEqual(w.api("/local/unpair", {})[0], 200)
        w.load()
        wait_for(lambda: w.visible("wizard") and w.visible("step1"), what="the wizard's step 1")

    def start_paired(self):
        """A daemon paired through the API, publishing the test's site with PHP off and the live
        cache, and a freshly loaded page showing the application shell."""
        w = self.w
        if not w.status().get("paired"):
            w.pair_by_api(EMAIL, SLUG)
        project = w.status()["project"]
        if (project["root_path"], project["php_enabled"], project["cache_mode"]) != (
                w.site, False, "live"):
            st, r = w.api("/local/config", {"root_path": w.site, "php_enabled": False,
                                            "cache_mode": "live"}, "PATCH")
            self.assertEqual(st, 200, r)
        w.load()
        wait_for(lambda: w.visible("shell"), what="the application shell")

    def pair_by_wizard(self):
        """Pairs the device through the wizard as a person does, from step 1."""
        w = self.w
        self.type("wEmail", EMAIL)
        self.click("wSend")
        wait_for(lambda: w.visible("step2"), what="step 2")
        self.type("wCode", w.outbox_code(EMAIL))
        self.type("wSlug", SLUG)
        self.type("wRoot", w.site)
        self.click("wFinish")
        wait_for(lambda: w.visible("shell"), what="the application shell")

    # ---- tests ----------------------------------------------------------------------------------

    def test_01_served_page(self):
        self.w.load()
        with urllib.request.urlopen(self.w.api_base + "/") as r:
            body = r.read()
            self.assertEqual(r.headers["Content-Type"], "text/html; charset=utf-8")
        self.assertLessEqual(len(body), 48 * 1024)  # one small page: no framework, no library
        self.assertEqual(self.w.driver.title, "Wendlo · Tarrowmede")

    def test_02_wizard_pairs_the_device(self):
        w = self.w
        self.start_unpaired()
        self.assertTrue(w.visible("wizard"))
        self.assertFalse(w.visible("shell"))
        progress = "return [...document.querySelectorAll('.bar i')].map(i => i.className)"
        self.assertEqual(w.js(progress), ["done", "", ""])

        mark = w.mark()
        self.click("wSend")
        self.wait_text("wErr", "Enter your email.")
        self.assertEqual(w.since(mark, "POST"), [])

        self.type("wEmail", "  " + EMAIL + " ")
        self.click("wSend")
        wait_for(lambda: w.visible("step2"), what="step 2")
        self.assertFalse(w.visible("wErr"))
        self.assertEqual(w.last_body("POST", "/local/pair/start", mark), {"email": EMAIL})
        self.assertEqual(w.js(progress), ["done", "done", ""])

        self.click("wFinish")
        self.wait_text("wErr", "Code, slug and root path are required.")

        # A wrong code: the service's refusal reaches the wizard's error box.
        self.expect_failing("/local/pair/finish")
        self.type("wCode", "000000")
        self.type("wSlug", SLUG)
        self.type("wRoot", " " + w.site + " ")
        self.click("wFinish")
        wait_for(lambda: w.text("wErr") not in ("", "Code, slug and root path are required."),
                 what="the refusal")
        self.assertTrue(w.visible("step2"))

        # Back keeps the fields; a new code is sent for the same address.
        self.click("wBack")
        self.assertTrue(w.visible("step1"))
        self.assertEqual(w.el("wEmail").get_attribute("value"), EMAIL)
        self.click("wSend")
        wait_for(lambda: w.visible("step2"), what="step 2 again")
        self.assertEqual(w.el("wSlug").get_attribute("value"), SLUG)

        self.type("wCode", w.outbox_code(EMAIL))
        self.click("wWatch")
        # The sensitive-file scan is on unless the user turns it off, and says what it does.
        self.assertTrue(w.el("wScan").is_selected())
        self.assertIn("Block database dumps, logs and backups (recommended)",
                      w.el("wScan").find_element("xpath", "..").text)
        mark = w.mark()
        self.click("wFinish")
        # A status poll that comes back paired may show the shell before this test looks, so
        # the wizard's own step is what is checked.
        wait_for(lambda: w.js("return step === 3 && !$('step3').hidden"), what="step 3")
        self.assertEqual(w.text("step3").strip(), "Paired. Starting the tunnel…")
        self.assertEqual(w.last_body("POST", "/local/pair/finish", mark), {
            "email": EMAIL, "code": harness.CODE, "slug": SLUG, "root_path": w.site,
            "cache_mode": "live", "watch_changes": True, "serve_offline": False,
            "sensitive_scan": True, "php_enabled": True})

        wait_for(lambda: w.visible("shell"), what="the application shell")
        self.assertFalse(w.visible("wizard"))
        self.wait_text("slug", SLUG)
        public = w.service_url + "/" + SLUG + "/"
        self.wait_text("url1", public)
        self.assertEqual(w.el("url1").get_attribute("href"), public)
        self.assertEqual(w.text("rootTxt"), w.site)
        wait_for(lambda: w.text("tLink") == "online", 30, "the link to come up")
        self.assertIn("ok", w.el("tDot").get_attribute("class"))
        self.assertEqual(w.text("sVer"), w.status()["version"])

    def test_03_save_cards_send_their_patch(self):
        w = self.w
        self.start_paired()
        site2 = os.path.join(w.dir, "site2")
        os.makedirs(site2, exist_ok=True)

        def save(button, ok, err):
            mark = w.mark()
            self.click(button)
            wait_for(lambda: w.text(ok) in SAVED or w.text(err), what=f"{button}'s answer")
            self.assertEqual(w.text(err), "")
            return w.last_body("PATCH", "/local/config", mark)

        w.nav("project")
        self.type("pRoot", "  " + site2 + "  ")
        self.assertEqual(save("fSave", "fOk", "fErr"), {"root_path": site2})
        wait_for(lambda: w.status()["project"]["root_path"] == site2, what="the new root")
        self.wait_text("rootTxt", site2)

        # A home folder is taken, with the warnings shown under the answer, one a line.
        home = w.env["HOME"]
        self.type("pRoot", home)
        self.click("fSave")
        wait_for(lambda: w.text("fWarn") or w.text("fErr"), what="the warnings")
        self.assertEqual(w.text("fErr"), "")
        self.assertIn("this is your home folder", w.text("fWarn"))
        wait_for(lambda: w.status()["project"]["root_path"] == home, what="the home root")
        self.type("pRoot", site2)
        self.assertEqual(save("fSave", "fOk", "fErr"), {"root_path": site2})

        # A poll puts unsaved check boxes and an unfocused selector back, so the card's controls
        # are set and the card saved in one step.
        def set_and_save(controls, button, ok, err):
            mark = w.mark()
            w.js("for (const [id, prop, v] of arguments[0]) $(id)[prop] = v; $(arguments[1]).click()",
                 controls, button)
            wait_for(lambda: w.text(ok) in SAVED or w.text(err), what=f"{button}'s answer")
            self.assertEqual(w.text(err), "")
            return w.last_body("PATCH", "/local/config", mark)

        self.assertEqual(set_and_save([["pPhp", "checked", False]], "hSave", "hOk", "hErr"),
                         {"php_enabled": False, "php_bin": ""})
        wait_for(lambda: not w.status()["project"]["php_enabled"], what="PHP off")
        self.wait_text("phpUp", "disabled")

        w.nav("cache")
        service_patches = w.service.output().count(f'PATCH "/api/projects/{SLUG}"')
        controls = [["cMode", "value", "high"], ["cWatch", "checked", False],
                    ["cOffline", "checked", True], ["cScan", "checked", True]]
        self.assertEqual(set_and_save(controls, "mSave", "mOk", "mErr"), {
            "cache_mode": "high", "watch_changes": False, "serve_offline": True,
            "sensitive_scan": True})
        p = wait_for(lambda: w.status()["project"]["cache_mode"] == "high" and
                     w.status()["project"], what="the new cache mode")
        self.assertEqual((p["watch_changes"], p["serve_offline"], p["sensitive_scan"]),
                         (False, True, True))
        wait_for(lambda: w.service.output().count(f'PATCH "/api/projects/{SLUG}"') >
                 service_patches, what="the settings call at the service")

        # The port field is read as an integer from its start; nothing or 0 sends no port.
        w.nav("daemon")
        port = w.port
        # The first daemon took a free port for its run: the page says so beside the setting,
        # until the setting names that port.
        self.assertNotEqual(w.status()["dashboard_port"], port)
        self.wait_text("cPort", f"This run's dashboard is on port {port}, not the port set below.")
        for server, text, want in (
                ("", "", {}),
                ("", "abc", {}),
                ("", "0", {}),
                ("", f"{port}x", {"dashboard_port": port}),
                ("", f"  {hex(port)}", {"dashboard_port": port}),
                (" " + w.service_url + " ", "", {"server": w.service_url}),
        ):
            with self.subTest(server=server, port=text):
                mark = w.mark()
                # Set and save in one step so that no poll refills the fields in between.
                w.js("$('dServer').value = arguments[0]; $('dPort').value = arguments[1];"
                     "$('cSave').click()", server, text)
                wait_for(lambda: w.text("cOk") in SAVED or w.text("cErr"), what="the answer")
                self.assertEqual(w.text("cErr"), "")
                self.assertEqual(w.last_body("PATCH", "/local/config", mark), want)
        self.assertEqual(w.status()["dashboard_port"], port)
        wait_for(lambda: not w.visible("cPort"), what="the note on this run's port to go")

    def test_04_poll_spares_focused_fields_but_resets_check_boxes(self):
        w = self.w
        self.start_paired()
        w.nav("project")
        root = w.status()["project"]["root_path"]
        field = w.el("pRoot")
        field.click()
        w.js("const f = arguments[0]; f.setSelectionRange(f.value.length, f.value.length)", field)
        field.send_keys("/typing")
        w.wait_polls(2)
        self.assertEqual(field.get_attribute("value"), root + "/typing")
        w.el("p-project").find_element("css selector", "h2").click()  # focus leaves the field
        wait_for(lambda: field.get_attribute("value") == root, 10, "the poll to rewrite the field")

        w.nav("cache")
        was = w.status()["project"]["serve_offline"]
        self.click("cOffline")
        self.assertNotEqual(w.el("cOffline").is_selected(), was)
        wait_for(lambda: w.el("cOffline").is_selected() == was, 10, "the poll to reset the box")

    def test_05_unpair_returns_to_the_wizard_where_it_was_left(self):
        w = self.w
        self.start_unpaired()
        self.pair_by_wizard()
        w.nav("daemon")
        self.click("unpair")
        alert = w.driver.switch_to.alert
        self.assertEqual(alert.text, "Unpair this device?\n\nThe project stays on your account — "
                         "re-pair any time via the setup wizard.")
        alert.dismiss()
        w.wait_polls(1)
        self.assertTrue(w.visible("shell"))
        self.assertTrue(w.status()["paired"])

        self.click("unpair")
        w.driver.switch_to.alert.accept()
        wait_for(lambda: w.visible("wizard"), what="the wizard")
        self.assertFalse(w.status()["paired"])
        # Paired through the wizard above: a wizard left at "Paired" starts over at step 1,
        # keeping what was typed.
        self.assertTrue(w.visible("step1"))
        self.assertEqual(w.el("wEmail").get_attribute("value").strip(), EMAIL)

        # Leave the wizard at step 2, pair from outside; unpairing comes back to step 2.
        self.click("wSend")
        wait_for(lambda: w.visible("step2"), what="step 2")
        self.type("wSlug", "other-slug")
        w.pair_by_api(EMAIL, SLUG)
        wait_for(lambda: w.visible("shell"), what="the shell")
        w.nav("daemon")
        self.click("unpair")
        w.driver.switch_to.alert.accept()
        wait_for(lambda: w.visible("wizard"), what="the wizard")
        self.assertTrue(w.visible("step2"))
        self.assertEqual(w.el("wSlug").get_attribute("value"), "other-slug")

    def test_06_folder_picker_failure_leaves_the_field(self):
        w = self.w
        self.start_unpaired()
        self.type("wEmail", EMAIL)
        self.click("wSend")
        wait_for(lambda: w.visible("step2"), what="step 2")
        st, reply = w.api("/local/browse", {"start_dir": ""})
        if st == 200 and reply.get("path"):
            self.skipTest("this daemon has a working folder picker")
        self.type("wRoot", " /some/dir ")
        self.expect_failing("/local/browse")
        mark = w.mark()
        self.click("wBrowse")
        self.assertEqual(w.last_body("POST", "/local/browse", mark), {"start_dir": "/some/dir"})
        wait_for(lambda: w.text("wBrowse") == "Browse…" and w.el("wBrowse").is_enabled(),
                 what="the button to come back")
        self.assertEqual(w.el("wRoot").get_attribute("value"), " /some/dir ")
        self.assertFalse(w.visible("wErr"))

    def test_07_daemon_restart_keeps_the_page(self):
        w = self.w
        self.start_paired()
        w.nav("cache")
        self.wait_text("slug", SLUG)
        mode = w.status()["project"]["cache_mode"]
        other = "balanced" if mode != "balanced" else "high"
        w.stop_daemon()
        # While it is down, the page's polls fail.
        self.expect_failing("/local/status")
        w.wait_polls(2)
        self.assertTrue(w.visible("shell"))
        self.assertEqual(w.text("slug"), SLUG)
        self.assertEqual(w.el("cMode").get_attribute("value"), mode)

        with open(w.config) as f:
            cfg = json.load(f)
        cfg["project"]["cache_mode"] = other
        with open(w.config, "w") as f:
            json.dump(cfg, f, indent=2)
        w.start_daemon()
        wait_for(lambda: w.el("cMode").get_attribute("value") == other, 15,
                 "the page to redraw from the restarted daemon")
        self.assertEqual(w.text("slug"), SLUG)

    def test_08_update_button_texts(self):
        w = self.w
        self.start_paired()
        st, reply = w.api("/local/update/check", {})
        if st == 503:
            self.skipTest("this build has no update check: " + str(reply))
        w.nav("daemon")
        for min_supported, want in (("", "Update to 0.9.8 & restart"),
                                    ("0.9.8", "Required update — 0.9.8 & restart")):
            with self.subTest(min_supported=min_supported):
                w.write_manifest("0.9.8", min_supported)
                self.click("uCheck")
                wait_for(lambda: w.visible("uApply") and w.text("uApply") == want, 30, want)
                self.assertEqual(w.text("uLatest"), "0.9.8")
                self.assertNotEqual(w.text("uChecked"), "—")
                notes = w.el("uNotes")
                self.assertTrue(notes.is_displayed())
                self.assertEqual(notes.get_attribute("href"), "https://example.com/notes/0.9.8")
                self.assertFalse(w.visible("uErr"))

        # While the update is applied the button says so. The release's download is a PHP script
        # of this very site that takes its time, so that the state lasts for a few polls; its
        # digest is wrong, so the update then fails and says why.
        root = w.status()["project"]["root_path"]
        with open(os.path.join(root, "release.php"), "w") as f:
            f.write("<?php sleep(8); echo 'not a release';\n")
        self.assertEqual(w.api("/local/config", {"php_enabled": True}, "PATCH")[0], 200)
        # PHP starts when the first request needs it.
        wait_for(lambda: w.status().get("php_note") == "ready — starts when a script is requested",
                 30, "PHP")
        artifact = {"url": f"/{SLUG}/release.php", "sha256": "0" * 64, "size": 13}
        w.write_manifest("0.9.8", "0.9.8", {"linux-amd64": artifact})
        self.click("uCheck")
        wait_for(lambda: w.text("uApply") == "Required update — 0.9.8 & restart", 30, "the check")
        self.click("uApply")
        alert = w.driver.switch_to.alert
        self.assertEqual(alert.text, "Update now?\n\nThe daemon downloads the new build, swaps "
                         "the binary and restarts — your site blips offline for a few seconds.")
        alert.accept()
        self.wait_text("uOk", "Updating — the daemon will restart shortly. This page will "
                       "reconnect automatically.")
        wait_for(lambda: w.text("uApply") == "Updating…", 15, "the applying state")
        self.assertFalse(w.el("uApply").is_enabled())
        wait_for(lambda: w.text("uErr"), 60, "the failed update's error")
        wait_for(lambda: w.text("uApply") == "Required update — 0.9.8 & restart", 15,
                 "the button again")
        self.assertFalse(w.visible("uOk"))

        # An update that comes back: the page, left open, shows the new version once it answers.
        self.click("uApply")
        w.driver.switch_to.alert.accept()
        wait_for(lambda: w.text("uApply") == "Updating…", 15, "the applying state")
        w.stop_daemon()
        w.start_daemon("wendlod-next")
        self.wait_text("uOk", "Updated — now running 0.9.8.")
        self.assertFalse(w.visible("uErr"))
        w.stop_daemon()
        w.start_daemon()
        wait_for(lambda: w.driver.current_url.startswith(w.base), 30, "the tab at the new address")
        w.nav("daemon")

        # A server that has published nothing is told calmly, not as a failure.
        self.expect_failing("/local/update/check")
        os.remove(os.path.join(w.downloads, "latest.json"))
        self.click("uCheck")
        self.wait_text("uCalm", "No release published yet.", 30)
        self.assertFalse(w.visible("uErr"))
        self.assertEqual(w.el("uCalm").value_of_css_property("color"), "rgba(27, 36, 48, 0.55)")

    def test_09_narrow_layout_and_fallback_fonts(self):
        w = self.w
        self.start_paired()
        w.nav("status")
        left = "return $('p-status').getBoundingClientRect().left"
        overflow = "return document.documentElement.scrollWidth > innerWidth"
        self.assertTrue(w.el("shell").find_element("css selector", ".side").is_displayed())
        self.assertGreaterEqual(w.js(left), 230)
        w.set_width(700)
        try:
            self.assertFalse(w.el("shell").find_element("css selector", ".side").is_displayed())
            self.assertLess(w.js(left), 40)
            self.assertFalse(w.js(overflow))
        finally:
            w.set_width(1280)
        self.assertFalse(w.js(overflow))

        # Without the web fonts the fallbacks must still be a monospace face for values and a
        # proportional one for text.
        width = """const s = document.createElement('span'); s.className = arguments[0];
                   s.textContent = arguments[1]; document.body.appendChild(s);
                   const x = s.getBoundingClientRect().width; s.remove(); return x;"""
        self.assertAlmostEqual(w.js(width, "mono", "iiiiiiii"), w.js(width, "mono", "MMMMMMMM"),
                               delta=0.5)
        self.assertLess(w.js(width, "", "iiiiiiii") * 1.5, w.js(width, "", "MMMMMMMM"))

    def test_10_recent_requests(self):
        w = self.w
        self.start_paired()
        def visit(path):
            try:
                with urllib.request.urlopen(f"{w.service_url}/{SLUG}{path}", timeout=60) as r:
                    return r.status
            except urllib.error.HTTPError as e:
                return e.code

        # Static answers only: with PHP on, a missing file would go on to PHP.
        if w.status()["project"]["php_enabled"]:
            self.assertEqual(w.api("/local/config", {"php_enabled": False}, "PATCH")[0], 200)
        root = w.status()["project"]["root_path"]
        for name, text in (("hello.txt", "hello\n"), (".env", "SECRET=1\n"), ("up.txt", "")):
            with open(os.path.join(root, name), "w") as f:
                f.write(text)
        wait_for(lambda: visit("/up.txt") == 200, 90, "the site to answer")
        w.nav("requests")
        # Earlier visitors (the update test's download, the check above) are in the list too:
        # count from here.
        before = w.api("/local/requests")[1]["last"]
        self.assertGreater(before, 0)

        visits = [("/hello.txt?token=secret123", 200), ("/missing.html", 404), ("/.env", 403)]
        for path, want in visits:
            self.assertEqual(visit(path), want, path)

        rows_js = """return [...document.querySelectorAll('#rRows tr')].map(tr =>
            [...tr.children].map(td => [td.textContent, td.className,
                                        getComputedStyle(td).color]))"""
        rows = wait_for(lambda: len(w.js(rows_js)) >= before + 3 and w.js(rows_js), 15,
                        "three new rows")
        # Newest first: the last visit is on top.
        got = [(r[1][0], r[2][0], r[3][0], r[6][0]) for r in rows[:3]]
        self.assertEqual(got, [("GET", "/.env", "403", "refused"),
                               ("GET", "/missing.html", "404", "static"),
                               ("GET", "/hello.txt?…", "200", "static")])
        self.assertNotIn("secret123", w.text("rRows"))
        self.assertEqual(rows[2][4][0], "6 B")
        self.assertFalse(w.visible("rEmpty"))
        # Status classes in the page's own tones: 2xx ink, 4xx amber.
        self.assertEqual(rows[2][3][2], "rgb(27, 36, 48)")
        self.assertEqual(rows[0][3][2], "rgb(229, 154, 47)")

        self.click("rErr")
        wait_for(lambda: "/hello.txt" not in w.text("rRows"), what="the errors-only filter")
        shown = w.js(rows_js)
        self.assertGreaterEqual(len(shown), 2)
        for r in shown:
            self.assertTrue(int(r[3][0]) >= 400 or r[6][0] in ("refused", "error"), r)
        self.click("rErr")
        wait_for(lambda: len(w.js(rows_js)) == len(rows), what="all rows again")

        # The poll fetches only what is new.
        mark = w.mark()
        asked = wait_for(lambda: [u for _, u, _ in w.since(mark, "GET") if "/local/requests" in u],
                         10, "the next fetch")
        self.assertTrue(all(u.endswith(f"?since={before + 3}") for u in asked), asked)

    def test_11_wizard_explains_and_checks_before_the_code_is_used(self):
        w = self.w
        self.start_unpaired()
        self.expect_failing("/local/pair/finish", "/local/pair/start")
        self.type("wEmail", "not-an-address")
        self.click("wSend")
        wait_for(lambda: "is not an e-mail address" in w.text("wErr"), what="the address refusal")
        self.type("wEmail", EMAIL)
        self.click("wSend")
        wait_for(lambda: w.visible("step2"), what="step 2")
        # The hint names the address on the server in use, a folder's as everywhere else.
        self.assertEqual(w.text("wSlugURL"), w.service_url + "/<slug>/")

        mark = w.mark()
        self.type("wCode", w.outbox_code(EMAIL))
        self.type("wSlug", "my site")
        self.type("wRoot", w.site)
        self.click("wFinish")
        wait_for(lambda: "may hold 1–100 letters" in w.text("wErr"), what="the slug rules")
        self.assertEqual(w.since(mark, "POST"), [], "a refused slug sends nothing")

        # A missing folder and a file are refused by the daemon before the code is sent.
        with open(os.path.join(w.dir, "a-file.txt"), "w") as f:
            f.write("x\n")
        self.type("wSlug", SLUG)
        for root, want in ((os.path.join(w.dir, "missing"), "folder not found: "),
                           (os.path.join(w.dir, "a-file.txt"), "not a folder: ")):
            self.type("wRoot", root)
            self.click("wFinish")
            wait_for(lambda: w.text("wErr").startswith(want + root), what=want)

        # A wrong code: the plain sentence, and the service's own text on a line of its own.
        self.type("wRoot", w.site)
        self.type("wCode", "000000")
        self.click("wFinish")
        wait_for(lambda: w.text("wErr").startswith("The code is wrong or has expired"),
                 what="the explained refusal")
        detail = w.el("wErr").find_element("css selector", ".detail").text
        self.assertTrue(detail.startswith("verify failed: server returned 401"), detail)

        # The right code still works (nothing above used it), and a folder without an index
        # file pairs with a warning that stays in view on the Status page.
        bare = os.path.join(w.dir, "bare")
        os.makedirs(bare, exist_ok=True)
        self.type("wCode", w.outbox_code(EMAIL))
        self.type("wRoot", bare)
        self.click("wFinish")
        wait_for(lambda: w.visible("shell"), what="the application shell")
        wait_for(lambda: "no index file in this folder" in w.text("sWarn"), what="the warning")
        self.assertIn("403 forbidden", w.text("sWarn"))

    def test_12_settings_checked_and_results_where_the_action_is(self):
        w = self.w
        self.start_paired()
        self.expect_failing("/local/config")
        w.nav("daemon")
        for server, want in (("not a url", "it must start with http:// or https://"),
                             ("ftp://x", "only http:// and https:// are supported")):
            self.type("dServer", server)
            self.click("cSave")
            wait_for(lambda: want in w.text("cErr"), what=want)
        self.assertEqual(w.status()["server"], w.service_url)
        self.type("dServer", w.service_url)
        self.type("dPort", "70000")
        self.click("cSave")
        wait_for(lambda: "70000 is not a port" in w.text("cErr"), what="the port refusal")
        self.type("dPort", str(w.status()["dashboard_port"]))

        # A folder without an index file is saved, with a warning beside the Save button.
        w.nav("project")
        bare = os.path.join(w.dir, "bare2")
        os.makedirs(bare, exist_ok=True)
        self.type("pRoot", bare)
        self.click("fSave")
        wait_for(lambda: "no index file" in w.text("fWarn"), what="the folder warning")
        self.type("pRoot", w.site)
        self.click("fSave")
        wait_for(lambda: w.text("fOk") and not w.visible("fWarn"), what="no warning")

        # The Cache page's buttons answer in the Cache page.
        w.nav("cache")
        self.click("purge2")
        wait_for(lambda: w.text("kOk") == "Cache purge requested.", what="the purge answer")
        self.assertFalse(w.visible("aOk"))

    def test_13_narrow_menu(self):
        w = self.w
        self.start_paired()
        w.set_width(700)
        side = lambda: w.el("side").is_displayed()  # noqa: E731
        self.assertFalse(side())
        self.assertTrue(w.visible("menuBtn"))
        self.click("menuBtn")
        wait_for(side, what="the menu")
        w.driver.find_element("css selector", "nav button[data-page=daemon]").click()
        wait_for(lambda: not side(), what="the menu to close")
        self.assertTrue(w.visible("p-daemon"))
        w.set_width(1280)
        self.assertFalse(w.visible("menuBtn"))
        self.assertTrue(side())

    def test_14_daemon_gone_and_php_missing(self):
        w = self.w
        self.start_paired()
        self.expect_failing("/local/status", "/local/requests")
        w.stop_daemon()
        wait_for(lambda: w.visible("gone"), 10, "the page to notice")
        self.assertEqual(w.text("tLink"), "can't reach wendlod")
        self.assertNotIn("ok", w.el("tDot").get_attribute("class"))
        # PHP enabled, but none to be found: the Status page says so, with the fix.
        path = w.env.get("PATH", "")
        w.env["PATH"] = os.path.join(w.dir, "no-php-here")
        try:
            w.start_daemon()
            wait_for(lambda: not w.visible("gone"), 10, "the page to reconnect")
            self.assertEqual(w.api("/local/config", {"php_enabled": True}, "PATCH")[0], 200)
            wait_for(lambda: "PHP is enabled but not running: no runtime found" in
                     w.text("phpWarn"), 15, "the PHP banner")
            self.assertIn("Fix: install PHP", w.text("phpWarn"))
        finally:
            w.env["PATH"] = path
            self.assertEqual(w.api("/local/config", {"php_enabled": False}, "PATCH")[0], 200)
            w.stop_daemon()
            w.start_daemon()
        wait_for(lambda: not w.visible("phpWarn"), 15, "the banner to go")

    def test_15_log_view_and_traffic_chart(self):
        w = self.w
        self.start_paired()
        w.nav("log")
        wait_for(lambda: "dashboard: listening on" in w.text("logBox"), 10, "the log lines")
        with open(w.config) as f:
            self.assertNotIn(json.load(f).get("device_token", "") or "\0", w.text("logBox"))
        # Visits land in the chart as the minute's bar, in the tones of their kind.
        for path in ("/", "/.env"):
            try:
                urllib.request.urlopen(f"{w.service_url}/{SLUG}{path}", timeout=60).read()
            except urllib.error.HTTPError:
                pass
        w.nav("status")
        fills = "return [...document.querySelectorAll('#chart rect')].map(r => r.getAttribute('fill'))"
        wait_for(lambda: {"#1B2430", "#E59A2F"} <= set(w.js(fills)), 15, "the chart's bars")
        self.assertRegex(w.text("chartSum"), r"^\d+ requests · ")


if __name__ == "__main__":
    reason = harness.missing_browser()
    if reason:
        print("SKIPPED: " + reason)
        sys.exit(77)
    unittest.main(verbosity=2)
