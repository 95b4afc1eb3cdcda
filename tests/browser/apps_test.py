"""Real applications published through the tunnel, in headless chromium, as their users drive them:
DokuWiki (installer, log-in, editing, an upload, search, an admin page, log-out) and WordPress
with its own MariaDB server (the set-up wizard at the public address, log-in, a post with an image
under a pretty permalink, the REST API, log-out). Each flow runs twice: at the project's public
address on the development service, through the real daemon and its PHP upstream, and against
PHP's built-in server serving a second copy of the folder directly; both must see the same.
A media test plays and seeks an <audio> element and downloads a 12 MiB file by ranges.

Set WENDLO_SCREENSHOTS to a folder to keep a picture of each step there; WENDLO_KEEP=1 keeps the
temporary folder. Exit status 77 (a skip for ctest) when chromium, its driver, selenium or an
application's packages are missing.
"""

import json
import os
import re
import sys
import unittest
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import apps  # noqa: E402
import harness  # noqa: E402
from harness import wait_for  # noqa: E402

SHOTS = os.environ.get("WENDLO_SCREENSHOTS", "")
ADMIN = ("admin", "Ada Admin", "ada@example.com", "Tunnel-Pass-8631")
# A name a user of another language gives a picture: the upload must keep it (DokuWiki is told to
# keep such names as they are) and the page must show it.
IMAGE_NAME = "grüne_brücke_été.png"
WORD = "zanzibarquux"


def http(url, method="GET", headers=None, data=None, timeout=60):
    """(status, headers, body) of one request, without following redirects."""
    class NoRedirect(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, *args, **kwargs):
            return None
    opener = urllib.request.build_opener(NoRedirect)
    req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    try:
        with opener.open(req, timeout=timeout) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


class Site:
    """One copy of an application as a browser reaches it: its base URL ends with "/"."""

    def __init__(self, name, base, w):
        self.name = name
        self.base = base
        self.w = w
        self.steps = {}
        # The copy served directly, whose steps this one must repeat; steps named in `differ`
        # may differ.
        self.reference = None
        self.differ = ()

    def shot(self, app, step):
        if SHOTS:
            path = os.path.join(SHOTS, f"{app}-{self.name}-{step}.png")
            self.w.screenshot(path)
            print(f"screenshot: {path}", file=sys.stderr)

    def record(self, step, value):
        """What this step showed, in a form that does not depend on the address; checked at once
        against the same step served directly, so that a failure names the first step that
        went wrong."""
        self.steps[step] = value
        if self.reference is not None and step not in self.differ:
            want = self.reference.steps.get(step)
            if value != want:
                raise AssertionError(f"step {step!r} through the tunnel: {value!r}; "
                                     f"served directly: {want!r}")

    def failed_loads(self, ignore=()):
        """Every answer of 400 or more that the browser got from this site since the last call
        (pages, scripts, styles, pictures, API calls), as (path, status), but for paths that
        begin with one of `ignore`."""
        out = set()
        for entry in self.w.driver.get_log("performance"):
            m = json.loads(entry["message"])["message"]
            if m.get("method") != "Network.responseReceived":
                continue
            r = m["params"]["response"]
            path = self.local(r["url"]).split("?")[0]
            # The browser asks for the icon at the host's root, which is this site's root only
            # when served directly.
            if r["status"] >= 400 and not path.startswith(("OUTSIDE", "favicon.ico") +
                                                          tuple(ignore)):
                out.add((path, r["status"]))
        return sorted(out)

    def local(self, url):
        """An address of this site as a path below its base ("" for the base itself); anything
        else as it is, so that a link that leaves the site shows."""
        return url[len(self.base):] if url.startswith(self.base) else "OUTSIDE " + url


class AppTest(unittest.TestCase):
    """Starts the service and a daemon publishing `folder` with PHP, and a browser."""

    def setUp(self):
        self.w = harness.World(keep=bool(os.environ.get("WENDLO_KEEP")))
        self.extra = []
        self.bad = self.failures_so_far()

    def failures_so_far(self):
        r = self._outcome.result
        return len(r.failures) + len(r.errors)

    def tearDown(self):
        if self.failures_so_far() > self.bad:
            # The programs' logs usually say why; they go with the temporary folder.
            print("\n" + self.w.logs(), file=sys.stderr)
            for s in self.extra:
                log = getattr(getattr(s, "proc", None), "log", None)
                if log:
                    print(f"---- {os.path.basename(log)}\n" + harness.read(log)[-4000:],
                          file=sys.stderr)
        for s in reversed(self.extra):
            try:
                s.stop()
            except Exception:
                pass
        self.w.close()

    def publish(self, folder, slug):
        w = self.w
        w.start_service()
        w.start_daemon()
        w.pair_by_api(slug=slug, root=folder, php=True)
        w.wait_online()
        return Site("tunnel", f"{w.service_url}/{slug}/", w)

    def direct(self, folder, name="php"):
        php = apps.PhpServer(folder, os.path.join(self.w.dir, f"{name}-direct.log"), self.w.env)
        self.extra.append(php)
        return Site("direct", php.url, self.w)

    def fresh_browser_state(self, site):
        """Forgets the cookies (the two sites share a host name, so cookies cross between them)
        and the first site's stored data, so that the second flow starts as a new visitor."""
        d = self.w.driver
        d.get("about:blank")
        d.execute_cdp_cmd("Network.clearBrowserCookies", {})
        origin = urllib.parse.urlsplit(site.base)
        d.execute_cdp_cmd("Storage.clearDataForOrigin", {
            "origin": f"{origin.scheme}://{origin.netloc}", "storageTypes": "all"})

    def compare(self, app, tunnel, direct, differ=()):
        """Prints both flows side by side and checks that they agree, but for the steps named in
        `differ`, whose difference is meant (and checked by the caller)."""
        print(f"\n{app}: step | through the tunnel | served directly", file=sys.stderr)
        for step in tunnel.steps:
            print(f"  {step} | {tunnel.steps[step]!r} | {direct.steps.get(step)!r}",
                  file=sys.stderr)
        for step in tunnel.steps:
            if step not in differ:
                self.assertEqual(tunnel.steps[step], direct.steps.get(step),
                                 f"{app}: step {step!r} differs through the tunnel")


# ---- DokuWiki ----------------------------------------------------------------------------------

def by(css):
    from selenium.webdriver.common.by import By
    return By.CSS_SELECTOR, css


def find(w, css, timeout=30):
    return wait_for(lambda: w.driver.find_element(*by(css)), timeout, css)


def click(w, css, timeout=30):
    """Clicks the element once it can take the click (panels slide in, buttons wait for the page's
    script): a refused click is tried again until `timeout`."""
    def once():
        e = w.driver.find_element(*by(css))
        if not (e.is_displayed() and e.is_enabled()):
            return False
        e.click()
        return True
    return wait_for(once, timeout, f"a click on {css}")


def click_and_load(w, css, timeout=60):
    """Clicks a link or a form's button and waits for the next page to have loaded, so that
    nothing of the page before is mistaken for the answer."""
    old = w.driver.find_element(*by("html"))
    click(w, css)

    def gone():
        try:
            old.tag_name
            return False
        except Exception:  # the old page's element no longer exists
            return True
    wait_for(gone, timeout, f"the page after clicking {css}")
    page_ready(w)


def finds(w, css):
    return w.driver.find_elements(*by(css))


def fill(w, css, text):
    e = find(w, css)
    e.clear()
    e.send_keys(text)
    return e


def page_ready(w):
    wait_for(lambda: w.js("return document.readyState") == "complete", 60, "the page to load")


def dokuwiki_flow(site, image_path, image):
    """Drives one DokuWiki copy from its installer to the log-out; fills site.steps."""
    w = site.w
    d = w.driver
    base = site.base

    # Installer.
    d.get(base + "install.php")
    page_ready(w)
    fill(w, "#title", "Apps Wiki")
    fill(w, "#superuser", ADMIN[0])
    fill(w, "#fullname", ADMIN[1])
    fill(w, "#email", ADMIN[2])
    fill(w, "#password", ADMIN[3])
    fill(w, "#confirm", ADMIN[3])
    if find(w, "#allowreg").is_selected():
        click(w, "#allowreg")
    if find(w, "#pop").is_selected():
        click(w, "#pop")
    site.shot("dokuwiki", "1-install")
    click_and_load(w, "button[type=submit][name=submit]")
    done = wait_for(lambda: "configuration was finished successfully" in d.page_source
                    or finds(w, "div.error"), 60, "the installer's answer")
    errors = [e.text for e in finds(w, "div.error")]
    site.record("install", errors or "finished")
    site.shot("dokuwiki", "2-installed")
    assert done and not errors, errors

    # The home page; the wiki's links must stay on the site.
    d.get(base + "doku.php")
    page_ready(w)
    login = find(w, "li.action.login a")
    site.record("home", (d.title, site.local(login.get_attribute("href").split("?")[0])))

    # Log in: the answer sets the session and the log-in cookies and sends the visitor back.
    login.click()
    fill(w, "#dw__login input[name=u]", ADMIN[0])
    fill(w, "#dw__login input[name=p]", ADMIN[3])
    click_and_load(w, "#dw__login button[type=submit]")
    # (A log-in whose cookies got lost shows the form again, without an error.)
    user = finds(w, "#dokuwiki__usertools li.user") or finds(w, "div.error") or \
        finds(w, "#dw__login")
    # The wiki names its log-in cookie after its base path: "DW" and a digest.
    cookies = sorted("DW<digest>" if re.fullmatch(r"DW[0-9a-f]{32}", c["name"]) else c["name"]
                     for c in d.get_cookies())
    shown = user[0].text if user else d.title
    site.record("login", (shown, site.local(d.current_url).split("?")[0], cookies))
    assert finds(w, "#dokuwiki__usertools li.user"), shown

    # Edit and save a page that shows the picture uploaded next.
    media_id = "apps:" + image_path
    d.get(base + "doku.php?id=apps:test_page&do=edit")
    page_ready(w)
    text = (f"====== Test page ======\n\nA page saved by the browser test: {WORD}, "
            f"Grüße aus Zürich.\n\n{{{{{media_id}?400}}}}\n")
    fill(w, "#wiki__text", text)
    click_and_load(w, "#edbtn__save")
    wait_for(lambda: finds(w, "h1#test_page") or finds(w, "div.error"), 60, "the saved page")
    site.record("save", (find(w, "div.page h1").text, WORD in find(w, "div.page").text,
                         site.local(d.current_url)))

    # Upload the picture through the media manager.
    d.get(base + "doku.php?do=media&ns=apps&tab_files=upload")
    page_ready(w)
    upload = find(w, "#mediamanager__page input[type=file]")
    upload.send_keys(image_path_on_disk(w, image_path))
    # The uploader lists the chosen file with its name in an editable field; the name is kept.
    wait_for(lambda: finds(w, "#mediamanager__page input.edit") or finds(w, "#upload__name"),
             30, "the chosen file")
    site.shot("dokuwiki", "3-upload-chosen")
    button = wait_for(lambda: [b for b in finds(w, "#mediamanager__page button, "
                                                   "#mediamanager__page input[type=submit]")
                               if b.is_displayed() and "upload" in
                               (b.text + (b.get_attribute("value") or "")).lower()],
                      30, "the upload button")
    button[0].click()
    wait_for(lambda: finds(w, ".qq-upload-success") or finds(w, ".qq-upload-fail") or
             finds(w, "div.success") or finds(w, "div.error"), 120, "the upload's answer")
    failed = [e.text for e in finds(w, ".qq-upload-fail, div.error") if e.text]
    site.shot("dokuwiki", "4-uploaded")
    # The stored file, fetched back as a visitor: the same bytes.
    st, _, body = http(base + "lib/exe/fetch.php?media=" + urllib.parse.quote(media_id))
    site.record("upload", (failed, st, len(body), apps.sha256(body) == apps.sha256(image)))

    # The page now shows the picture.
    d.get(base + "doku.php?id=apps:test_page")
    page_ready(w)
    img = find(w, "div.page img.media")
    wait_for(lambda: w.js("return arguments[0].complete && arguments[0].naturalWidth", img),
             60, "the picture to load")
    src = site.local(img.get_attribute("src"))
    site.record("page with picture", (w.js("return arguments[0].naturalWidth", img),
                                      urllib.parse.unquote(src.split("?")[0])))
    site.shot("dokuwiki", "5-page")

    # Search: the index is built by the wiki's background task, which a page view starts.
    def searched():
        d.get(base + "doku.php?do=search&q=" + WORD)
        page_ready(w)
        hits = [a.text for a in finds(w, "div.search_results a.wikilink1, "
                                         "div.search_fulltextresult a.wikilink1")]
        return hits or None
    site.record("search", wait_for(searched, 90, "the page in the search results"))
    site.shot("dokuwiki", "6-search")

    # An admin page: the user manager lists the administrator.
    d.get(base + "doku.php?do=admin")
    page_ready(w)
    admin_items = sorted(a.text for a in finds(w, "ul.admin_tasks a"))[:4]
    d.get(base + "doku.php?do=admin&page=usermanager")
    page_ready(w)
    users = [td.text for td in finds(w, "#user__manager td.username, #user__manager td")
             if td.text == ADMIN[0]]
    site.record("admin", (admin_items, users[:1]))
    # The wiki checks that visitors cannot read its data folder (a warning appears when they can).
    d.get(base + "doku.php?do=admin")
    page_ready(w)
    wait_for(lambda: not finds(w, "#security__check") or
             finds(w, "#security__check.error"), 30, "the data folder check")
    site.record("data folder check", "warning" if finds(w, "#security__check.error")
                else "secured")
    site.shot("dokuwiki", "7-admin")

    # Log out.
    click_and_load(w, "li.action.logout a")
    wait_for(lambda: finds(w, "li.action.login a"), 60, "the log-in link after logging out")
    site.record("logout", (bool(finds(w, "#dokuwiki__usertools li.user")),
                           site.local(d.current_url).split("?")[0]))
    site.shot("dokuwiki", "8-logged-out")
    # Nothing the pages asked for failed on one road only (the data folder's check picture is
    # the data folder check above).
    site.record("failed loads", site.failed_loads(ignore=("data/",)))


def image_path_on_disk(w, name):
    return os.path.join(w.dir, "upload", name)


class DokuWiki(AppTest):
    def test_dokuwiki_through_the_tunnel_as_served_directly(self):
        w = self.w
        os.makedirs(os.path.join(w.dir, "upload"))
        image = apps.write_png(image_path_on_disk(w, IMAGE_NAME), 820, 820)
        tunnel_copy = apps.make_dokuwiki(os.path.join(w.dir, "wiki-tunnel"))
        direct_copy = apps.make_dokuwiki(os.path.join(w.dir, "wiki-direct"))
        for copy in (tunnel_copy, direct_copy):
            # Keep names as their author wrote them, so that the picture's name stays non-ASCII;
            # the wiki's own "nice" addresses, doku.php/<page>, which need the path information
            # after the script's name; ask the Internet for no update news.
            with open(os.path.join(copy, "conf", "local.protected.php"), "w") as f:
                f.write("<?php\n$conf['deaccent'] = 0;\n$conf['userewrite'] = 2;\n"
                        "$conf['updatecheck'] = 0;\n")
        tunnel = self.publish(tunnel_copy, "wiki")
        direct = self.direct(direct_copy, "dokuwiki")
        w.open_browser(load=False)
        # The direct copy first: it is what the tunnel's copy is held against.
        dokuwiki_flow(direct, IMAGE_NAME, image)
        self.fresh_browser_state(direct)
        tunnel.reference, tunnel.differ = direct, ("data folder check",)
        dokuwiki_flow(tunnel, IMAGE_NAME, image)
        # PHP's own server has no rule for the wiki's private folders; the program keeps them.
        self.compare("DokuWiki", tunnel, direct, differ=("data folder check",))
        self.assertEqual(tunnel.steps["data folder check"], "secured")
        for path in ("data/pages/apps/test_page.txt", "conf/users.auth.php", "conf/local.php",
                     "data/dont-panic-if-you-see-this-in-your-logs-it-means-your-directory-"
                     "permissions-are-correct.png", "conf/acl.auth.php"):
            st, _, body = http(tunnel.base + path)
            self.assertEqual(st, 403, f"{path}: {body[:200]!r}")


# ---- WordPress ---------------------------------------------------------------------------------

WP_TITLE = "Apps Blog"
POST_TITLE = "A post through the tunnel"
POST_SLUG = "a-post-through-the-tunnel"
WP_IMAGE = "café_terrasse.png"


def wordpress_flow(site, db, dbname, image):
    """Drives one WordPress copy from its first visit to the log-out; fills site.steps."""
    w = site.w
    d = w.driver
    base = site.base

    # The first visit leads to the set-up wizard, which asks for the database.
    d.get(base)
    page_ready(w)
    wait_for(lambda: "setup-config.php" in d.current_url or finds(w, "a.button"), 30,
             "the wizard's first page")
    if "setup-config.php" not in d.current_url:
        click_and_load(w, "a.button")  # "Create a Configuration File"
    site.record("first visit", site.local(d.current_url).split("?")[0])
    click_and_load(w, "a.button[href*='step=1']")  # "Let's go!"
    fill(w, "#dbname", dbname)
    fill(w, "#uname", "wp")
    fill(w, "#pwd", "wp-secret")
    fill(w, "#dbhost", "localhost:" + db.socket)
    fill(w, "#prefix", "wp_")
    site.shot("wordpress", "1-database")
    click_and_load(w, "input[type=submit][name=submit]")
    run = wait_for(lambda: finds(w, "a.button[href*='install.php']") or finds(w, "h1"), 60,
                   "the wizard's second page")
    site.record("database", [e.text for e in finds(w, "h1")] or run[0].text)
    click_and_load(w, "a.button[href*='install.php']")  # "Run the installation"

    fill(w, "#weblog_title", WP_TITLE)
    fill(w, "#user_login", ADMIN[0])
    pw = find(w, "#pass1")
    pw.clear()
    pw.send_keys(ADMIN[3])
    fill(w, "#admin_email", ADMIN[2])
    site.shot("wordpress", "2-install")
    click_and_load(w, "#submit", 120)
    site.record("install", find(w, "h1").text)
    site.shot("wordpress", "3-installed")
    # Where WordPress thinks it lives: its own pages' links are built from this.
    stored = db.sql(f"SELECT option_value FROM `{dbname}`.wp_options WHERE option_name IN "
                    "('siteurl', 'home') ORDER BY option_name").stdout.split()[1:]
    site.record("stored address", [site.local(u + "/") for u in stored])

    # Log in: the answer sets several cookies; the dashboard follows, not the log-in form again.
    click_and_load(w, "a.button[href*='wp-login.php']")
    fill(w, "#user_login", ADMIN[0])
    fill(w, "#user_pass", ADMIN[3])
    # A log-in whose cookies got lost comes back to the form ("reauth=1"), without an error.
    click_and_load(w, "#wp-submit")
    site.record("login", (site.local(d.current_url), [e.text for e in finds(w, "#login_error")],
                          [e.text for e in finds(w, "#wpbody h1")][:1]))
    site.shot("wordpress", "4-dashboard")

    # Pretty permalinks: the post's name right below the site.
    d.get(base + "wp-admin/options-permalink.php")
    page_ready(w)
    click(w, "#custom_selection")
    fill(w, "#permalink_structure", "/%postname%/")
    click_and_load(w, "#submit")
    wait_for(lambda: finds(w, "#setting-error-settings_updated, .notice-success, .updated"),
             60, "the permalinks to be saved")
    site.record("permalinks", find(w, "#permalink_structure").get_attribute("value"))

    # The picture, through the plain upload form (a multipart POST of about 2 MB).
    d.get(base + "wp-admin/media-new.php?browser-uploader")
    page_ready(w)
    find(w, "#async-upload").send_keys(image_path_on_disk(w, WP_IMAGE))
    click_and_load(w, "#html-upload", 120)
    wait_for(lambda: "upload.php" in d.current_url or finds(w, "div.error"), 120,
             "the upload's answer")
    page_ready(w)

    # A new post in the block editor, with the picture in it, published.
    d.get(base + "wp-admin/post-new.php")
    page_ready(w)
    wait_for(lambda: w.js("return !!(window.wp && wp.data && wp.data.select('core/editor')"
                          " && wp.data.select('core/editor').getCurrentPostId())"), 60,
             "the block editor")
    # The editor's welcome guide covers the page on a first visit.
    w.js("const s = wp.data.select('core/edit-post');"
         "if (s.isFeatureActive('welcomeGuide'))"
         " wp.data.dispatch('core/edit-post').toggleFeature('welcomeGuide');")
    media = w.driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "wp.apiFetch({path: '/wp/v2/media?per_page=5'}).then(r => done(r.map("
        " m => [m.id, m.source_url, m.media_details && m.media_details.filesize || 0])),"
        " e => done('error: ' + JSON.stringify(e)));")
    assert isinstance(media, list) and media, media
    media_id, media_url = media[0][0], media[0][1]
    title = find(w, ".editor-post-title__input, h1.wp-block-post-title")
    title.click()
    title.send_keys(POST_TITLE)
    w.js("const b = wp.blocks;"
         "wp.data.dispatch('core/block-editor').insertBlocks(["
         " b.createBlock('core/paragraph', {content: arguments[0]}),"
         " b.createBlock('core/image', {id: arguments[1], url: arguments[2], alt: 'café'})]);",
         f"Published by the browser test: {WORD}, déjà vu.", media_id, media_url)
    site.shot("wordpress", "5-editor")
    click(w, ".editor-post-publish-panel__toggle")
    click(w, ".editor-post-publish-button")
    wait_for(lambda: w.js("return wp.data.select('core/editor').getCurrentPostAttribute("
                          "'status') === 'publish' && !wp.data.select('core/editor')"
                          ".isSavingPost()"), 60, "the post to be published")
    link = w.js("return wp.data.select('core/editor').getPermalink()")
    site.record("publish", site.local(link))

    # The post as a visitor sees it, under its permalink, with its picture.
    d.get(link)
    page_ready(w)
    img = find(w, "main img, .wp-block-image img")
    wait_for(lambda: w.js("return arguments[0].complete && arguments[0].naturalWidth", img),
             60, "the picture to load")
    st, _, body = http(media_url)
    site.record("post", (d.title.split(" – ")[0], WORD in find(w, "main, body").text,
                         site.local(img.get_attribute("src").split("?")[0]).rsplit("/", 1)[-1],
                         w.js("return arguments[0].naturalWidth", img),
                         st, apps.sha256(body) == apps.sha256(image)))
    site.shot("wordpress", "6-post")

    # The REST API under its pretty address. (Not index.php/wp-json/: below a prefix of "/wp"
    # WordPress itself strips "wp" from the path information's "wp-json", on any server.)
    rest = {}
    for path in ("wp-json/", "wp-json/wp/v2/posts"):
        st, hdrs, body = http(base + path)
        try:
            doc = json.loads(body)
        except ValueError:
            doc = None
        if isinstance(doc, dict):
            rest[path] = (st, doc.get("name"), site.local(doc.get("home", "") + "/"))
        elif isinstance(doc, list):
            rest[path] = (st, [p["title"]["rendered"] for p in doc],
                          [site.local(p["link"]) for p in doc])
        else:
            rest[path] = (st, hdrs.get("Content-Type"), body[:80])
    site.record("rest", rest)

    # Log out, from the admin bar's menu; the admin pages ask for a log-in again.
    d.get(base + "wp-admin/")
    page_ready(w)
    out = find(w, "#wp-admin-bar-logout a").get_attribute("href")
    d.get(out)
    wait_for(lambda: finds(w, "#login .message, #login .notice"), 60, "the log-out's answer")
    message = find(w, "#login .message, #login .notice").text
    site.shot("wordpress", "7-logged-out")
    d.get(base + "wp-admin/")
    page_ready(w)
    site.record("logout", (message, site.local(d.current_url).split("?")[0],
                           bool(finds(w, "#wpadminbar"))))
    site.record("failed loads", site.failed_loads())


class WordPress(AppTest):
    def test_wordpress_through_the_tunnel_as_served_directly(self):
        w = self.w
        os.makedirs(os.path.join(w.dir, "upload"))
        image = apps.write_png(image_path_on_disk(w, WP_IMAGE), 820, 820, seed=2)
        db = apps.MariaDB(os.path.join(w.dir, "db"), w.env)
        self.extra.append(db)
        for name in ("wp_tunnel", "wp_direct"):
            db.sql(f"CREATE DATABASE `{name}`")
        db.sql("CREATE USER 'wp'@'localhost' IDENTIFIED BY 'wp-secret';"
               "GRANT ALL ON `wp\\_tunnel`.* TO 'wp'@'localhost';"
               "GRANT ALL ON `wp\\_direct`.* TO 'wp'@'localhost';")
        tunnel_copy = apps.make_wordpress(os.path.join(w.dir, "blog-tunnel"))
        direct_copy = apps.make_wordpress(os.path.join(w.dir, "blog-direct"))
        # A slug that begins the application's own paths (wp-admin, wp-json): the prefix must be
        # told from them.
        tunnel = self.publish(tunnel_copy, "wp")
        direct = self.direct(direct_copy, "wordpress")
        w.open_browser(load=False)
        wordpress_flow(direct, db, "wp_direct", image)
        self.fresh_browser_state(direct)
        tunnel.reference = direct
        wordpress_flow(tunnel, db, "wp_tunnel", image)
        self.compare("WordPress", tunnel, direct)
        # What the wizard wrote (the database password) is not for visitors.
        st, _, body = http(tunnel.base + "wp-config.php")
        self.assertNotIn(b"wp-secret", body)
        # A folder asked for without its slash is sent to its slash (PHP's own server answers
        # with its index in place, so that the page's relative links miss), at the public address.
        for folder in ("wp-admin", "wp-content/themes"):
            st, hdrs, _ = http(tunnel.base + folder)
            self.assertIn(st, (301, 302, 307, 308), folder)
            self.assertEqual(urllib.parse.urljoin(tunnel.base + folder, hdrs.get("Location")),
                             tunnel.base + folder + "/")


# ---- media -------------------------------------------------------------------------------------

class Media(AppTest):
    def test_audio_seeks_and_a_large_file_downloads_by_ranges(self):
        w = self.w
        # A tone longer than one answer may carry, so that playing it needs ranges.
        wav = os.path.join(w.site, "tone.wav")
        size = apps.write_wav(wav, 400)
        self.assertGreater(size, 5 * 1024 * 1024)
        with open(os.path.join(w.site, "player.html"), "w") as f:
            f.write("<!doctype html><title>player</title>"
                    "<audio id=a controls preload=metadata src='tone.wav'></audio>"
                    "<button id=play onclick=\"document.getElementById('a').play()\">play"
                    "</button>\n")
        os.makedirs(os.path.join(w.site, "album"))
        with open(os.path.join(w.site, "album", "index.html"), "w") as f:
            f.write("<!doctype html><title>album</title><img src='cover.png'>\n")
        big = os.urandom(12 * 1024 * 1024)
        with open(os.path.join(w.site, "big.bin"), "wb") as f:
            f.write(big)
        w.start_service()
        w.start_daemon()
        w.pair_by_api(slug="media")
        w.wait_online()
        base = f"{w.service_url}/media/"

        # A folder without its slash goes to its slash, where its relative links work.
        st, hdrs, _ = http(base + "album?x=1")
        self.assertIn(st, (301, 302, 307, 308))
        self.assertEqual(urllib.parse.urljoin(base + "album", hdrs.get("Location")),
                         base + "album/?x=1")

        # Downloaded whole in parts of the largest size an answer may have, as a download
        # manager does.
        part = 5 * 1024 * 1024
        got = bytearray()
        for start in range(0, len(big), part):
            end = min(start + part, len(big)) - 1
            st, hdrs, body = http(base + "big.bin", headers={"Range": f"bytes={start}-{end}"})
            self.assertEqual((st, hdrs.get("Content-Range"), len(body)),
                             (206, f"bytes {start}-{end}/{len(big)}", end - start + 1))
            got += body
        self.assertEqual(apps.sha256(got), apps.sha256(big))
        # The last bytes, and a range past the end.
        st, hdrs, body = http(base + "big.bin", headers={"Range": "bytes=-1000"})
        self.assertEqual((st, body), (206, big[-1000:]))
        st, hdrs, _ = http(base + "big.bin", headers={"Range": f"bytes={len(big)}-"})
        self.assertEqual((st, hdrs.get("Content-Range")), (416, f"bytes */{len(big)}"))
        # Whole, without a range, it is either all of it or a refusal, never a part as the whole.
        st, hdrs, body = http(base + "big.bin")
        if st == 200:
            self.assertEqual(apps.sha256(body), apps.sha256(big))
        else:
            self.assertGreaterEqual(st, 400)

        # The browser's player: it learns the length, seeks near the end and plays from there.
        w.open_browser(load=False)
        w.driver.get(base + "player.html")
        page_ready(w)
        duration = wait_for(lambda: w.js("const a = document.getElementById('a');"
                                         "return a.readyState >= 1 && isFinite(a.duration) &&"
                                         " a.duration"), 60, "the audio's length")
        self.assertAlmostEqual(duration, 400, delta=1)
        w.js("const a = document.getElementById('a'); a.muted = true; a.currentTime = 300;")
        wait_for(lambda: w.js("const a = document.getElementById('a');"
                              "return !a.seeking && a.readyState >= 3"), 60, "the seek")
        w.el("play").click()  # a click of the visitor's: the browser lets the page play
        wait_for(lambda: w.js("const a = document.getElementById('a');"
                              "return !a.seeking && a.currentTime > 300.2 && !a.error"),
                 60, "playing from the seek point", lambda: w.js(
                     "const a = document.getElementById('a'); return [a.currentTime, a.paused,"
                     " a.seeking, a.readyState, a.networkState, a.error && a.error.message]"))
        error = w.js("const a = document.getElementById('a'); return a.error && a.error.code")
        self.assertFalse(error)
        # The player asked for the part it needed, and got just that part.
        parts = []
        for entry in w.driver.get_log("performance"):
            m = json.loads(entry["message"])["message"]
            if m.get("method") == "Network.responseReceived":
                r = m["params"]["response"]
                if r["url"].endswith("/tone.wav"):
                    h = {k.lower(): v for k, v in r["headers"].items()}
                    parts.append((r["status"], h.get("content-range", "")))
        later = [p for p in parts if p[0] == 206 and not p[1].startswith("bytes 0-")]
        self.assertTrue(later, parts)
        if SHOTS:
            w.screenshot(os.path.join(SHOTS, "media-player.png"))


MISSING = {"DokuWiki": apps.missing_dokuwiki, "WordPress": apps.missing_wordpress,
           "Media": lambda: None}

if __name__ == "__main__":
    # One application a run (ctest runs each as a test of its own): its missing packages skip it.
    names = [a.split(".")[0] for a in sys.argv[1:] if not a.startswith("-")] or list(MISSING)
    why = harness.missing_browser() or next(
        (f"{n}: {MISSING[n]()}" for n in names if n in MISSING and MISSING[n]()), None)
    if why:
        print("skipped:", why)
        sys.exit(77)
    unittest.main(verbosity=2)
