#!/usr/bin/python3
"""The real vrel program in its real web view, driven through WebKitWebDriver.

Needs DISPLAY and a session bus (run it inside tests/support/with-services). Every run gets its
own data, config and cache folders. The program is started with VREL_AUTOMATION=1 (automation is
off otherwise) and VREL_TEST_EMIT_ON_LOAD, a test-only switch that makes the shell emit one event
once the page has loaded.
"""
import http.server
import json
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# Other page tests import these from here as well.
from page_support import Driver, INVOKE, Run, free_port, invoke, page_test_options, press_keys, run_page_test, wait_for, window_id  # noqa: E402,F401

EXPECTED_CSP = ("default-src 'self' vrel: vrel://main; img-src * data: blob:; media-src * data:; "
                "style-src 'self' 'unsafe-inline'; font-src * data:; script-src 'self'; connect-src vrel: vrel://main")


class OutsideServer(http.server.ThreadingHTTPServer):
    """An address outside the program; the page must never reach it."""

    def __init__(self):
        self.hits = 0
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.hits += 1
                self.send_response(200)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()
                self.wfile.write(b"outside")

            def log_message(self, *a):
                pass

        super().__init__(("127.0.0.1", 0), Handler)


def window_state_hint(title):
    """The WM_HINTS initial state of our top-level X window ("Normal"/"Iconic")."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True, check=True).stdout
    ids = [line.split()[0] for line in tree.splitlines() if f'"{title}"' in line]
    for wid in ids:
        out = subprocess.run(["xprop", "-id", wid, "WM_HINTS"], capture_output=True, text=True).stdout
        for line in out.splitlines():
            if "Initial state is" in line:
                return line.split("Initial state is", 1)[1].strip().rstrip(".").split()[0]
    raise AssertionError(f"no window titled {title!r} with WM_HINTS: {tree}")


def check_first_start(run, outside):
    d = run.d
    assert d.s("GET", "/url") == "vrel://main/index.html"
    assert d.s("GET", "/title") == "Vrel"

    # The events emitted after the load reached the page: their notices show the payloads, a
    # refused folder without the words about a failed move.
    toasts = lambda: d.sync("return document.getElementById('toasts').textContent")
    wait_for("the notice of the emitted event", lambda: "Det gick inte att flytta vrelet. provhändelse" in toasts())
    wait_for("the notice of the refused folder", lambda: "Mappen Utkast kunde inte skapas." in toasts())
    assert "vrelet. Mappen" not in toasts()

    # The page came from the embedded files and its script ran; an inline script does not.
    assert d.sync("return document.getElementById('folder-title').textContent") == "Vrel"
    d.sync("const s = document.createElement('script'); s.textContent = 'window.__inlineScriptRan = true';"
           "document.head.appendChild(s);")
    assert d.sync("return window.__inlineScriptRan === undefined") is True
    headers = json.loads(d.run_async("""
        const done = arguments[0];
        fetch('vrel://main/index.html').then(r => done(JSON.stringify(
          {status: r.status, type: r.headers.get('content-type'), csp: r.headers.get('content-security-policy')})),
          e => done(JSON.stringify({error: String(e)})));"""))
    assert headers == {"status": 200, "type": "text/html; charset=utf-8", "csp": EXPECTED_CSP}, headers
    assert d.run_async("const done = arguments[0]; fetch('vrel://main/nope.js').then(() => done('loaded'), "
                       "() => done('refused'))") == "refused"

    # The page interface: exactly invoke, listen and getVersion.
    assert d.sync("return Object.keys(window.__VREL__).sort().join(',')") == "getVersion,invoke,listen"
    assert d.run_async("const done = arguments[0]; window.__VREL__.getVersion().then(done)") == "1.0.17"

    # Round trips through the bridge.
    assert invoke(d, "is_online") == {"ok": True, "value": True}
    assert invoke(d, "nope") == {"ok": False, "error": "Command nope not found"}
    # The page reaches no plug-in: such names are not commands of ours.
    assert invoke(d, "plugin:updater|check") == {"ok": False, "error": "Command plugin:updater|check not found"}

    assert d.run_async("""const done = arguments[0];
        window.__VREL__.listen('net', () => {}).then(un => done(typeof un), e => done('error'))""") == "function"

    # Nothing on the network: the policy refuses an outside address before a request is made.
    result = d.run_async(
        "const [url, done] = arguments; fetch(url).then(r => done('reached'), e => done('refused'))",
        f"http://127.0.0.1:{outside.server_port}/")
    assert result == "refused", result
    assert outside.hits == 0

    # Navigation stays on the embedded page.
    d.sync("const a = arguments[0]; location.href = a;", f"http://127.0.0.1:{outside.server_port}/page")
    time.sleep(0.5)
    assert d.s("GET", "/url") == "vrel://main/index.html"
    assert outside.hits == 0

    d.screenshot(os.path.join(run.opts.out, "page-start.png"))

    # The window: 1320 x 860, centred, and never smaller than 1000 x 620.
    rect = d.s("GET", "/window/rect")
    screen = d.sync("return [screen.width, screen.height]")
    assert (rect["width"], rect["height"]) == (1320, 860), rect
    assert (rect["x"], rect["y"]) == ((screen[0] - 1320) // 2, (screen[1] - 860) // 2), (rect, screen)
    small = d.s("POST", "/window/rect", {"width": 800, "height": 500})
    assert (small["width"], small["height"]) == (1000, 620), small
    assert window_state_hint("Vrel") == "Normal"

    # Something for the next start to find.
    d.sync("localStorage.setItem('vrel-page-test', 'kvar')")


def check_autostart(run):
    d = run.d
    # Started at login: the window asks to start minimised (the X initial-state hint; Xvfb
    # has no window manager that would act on it).
    assert window_state_hint("Vrel") == "Iconic"
    # Local storage survived the restart.
    assert d.sync("return localStorage.getItem('vrel-page-test')") == "kvar"


def press_ctrl_q(title):
    wid = window_id(title)
    assert wid is not None, f"no window titled {title!r}"
    press_keys(wid, [0xFFE3, ord("q")])  # Control_L, q


def check_ctrl_q(run):
    """Ctrl+Q in the window is an exit request like closing it: the program ends with status 0."""
    press_ctrl_q("Vrel")
    status = wait_for("vrel to exit after Ctrl+Q", run.read_status, timeout=30)
    assert status == "0", f"vrel exit status {status}"
    try:
        run.d.end()  # the program is gone already; the driver only forgets the session
    except AssertionError:
        run.d.sid = None


def check_sigterm(run):
    """SIGTERM goes through the exit request too: the flush runs, then status 0."""
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(run.tmp, "data"), XDG_CONFIG_HOME=os.path.join(run.tmp, "config"),
               XDG_CACHE_HOME=os.path.join(run.tmp, "cache"), VREL_TRACE_STARTUP="1")
    env.pop("VREL_AUTOMATION", None)
    proc = subprocess.Popen([run.opts.binary], env=env, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 20
        for line in proc.stderr:
            if line.startswith("vrel-trace first-command") or time.monotonic() > deadline:
                break
        assert proc.poll() is None, "vrel ended before the page sent its first command"
        proc.send_signal(15)
        assert proc.wait(timeout=30) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def main():
    opts = page_test_options()
    if opts is None:
        return 1

    outside = OutsideServer()
    threading.Thread(target=outside.serve_forever, daemon=True).start()
    run = Run(opts, env={"VREL_TEST_EMIT_ON_LOAD": 'op-failed="provhändelse"\nfolders-failed="Mappen Utkast kunde inte skapas."'})
    ok = False
    try:
        steps = [
            ("first start", lambda: (run.start_program([]), check_first_start(run, outside), run.end_program())),
            ("autostart", lambda: (run.start_program(["--autostart"]), check_autostart(run), run.end_program())),
            ("ctrl+q", lambda: (run.start_program([]), check_ctrl_q(run))),
            ("sigterm", lambda: check_sigterm(run)),
        ]
        for name, step in steps:
            t = time.monotonic()
            step()
            print(f"ok: {name} ({time.monotonic() - t:.1f} s)")
        ok = True
    finally:
        outside.shutdown()
        run.finish(ok)
    return 0


if __name__ == "__main__":
    sys.exit(run_page_test(main))
