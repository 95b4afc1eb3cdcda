"""The console pairing wizard in a pseudo-terminal, as a person at a terminal uses it: each prompt
waits on its own line for the answer, which the terminal echoes; refused answers are explained and
asked again. Runs the real program against the development service."""

import os
import select
import subprocess
import sys
import tempfile
import time

BIN = os.environ.get("WENDLO_BIN_DIR", "")
CODE = "135790"


def main():
    if not BIN:
        print("WENDLO_BIN_DIR is not set")
        return 1
    with tempfile.TemporaryDirectory(prefix="wendlo-pty-") as d:
        env = dict(os.environ)
        for var in ("HOME", "XDG_CONFIG_HOME", "APPDATA", "LOCALAPPDATA"):
            env[var] = os.path.join(d, var.lower())
            os.makedirs(env[var])
        addr = os.path.join(d, "service.addr")
        service = subprocess.Popen(
            [os.path.join(BIN, "wendlo-devservice"), "--listen", "127.0.0.1:0", "--code", CODE,
             "--outbox", os.path.join(d, "outbox.txt"), "--addr-file", addr],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        try:
            end = time.monotonic() + 60
            while not (os.path.exists(addr) and open(addr).read().strip()):
                if time.monotonic() > end:
                    print("the service did not start")
                    return 1
                time.sleep(0.05)
            url = open(addr).read().strip()
            site = os.path.join(d, "site")
            os.makedirs(site)
            with open(os.path.join(site, "index.html"), "w") as f:
                f.write("<p>hi</p>\n")
            return run_wizard(url, os.path.join(d, "config.json"), site, d, env)
        finally:
            service.kill()
            service.wait()


def run_wizard(url, cfg, site, d, env):
    master, slave = os.openpty()
    proc = subprocess.Popen([os.path.join(BIN, "wendlod"), "pair", "-config", cfg, "-server", url],
                            stdin=slave, stdout=slave, stderr=slave, env=env, close_fds=True)
    os.close(slave)
    seen = b""
    last = ""  # what was shown up to the end of the last expected text

    def expect(text, timeout=30):
        nonlocal seen
        want = text.encode()
        end = time.monotonic() + timeout
        while want not in seen:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError(f"waited for {text!r}; the terminal shows:\n{seen.decode(errors='replace')}")
            r, _, _ = select.select([master], [], [], left)
            if r:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    chunk = b""
                if not chunk:
                    raise AssertionError(f"the wizard ended before {text!r}:\n{seen.decode(errors='replace')}")
                seen += chunk
        nonlocal last
        at = seen.index(want) + len(want)
        last = (last + seen[:at].decode(errors="replace"))[-400:]
        seen = seen[at:]

    def answer(text):
        os.write(master, text.encode() + b"\n")

    try:
        steps = [
            # At a terminal the prompt ends without a line feed: the answer follows it.
            ("Account email: ", "dev@"),
            ("is not an e-mail address", None),
            ("Account email: ", "dev@example.test"),
            ("code sent", None),
            ("Code: ", "111111"),
            ("The code is wrong or has expired", None),
            ("Code (Enter sends a new one): ", CODE),
            ("the site's address becomes " + url + "/<slug>/: ", "no/slash"),
            ("invalid slug", None),
            ("<slug>/: ", "blog"),
            ("Root folder to serve: ", os.path.join(d, "missing")),
            ("folder not found: ", None),
            ("Root folder to serve: ", site),
            ("Cache mode (live|balanced|high) [live]: ", ""),
            ("Watch for file changes (y/n) [n]: ", "y"),
            ("Serve offline (y/n) [n]: ", ""),
            ("Sensitive-file scan (y/n) [y]: ", "yes"),
            ("paired and registered.", None),
            ("public URL: " + url + "/blog", None),
        ]
        for prompt, reply in steps:
            expect(prompt)
            if reply is not None:
                # The prompt stays on its line: nothing but the echo follows it.
                answer(reply)
                echo = reply + "\r\n"
                expect(echo)
                if not last.endswith(prompt + echo):
                    raise AssertionError(f"something came between {prompt!r} and the answer: {last!r}")
        if proc.wait(30) != 0:
            raise AssertionError(f"exit status {proc.returncode}")
        if '"paired": true' not in open(cfg).read():
            raise AssertionError("the configuration does not say paired")
    except AssertionError as e:
        print("FAIL:", e)
        proc.kill()
        return 1
    finally:
        os.close(master)
    print("ok: the wizard asked again after each refused answer and paired the device")
    return 0


if __name__ == "__main__":
    sys.exit(main())
