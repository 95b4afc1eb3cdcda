"""Real web applications for the browser tests: self-contained copies of Debian's DokuWiki and
WordPress, a private MariaDB server, PHP's own built-in server for serving a copy directly, and
small generated media files.

Everything lives in the caller's temporary folder and is stopped by the caller; nothing here
touches the system's copies of the applications or a system database.
"""

import getpass
import hashlib
import os
import re
import shutil
import signal
import struct
import subprocess
import zlib

import harness
from harness import wait_for

DOKUWIKI = "/usr/share/dokuwiki"
DOKUWIKI_CONF = "/etc/dokuwiki"
DOKUWIKI_DATA = "/var/lib/dokuwiki/data"
WORDPRESS = "/usr/share/wordpress"
PHP = shutil.which("php") or "/usr/bin/php"
# The folders DokuWiki refuses to start without (init_paths); an unreadable system copy of its
# data (the package keeps it private to the web server's account) still leaves them.
DOKUWIKI_DATA_DIRS = ("pages", "attic", "media", "media_attic", "media_meta", "meta", "cache",
                      "index", "locks", "tmp", "log")


def missing_php():
    if not os.access(PHP, os.X_OK):
        return "php is not installed (Debian package php-cli)"
    return None


def missing_dokuwiki():
    why = missing_php()
    if why:
        return why
    if not os.path.isfile(os.path.join(DOKUWIKI, "doku.php")):
        return "DokuWiki is not installed (Debian package dokuwiki)"
    return None


def missing_wordpress():
    why = missing_php()
    if why:
        return why
    if not os.path.isfile(os.path.join(WORDPRESS, "wp-login.php")):
        return "WordPress is not installed (Debian package wordpress)"
    if not os.path.isdir(os.path.join(WORDPRESS, "wp-content", "themes", "twentytwentythree")):
        return "no WordPress theme (Debian package wordpress-theme-twentytwentythree)"
    for prog in ("mariadbd", "mariadb-install-db", "mariadb"):
        if not shutil.which(prog, path=os.environ.get("PATH", "") + ":/usr/sbin"):
            return f"{prog} is not installed (Debian package mariadb-server)"
    out = subprocess.run([PHP, "-m"], capture_output=True, text=True).stdout.lower().split()
    for mod in ("mysqli", "gd"):
        if mod not in out:
            return f"PHP has no {mod} (Debian package php-{'mysql' if mod == 'mysqli' else mod})"
    return None


def _copy(src, dest):
    """A copy with every link followed, so that the folder holds real files only. (Python's own
    copy resolves a relative link against the current folder, not the link's, and loses it.)"""
    r = subprocess.run(["cp", "-RL", "--", src, dest], capture_output=True, text=True)
    if r.returncode != 0:
        raise OSError(f"cp -RL {src} {dest}: {r.stderr.strip()}")


def make_dokuwiki(dest):
    """A DokuWiki folder that needs nothing outside itself: the program, the package's settings
    in conf/ and its starting pages in data/, all below `dest`."""
    _copy(DOKUWIKI, dest)
    # The package's preload points the wiki at the system's settings and data.
    os.remove(os.path.join(dest, "inc", "preload.php"))
    # The package's link for the root's .htaccess points into /etc; the real one is the copy.
    conf = os.path.join(dest, "conf")
    os.makedirs(conf, exist_ok=True)
    for name in os.listdir(DOKUWIKI_CONF):
        if name in ("local.php", "users.auth.php", "acl.auth.php"):
            continue  # written by the installer
        src = os.path.join(DOKUWIKI_CONF, name)
        if os.path.isfile(src):
            shutil.copyfile(src, os.path.join(conf, name))
    # The package stores its data under /var/lib; a copy keeps it beside the program, where the
    # wiki's own default (and its check that the folder is not readable by visitors) expects it.
    main = os.path.join(conf, "dokuwiki.php")
    with open(main, encoding="utf-8") as f:
        text = f.read()
    text = re.sub(r"^\$conf\['savedir'\].*$", "$conf['savedir'] = './data';", text, flags=re.M)
    with open(main, "w", encoding="utf-8") as f:
        f.write(text)
    data = os.path.join(dest, "data")
    try:
        _copy(DOKUWIKI_DATA, data)
    except (shutil.Error, OSError):
        os.makedirs(data, exist_ok=True)
        for name in (".htaccess",):
            try:
                shutil.copyfile(os.path.join(DOKUWIKI, "data", name), os.path.join(data, name))
            except OSError:
                pass
    for d in DOKUWIKI_DATA_DIRS:
        os.makedirs(os.path.join(data, d), exist_ok=True)
    if not os.path.exists(os.path.join(data, ".htaccess")):
        with open(os.path.join(data, ".htaccess"), "w") as f:
            f.write("<IfModule mod_authz_core.c>\n    Require all denied\n</IfModule>\n"
                    "<IfModule !mod_authz_core.c>\n    Order allow,deny\n    Deny from all\n"
                    "</IfModule>\n")
    return dest


def make_wordpress(dest):
    """A WordPress folder without a configuration, so that its first visit starts the set-up
    wizard, which writes wp-config.php into the folder."""
    _copy(WORDPRESS, dest)
    # The package's own wp-config.php reads its settings from /etc/wordpress.
    os.remove(os.path.join(dest, "wp-config.php"))
    # A test asks nothing of the Internet (news, version checks): only the site itself answers.
    mu = os.path.join(dest, "wp-content", "mu-plugins")
    os.makedirs(mu, exist_ok=True)
    with open(os.path.join(mu, "local-only.php"), "w") as f:
        f.write("<?php\n// Requests to other hosts fail at once instead of waiting for a network.\n"
                "add_filter('pre_http_request', function ($pre, $args, $url) {\n"
                "    $site = parse_url(home_url(), PHP_URL_HOST);\n"
                "    return parse_url($url, PHP_URL_HOST) === $site ? $pre\n"
                "        : new WP_Error('http_request_blocked', 'no outside requests here');\n"
                "}, 10, 3);\n")
    return dest


class PhpServer:
    """PHP's built-in server on a folder, with no router: the folder served directly."""

    def __init__(self, root, log, env):
        # On a port the system picks, which the server names as it starts (its workers share it).
        self.proc = harness.Proc([PHP, "-S", "127.0.0.1:0", "-t", root], log,
                                 dict(env, PHP_CLI_SERVER_WORKERS="4"))

        def bound():
            if not self.proc.running():
                raise AssertionError("php -S ended:\n" + self.proc.output())
            return re.findall(r"Development Server \(http://127\.0\.0\.1:(\d+)\) started",
                              self.proc.output())
        self.port = int(wait_for(bound, 60, "php -S to name its port")[0])
        self.url = f"http://127.0.0.1:{self.port}/"

    def stop(self):
        self.proc.stop()


class MariaDB:
    """A MariaDB server of the test's own: a data folder made by mariadb-install-db, reached only
    through a socket in `dir`, run as the user running the test."""

    def __init__(self, dir, env):
        self.dir = dir
        self.datadir = os.path.join(dir, "data")
        self.socket = os.path.join(dir, "mysqld.sock")
        self.log = os.path.join(dir, "mariadb.log")
        self.env = env
        self.user = getpass.getuser()
        path = env.get("PATH", "") + ":/usr/sbin:/usr/bin"
        self.prog = {p: shutil.which(p, path=path) for p in
                     ("mariadbd", "mariadb-install-db", "mariadb")}
        os.makedirs(dir, exist_ok=True)
        r = subprocess.run([self.prog["mariadb-install-db"], "--no-defaults",
                            "--datadir=" + self.datadir, "--user=" + self.user,
                            "--auth-root-authentication-method=normal", "--skip-test-db",
                            "--skip-name-resolve"],
                           capture_output=True, text=True, env=env, timeout=300)
        if r.returncode != 0:
            raise AssertionError("mariadb-install-db failed:\n" + r.stdout + r.stderr)
        # Unix sockets take at most 107 bytes of path; a deep temporary folder needs a shorter one.
        if len(self.socket) > 100:
            self.socket = os.path.join("/tmp", f"wendlo-mariadb-{os.getpid()}.sock")
        self.proc = harness.Proc([self.prog["mariadbd"], "--no-defaults",
                                  "--datadir=" + self.datadir, "--socket=" + self.socket,
                                  "--skip-networking", "--user=" + self.user,
                                  "--pid-file=" + os.path.join(dir, "mariadbd.pid"),
                                  "--log-error=" + self.log, "--tmpdir=" + dir,
                                  "--innodb-buffer-pool-size=32M", "--skip-log-bin",
                                  "--innodb-flush-log-at-trx-commit=0"],
                                 os.path.join(dir, "mariadbd.out"), env)

        def up():
            if not self.proc.running():
                raise AssertionError("mariadbd ended:\n" + harness.read(self.log)[-4000:])
            return self.sql("SELECT 1", check=False).returncode == 0
        wait_for(up, 120, "mariadbd to accept connections")

    def sql(self, statement, check=True):
        r = subprocess.run([self.prog["mariadb"], "--no-defaults", "--socket=" + self.socket,
                            "-uroot", "-e", statement], capture_output=True, text=True,
                           env=self.env, timeout=60)
        if check and r.returncode != 0:
            raise AssertionError(f"{statement}: {r.stderr}")
        return r

    def database(self, name, user, password):
        self.sql(f"CREATE DATABASE `{name}`; CREATE USER '{user}'@'localhost' IDENTIFIED BY "
                 f"'{password}'; GRANT ALL ON `{name}`.* TO '{user}'@'localhost';")

    def stop(self):
        # The server shuts down cleanly on SIGTERM (it ignores SIGINT).
        if self.proc.running():
            try:
                os.killpg(self.proc.p.pid, signal.SIGTERM)
                self.proc.p.wait(60)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                pass
        self.proc.stop()
        if self.socket.startswith("/tmp/wendlo-mariadb-"):
            try:
                os.remove(self.socket)
            except OSError:
                pass


def write_png(path, width, height, seed=1):
    """An RGB PNG of noise (it does not compress: about 3 bytes a pixel) with a coloured band so
    that it is recognisable in a screenshot."""
    rnd = hashlib.sha256(str(seed).encode()).digest()
    rows = []
    state = int.from_bytes(rnd[:8], "little") | 1
    for y in range(height):
        # xorshift noise, fast enough in pure Python for a few megabytes
        row = bytearray(width * 3)
        for i in range(0, width * 3, 8):
            state ^= (state << 13) & 0xFFFFFFFFFFFFFFFF
            state ^= state >> 7
            state ^= (state << 17) & 0xFFFFFFFFFFFFFFFF
            row[i:i + 8] = state.to_bytes(8, "little")[:min(8, width * 3 - i)]
        if height // 3 <= y < 2 * height // 3:
            for x in range(width):
                row[3 * x] = 40 + row[3 * x] // 8
                row[3 * x + 1] = 120 + row[3 * x + 1] // 8
                row[3 * x + 2] = 200 + row[3 * x + 2] // 8
        rows.append(b"\x00" + bytes(row))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    png = (b"\x89PNG\r\n\x1a\n" +
           chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
           chunk(b"IDAT", zlib.compress(b"".join(rows), 1)) + chunk(b"IEND", b""))
    with open(path, "wb") as f:
        f.write(png)
    return png


def write_wav(path, seconds, rate=8000):
    """A mono 16-bit WAV file: a tone that steps up every second through 20 pitches."""
    import math
    blocks = []
    for k in range(20):
        f = 220 * 2 ** (k / 12)
        blocks.append(b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * f * i / rate)))
                               for i in range(rate)))
    frames = b"".join(blocks[s % 20] for s in range(seconds))
    head = (b"RIFF" + struct.pack("<I", 36 + len(frames)) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, 1, rate, 2 * rate, 2, 16) + b"data" +
            struct.pack("<I", len(frames)))
    with open(path, "wb") as f:
        f.write(head + frames)
    return len(head) + len(frames)


def sha256(data):
    return hashlib.sha256(data).hexdigest()
