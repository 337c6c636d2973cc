#!/usr/bin/python3
"""The real program installs a signed update from a local HTTPS feed and restarts into it.

A copy of the built program is the "installed" one; the feed offers 1.0.18: the same program
with a marker appended (a different file that still runs). The page asks check_update and
install_update through the page interface; the process must then run the new file under the
installed name (same pid, its executable now the new file), and end with status 0 on SIGTERM.
Needs DISPLAY and a session bus (tests/support/with-services).
"""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, fn, timeout=30.0, interval=0.1):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = fn()
            if last:
                return last
        except Exception as e:
            last = e
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what} (last: {last!r})")


def webdriver(port, method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read())["value"]
    except urllib.error.HTTPError as e:
        raise AssertionError(f"{method} {path}: {e.code} {e.read().decode(errors='replace')}") from None


INVOKE = """
const [cmd, done] = arguments;
window.__VREL__.invoke(cmd, {}).then(
  v => done(JSON.stringify({ok: true, value: v})),
  e => done(JSON.stringify({ok: false, error: e})));
"""


def window_titled(title):
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    return f'"{title}"' in tree


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--wrapper", required=True)
    opts = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        print("DISPLAY is not set: run inside tests/support/with-services", file=sys.stderr)
        return 1

    tmp = tempfile.mkdtemp(prefix="vrel-update-")
    procs = []
    log = open(os.path.join(tmp, "driver.log"), "w")
    ok = False
    try:
        app = os.path.join(tmp, "app")
        os.makedirs(app)
        installed = os.path.join(app, "vrel")
        shutil.copy2(opts.binary, installed)
        with open(opts.binary, "rb") as f:
            new_program = f.read() + b"\n# vrel 1.0.18 (test build)\n"
        with open(os.path.join(tmp, "new-vrel"), "wb") as f:
            f.write(new_program)

        # Throw-away CA, the feed server, a key pair and the published update.
        subprocess.run([os.path.join(SOURCE, "tests/support/servers/make-test-ca.sh"), os.path.join(tmp, "tls"),
                        "127.0.0.1"], check=True)
        feed_dir = os.path.join(tmp, "feed")
        os.makedirs(feed_dir)
        server = subprocess.Popen(["/usr/bin/python3", os.path.join(SOURCE, "tests/support/servers/update_feed.py"),
                                   "--dir", feed_dir, "--cert", os.path.join(tmp, "tls/server.crt"),
                                   "--key", os.path.join(tmp, "tls/server.key")],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        procs.append(server)
        ports = json.loads(server.stdout.readline())
        base = f"https://127.0.0.1:{ports['https']}/"
        tool = os.path.join(SOURCE, "tools/publish-update")
        pubkey = subprocess.run([tool, "keygen", os.path.join(tmp, "keys")], check=True, capture_output=True,
                                text=True).stdout.strip()
        subprocess.run([tool, "publish", "--key", os.path.join(tmp, "keys/vrel-update.key"), "--version", "1.0.18",
                        "--url-base", base, "--program", os.path.join(tmp, "new-vrel"), "--out", feed_dir,
                        "--notes", "Nytt"], check=True, capture_output=True)

        status_dir = os.path.join(tmp, "status")
        os.makedirs(status_dir)
        env = dict(os.environ)
        for name in ("data", "config", "cache"):
            os.makedirs(os.path.join(tmp, name))
        env.update({
            "XDG_DATA_HOME": os.path.join(tmp, "data"),
            "XDG_CONFIG_HOME": os.path.join(tmp, "config"),
            "XDG_CACHE_HOME": os.path.join(tmp, "cache"),
            "VREL_AUTOMATION": "1",
            "VREL_TEST_BINARY": installed,
            "VREL_TEST_STATUS_DIR": status_dir,
            "VREL_TEST_UPDATE_ENDPOINT": base + "latest.json",
            "VREL_TEST_UPDATE_PUBKEY": pubkey,
            "SSL_CERT_FILE": os.path.join(tmp, "tls/ca.crt"),
        })
        port = free_port()
        driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env, stdout=log,
                                  stderr=subprocess.STDOUT)
        procs.append(driver)
        wait_for("WebKitWebDriver", lambda: webdriver(port, "GET", "/status")["ready"])
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": opts.wrapper, "args": []}}}}
        sid = webdriver(port, "POST", "/session", caps)["sessionId"]
        wait_for("the page interface",
                 lambda: webdriver(port, "POST", f"/session/{sid}/execute/sync",
                                   {"script": "return !!window.__VREL__", "args": []}))
        pid = int(wait_for("the pid file", lambda: open(os.path.join(status_dir, "pid")).read().strip()))
        old_inode = os.stat(f"/proc/{pid}/exe").st_ino

        found = json.loads(webdriver(port, "POST", f"/session/{sid}/execute/async",
                                     {"script": INVOKE, "args": ["check_update"]}))
        assert found == {"ok": True, "value": {"version": "1.0.18", "current": "1.0.17", "notes": "Nytt"}}, found
        # install_update never answers on success: start it and watch the process.
        webdriver(port, "POST", f"/session/{sid}/execute/sync",
                  {"script": "window.__VREL__.invoke('install_update', {}); return true", "args": []})

        def restarted():
            with open(installed, "rb") as f:
                if f.read() != new_program:
                    return False
            exe = os.stat(f"/proc/{pid}/exe")
            return exe.st_ino == os.stat(installed).st_ino and exe.st_ino != old_inode

        wait_for("the restart into the new program", restarted, timeout=60)
        assert os.readlink(f"/proc/{pid}/exe") == installed
        assert sorted(os.listdir(app)) == ["vrel"], os.listdir(app)  # no staging folder left
        assert not os.path.exists(os.path.join(status_dir, "status")), "the process ended instead of restarting"

        # The new program comes up with its window and ends normally.
        wait_for("the new program's window", lambda: window_titled("Vrel"), timeout=60)
        time.sleep(1)
        os.kill(pid, signal.SIGTERM)
        status = wait_for("the new program to end",
                          lambda: open(os.path.join(status_dir, "status")).read().strip(), timeout=60)
        assert status == "0", f"exit status {status}"
        print("ok: update installed, program restarted into it")
        ok = True
    finally:
        try:
            pid_text = open(os.path.join(tmp, "status", "pid")).read().strip()
            if not os.path.exists(os.path.join(tmp, "status", "status")):
                os.kill(int(pid_text), signal.SIGKILL)
        except (OSError, ValueError):
            pass
        for p in reversed(procs):
            if p.stdin:
                p.stdin.close()
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        log.close()
        if not ok:
            with open(os.path.join(tmp, "driver.log")) as f:
                sys.stderr.write("--- WebKitWebDriver and vrel output ---\n" + f.read())
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
