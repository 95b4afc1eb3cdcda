"""Pictures of the dashboard page for review: the wizard's three steps, each page of the
application shell and the narrow layout, taken from a real daemon and the development service.

Usage: screenshots.py OUTDIR   (WENDLO_BIN_DIR names the folder holding the programs)
"""

import os
import shutil
import sys
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import wait_for  # noqa: E402


def main(out):
    reason = harness.missing_browser()
    if reason:
        print("screenshots: page pictures skipped: " + reason)
        return 0
    w = harness.World()
    try:
        w.start_service()
        w.start_daemon()
        w.open_browser()
        shot = lambda name: (w.screenshot(os.path.join(out, name + ".png")),  # noqa: E731
                             print("screenshots: " + os.path.join(out, name + ".png")))

        shot("wizard-1")
        w.el("wSend").click()
        wait_for(lambda: w.text("wErr"), what="the error box")
        shot("wizard-1-error")
        w.el("wEmail").send_keys("me@example.com")
        w.el("wSend").click()
        wait_for(lambda: w.el("step2").is_displayed(), what="step 2")
        w.el("wCode").send_keys(w.outbox_code("me@example.com"))
        w.el("wSlug").send_keys("my-site")
        w.el("wRoot").send_keys(w.site)
        shot("wizard-2")
        w.el("wFinish").click()
        # Step 3 stays up only until the next poll sees the pairing.
        wait_for(lambda: w.js("return step === 3"), what="step 3")
        w.driver.save_screenshot(os.path.join(out, "wizard-3.png"))
        print("screenshots: " + os.path.join(out, "wizard-3.png"))
        wait_for(lambda: w.el("shell").is_displayed(), what="the application shell")
        wait_for(lambda: w.text("tLink") == "online", 30, "the link")

        w.el("purge").click()
        wait_for(lambda: w.text("aOk") or w.text("aErr"), what="the purge answer")
        shot("page-status")
        w.nav("project")
        w.el("fSave").click()
        wait_for(lambda: w.text("fOk") or w.text("fErr"), what="the save answer")
        shot("page-project")
        w.nav("cache")
        shot("page-cache")
        w.write_manifest("0.9.8")
        w.nav("daemon")
        w.el("uCheck").click()
        wait_for(lambda: w.el("uApply").is_displayed() or w.text("uErr"), 30, "the update check")
        shot("page-daemon")
        # A few visitors, for the Requests page.
        with open(os.path.join(w.site, ".env"), "w") as f:
            f.write("SECRET=1\n")
        for path in ("/", "/index.html?utm_source=mail", "/missing.png", "/.env", "/"):
            try:
                urllib.request.urlopen(w.service_url + "/my-site" + path, timeout=30).read()
            except urllib.error.HTTPError:
                pass
        w.nav("requests")
        wait_for(lambda: w.js("return document.querySelectorAll('#rRows tr').length") >= 5,
                 15, "the requests")
        shot("page-requests")
        w.nav("status")
        w.set_width(700)
        shot("narrow-status")
        # The side bar (and with it the navigation) is hidden here: switch pages from the script.
        w.js("document.querySelector('nav button[data-page=daemon]').click()")
        shot("narrow-daemon")
        # The service gone: the Status card names the problem and the next retry.
        w.set_width(1280)
        w.js("document.querySelector('nav button[data-page=status]').click()")
        w.service.stop()
        wait_for(lambda: w.visible("lProblem") and "retrying" in w.text("lWhen").lower(), 60,
                 "the connection problem")
        shot("page-status-link-problem")
        return 0
    except Exception as e:
        print("screenshots: failed: %s\n%s" % (e, w.logs()), file=sys.stderr)
        return 1
    finally:
        w.close()


def problems(out):
    """The states in which something is wrong, each with what the page tells the user. A state
    that cannot be reached (an older build) is reported and skipped, so the same script shows a
    build before and after a change."""
    if harness.missing_browser():
        return 0
    w = harness.World()
    failed = 0

    def shot(name):
        w.screenshot(os.path.join(out, name + ".png"))
        print("screenshots: " + os.path.join(out, name + ".png"))

    def state(name, steps):
        nonlocal failed
        try:
            steps()
            shot(name)
        except Exception as e:  # noqa: BLE001
            print("screenshots: %s not reached: %s" % (name, str(e).splitlines()[0][:200]))
            try:
                shot(name)
            except Exception:  # noqa: BLE001
                failed += 1

    def typed(id_, text):
        e = w.el(id_)
        e.click()
        w.js("arguments[0].select()", e)
        e.send_keys(text)

    try:
        w.start_service()
        w.start_daemon()
        w.open_browser()
        bare = os.path.join(w.dir, "bare")
        os.makedirs(bare)
        path = w.env.get("PATH", "")

        def code_sent():
            typed("wEmail", "me@example.com")
            w.el("wSend").click()
            wait_for(lambda: w.el("step2").is_displayed(), what="step 2")
        state("problem-wizard-slug-hint", code_sent)

        def wrong_code():
            typed("wCode", "000000")
            typed("wSlug", "my-site")
            typed("wRoot", w.site)
            w.el("wFinish").click()
            wait_for(lambda: w.text("wErr"), what="the refusal")
        state("problem-wizard-wrong-code", wrong_code)

        def missing_folder():
            typed("wCode", w.outbox_code("me@example.com"))
            typed("wRoot", os.path.join(w.dir, "missing"))
            w.el("wFinish").click()
            wait_for(lambda: "folder" in w.text("wErr"), 10, "the folder refusal")
        state("problem-wizard-missing-folder", missing_folder)

        def paired_bare():
            if not w.el("shell").is_displayed():
                typed("wCode", w.outbox_code("me@example.com"))
                typed("wRoot", bare)
                w.el("wFinish").click()
            wait_for(lambda: w.el("shell").is_displayed(), what="the application shell")
            wait_for(lambda: w.text("tLink") == "online", 30, "the link")
            wait_for(lambda: w.text("sWarn"), 5, "the folder warning")
        state("problem-status-folder-warning", paired_bare)
        w.api("/local/config", {"root_path": w.site}, "PATCH")

        def bad_server():
            w.nav("daemon")
            typed("dServer", "ftp://x")
            w.el("cSave").click()
            wait_for(lambda: w.text("cErr") or w.text("cOk"), what="the save answer")
        state("problem-daemon-bad-server", bad_server)
        typed("dServer", w.service_url)

        def no_release():
            w.nav("daemon")
            w.el("uCheck").click()
            wait_for(lambda: w.visible("uCalm") or w.text("uErr"), 30, "the check")
        state("problem-daemon-no-release", no_release)

        def cache_purge():
            w.nav("cache")
            w.el("purge2").click()
            wait_for(lambda: w.text("kOk"), 10, "the answer in the Cache page")
        state("problem-cache-purge-answer", cache_purge)

        for path in ("/", "/", "/missing.png", "/.env", "/index.html"):
            try:
                urllib.request.urlopen(w.service_url + "/my-site" + path, timeout=30).read()
            except urllib.error.HTTPError:
                pass

        def traffic():
            w.nav("status")
            wait_for(lambda: w.js("return document.querySelectorAll('#chart rect').length"), 10,
                     "the chart")
        state("feature-status-traffic", traffic)

        def log_view():
            w.nav("log")
            wait_for(lambda: "tunnel: started" in w.text("logBox"), 10, "the log lines")
        state("feature-log-view", log_view)

        def narrow_menu():
            w.nav("status")
            w.set_width(700)
            w.el("menuBtn").click()
            wait_for(lambda: w.el("side").is_displayed(), 5, "the menu")
        state("problem-narrow-menu-open", narrow_menu)
        w.set_width(1280)

        def php_missing():
            w.stop_daemon()
            w.env["PATH"] = os.path.join(w.dir, "no-php-here")
            w.start_daemon()
            w.api("/local/config", {"php_enabled": True}, "PATCH")
            w.load()
            wait_for(lambda: w.el("shell").is_displayed(), what="the shell")
            wait_for(lambda: w.text("phpWarn"), 10, "the PHP banner")
        state("problem-status-php-missing", php_missing)

        def package_managed():
            # The same program run from a "usr/bin" folder, as the system's package puts it.
            w.stop_daemon()
            w.env["PATH"] = path
            usr = os.path.join(w.dir, "root", "usr", "bin")
            os.makedirs(usr)
            shutil.copy(w.program("wendlod"), os.path.join(usr, "wendlod"))
            os.symlink(w.program("wendlo-devservice"), os.path.join(usr, "wendlo-devservice"))
            w.bin_dir = usr
            w.write_manifest("0.9.8")
            w.start_daemon()
            w.load()
            wait_for(lambda: w.el("shell").is_displayed(), what="the shell")
            w.api("/local/update/check", {})
            w.nav("daemon")
            wait_for(lambda: w.visible("uCalm") and w.text("uLatest") == "0.9.8", 30,
                     "the package line")
        state("problem-daemon-package-managed", package_managed)

        def daemon_gone():
            w.stop_daemon()
            wait_for(lambda: w.visible("gone"), 10, "the page to notice")
        state("problem-status-daemon-gone", daemon_gone)
        return 1 if failed else 0
    except Exception as e:
        print("screenshots: failed: %s\n%s" % (e, w.logs()), file=sys.stderr)
        return 1
    finally:
        w.close()


if __name__ == "__main__":
    where = sys.argv[1] if len(sys.argv) > 1 else "build/screenshots"
    sys.exit(main(where) | problems(where))
