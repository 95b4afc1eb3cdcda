"""Pictures of the dashboard page for review: the wizard's three steps, each page of the
application shell and the narrow layout, taken from a real daemon and the development service.

Usage: screenshots.py OUTDIR   (WENDLO_BIN_DIR names the folder holding the programs)
"""

import os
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


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "build/screenshots"))
