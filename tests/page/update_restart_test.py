#!/usr/bin/python3
"""The real program installs a signed update from a local HTTPS feed and restarts into it.

A copy of the built program is the "installed" one; the feed offers 1.0.18: the same program
with its version text made "1.0.18" and a marker appended (a different file that still runs).
The page finds the update at start and installs it by itself behind its screen; the process
must then run the new file under the installed name (same pid, its executable now the new file).
A second WebDriver attaches to the restarted program: its page announces 1.0.18 once; the next
start announces nothing. Both end with status 0. Needs DISPLAY and a session bus
(tests/support/with-services).
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_support import Driver, FeedServer, Run, free_port, page_test_options, run_page_test, wait_for  # noqa: E402

ANNOUNCED = "Vrel har uppdaterats till version 1.0.18. Nytt: Nytt"
TOASTS = ("return Array.from(document.querySelectorAll('#toasts .toast')).map(t => t.className + ': ' + "
          "t.querySelector('.toast-text').textContent)")
PCT = "const p = document.querySelector('.update-screen .update-pct'); return p ? p.textContent : null"


def new_program(binary):
    """The built program as version 1.0.18: every "1.0.17" in it (the version the page and the
    updater read) becomes "1.0.18", which keeps every length and offset."""
    with open(binary, "rb") as f:
        data = f.read()
    assert data.count(b"1.0.17\0") >= 1, "the version text is not in the program"
    return data.replace(b"1.0.17\0", b"1.0.18\0") + b"\n# vrel 1.0.18 (test build)\n"


def attach(run, pid):
    """A second WebKitWebDriver that attaches to the running program: the restarted program
    inherited the automation address that the first driver gave the one before it."""
    with open(f"/proc/{pid}/environ", "rb") as f:
        env = dict(e.split(b"=", 1) for e in f.read().split(b"\0") if b"=" in e)
    target = env[b"WEBKIT_INSPECTOR_SERVER"].decode()
    port = free_port()
    proc = subprocess.Popen(["WebKitWebDriver", f"--port={port}", f"--target={target}"], stdout=run.log,
                            stderr=subprocess.STDOUT)
    d = Driver(port)
    wait_for("the second WebKitWebDriver", lambda: d.call("GET", "/status")["ready"])

    def session():
        d.sid = d.call("POST", "/session", {"capabilities": {"alwaysMatch": {}}}, timeout=30)["sessionId"]
        return True

    wait_for("a session with the restarted program", session, timeout=90, interval=1)
    return proc, d


def main():
    opts = page_test_options()
    if opts is None:
        return 1

    scratch = tempfile.mkdtemp(prefix="vrel-update-")
    feed = None
    run = None
    second = None
    ok = False
    try:
        app = os.path.join(scratch, "app")
        os.makedirs(app)
        installed = os.path.join(app, "vrel")
        shutil.copy2(opts.binary, installed)
        program = new_program(opts.binary)
        with open(os.path.join(scratch, "new-vrel"), "wb") as f:
            f.write(program)

        feed = FeedServer(scratch)
        doc = feed.publish("1.0.18", os.path.join(scratch, "new-vrel"), "Nytt")
        # The archive waits for the test before its last part, so the screen can be seen.
        entry = doc["platforms"]["linux-x86_64"]
        entry["url"] = feed.base + "paced/" + entry["url"].rsplit("/", 1)[1] + "?at=1000"
        feed.write_manifest(doc)

        run = Run(opts, binary=installed, env=feed.env, prefix="vrel-update-run-")
        run.start_program()
        pid = run.pid()
        old_inode = os.stat(f"/proc/{pid}/exe").st_ino
        open(os.path.join(feed.dir, "gate-0"), "w").close()  # the first 1000 bytes
        wait_for("the progress", lambda: run.d.sync(PCT) == "0 %", timeout=30)
        run.d.screenshot(os.path.join(opts.out, "update-restart-progress.png"))
        open(os.path.join(feed.dir, "gate-1"), "w").close()  # the rest

        def restarted():
            with open(installed, "rb") as f:
                if f.read() != program:
                    return False
            exe = os.stat(f"/proc/{pid}/exe")
            return exe.st_ino == os.stat(installed).st_ino and exe.st_ino != old_inode

        wait_for("the restart into the new program", restarted, timeout=90)
        assert os.readlink(f"/proc/{pid}/exe") == installed
        assert sorted(os.listdir(app)) == ["vrel"], os.listdir(app)  # no staging folder left
        assert run.read_status() is None, "the process ended instead of restarting"
        # The first driver's session went with the old program.
        run.d.sid = None
        run.stop_driver()

        # The restarted program's page tells what came, once, and finds nothing newer.
        second, d = attach(run, pid)
        wait_for("the announcement", lambda: d.sync(TOASTS), timeout=60)
        assert d.sync(TOASTS) == ["toast success: " + ANNOUNCED], d.sync(TOASTS)
        assert d.sync("return localStorage.getItem('vrel.updating')") is None
        assert d.run_async("const done = arguments[0]; window.__VREL__.getVersion().then(done)") == "1.0.18"
        d.screenshot(os.path.join(opts.out, "update-restart-announced.png"))
        os.kill(pid, signal.SIGTERM)
        status = wait_for("the new program to end", run.read_status, timeout=60)
        assert status == "0", f"exit status {status}"
        second.terminate()
        second.wait(timeout=10)
        second = None

        # The next start: no announcement, no screen.
        run.start_driver()
        run.start_program()
        assert run.d.sync("return localStorage.getItem('vrel.updating')") is None
        wait_for("the update check", lambda: run.d.run_async(
            "const done = arguments[0]; window.__VREL__.invoke('check_update', {}).then(v => done(v === null))"))
        time.sleep(0.5)
        assert run.d.sync(TOASTS) == [], run.d.sync(TOASTS)
        assert run.d.sync(PCT) is None
        run.end_program()
        print("ok: update installed, program restarted into it, announced once")
        ok = True
    finally:
        if second:
            second.terminate()
            second.wait(timeout=10)
        if run:
            run.finish(ok)
        if feed:
            feed.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(run_page_test(main))
