#!/usr/bin/python3
"""The bottom of the list while the account's server refuses the login, in the real program.

A user folder of 60 stored messages on an account whose password the test Dovecot refuses.
Scrolled to the bottom, the page asks for older mail once; the failure shows one notice, and the
list's redraw, which puts the scroll position back near the bottom, must not ask again: over
10 s there is one load_more, and program and page stay idle. Each scroll the user makes with the
mouse wheel (real X input) tries once more, and so does the "Visa äldre vrel" button.
"""
import ctypes
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_mail_test import Page, run_steps  # noqa: E402
from page_support import custom_account, fill_stored_folder, page_test_options, run_page_test, wait_for, web_processes  # noqa: E402

FOLDER = "u:Sextio"
COUNT = 60
WATCH_S = 10

# Counts the page's load_more and list_messages calls and its error notices from here on.
COUNT_JS = """
if (!window.__counted) {
  const counted = window.__counted = {load_more: 0, list_messages: 0, notices: 0, last: ''};
  const originalCall = call, originalToast = toast;
  window.call = function (cmd, args) {
    if (cmd in counted) counted[cmd]++;
    return originalCall(cmd, args);
  };
  window.toast = function (text, opts) {
    if (opts && opts.kind === 'error') counted.notices++, counted.last = String(text);
    return originalToast(text, opts);
  };
}
"""
COUNTS_JS = "return Object.assign({}, window.__counted)"

SCROLL_BOTTOM_JS = """
const done = arguments[0];
const list = document.getElementById('list');
list.addEventListener('scroll', () => requestAnimationFrame(() => setTimeout(() => done(list.scrollTop), 0)), {once: true});
list.scrollTop = list.scrollHeight;
"""


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def wheel(p, clicks, down):
    """Real mouse-wheel clicks through the X server (XTEST) with the pointer over the list."""
    rect = p.d.s("GET", "/window/rect")
    box = p.js("const b = document.getElementById('list').getBoundingClientRect();"
               "return [b.left + b.width / 2, b.top + b.height / 2]")
    x11 = ctypes.CDLL("libX11.so.6")
    xtst = ctypes.CDLL("libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
    xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    dpy = x11.XOpenDisplay(None)
    assert dpy, "cannot open the X display"
    try:
        xtst.XTestFakeMotionEvent(dpy, -1, int(rect["x"] + box[0]), int(rect["y"] + box[1]), 0)
        x11.XSync(dpy, 0)
        time.sleep(0.2)
        for _ in range(clicks):
            button = 5 if down else 4
            xtst.XTestFakeButtonEvent(dpy, button, 1, 0)
            xtst.XTestFakeButtonEvent(dpy, button, 0, 0)
            x11.XSync(dpy, 0)
    finally:
        x11.XCloseDisplay(dpy)


def distance_to_bottom(p):
    return p.js("const l = document.getElementById('list'); return l.scrollHeight - l.clientHeight - l.scrollTop")


class Bottom:
    def __init__(self, p, account):
        self.p = p
        self.account = account

    def counts(self):
        return self.p.js(COUNTS_JS)

    def open_and_scroll(self):
        p = self.p
        wait_for("the refused login", lambda: p.js(f"return S.authProblems.has('{self.account}')"), timeout=60)
        p.js(COUNT_JS)
        p.click(f'#folders .folder[data-folder="{FOLDER}"]')
        wait_for("the folder", lambda: p.js("return S.folder") == FOLDER and p.js("return S.messages.length") == COUNT)
        p.wait_idle()
        assert p.visible("#list .list-more .btn"), "no button for older mail under 60 rows"
        assert self.counts()["load_more"] == 0
        # Scrolled to the bottom: the page asks for older mail, the server refuses the login.
        p.js_async(SCROLL_BOTTOM_JS)
        wait_for("the load_more", lambda: self.counts()["load_more"] == 1)
        p.wait_idle()
        got = self.counts()
        assert got["notices"] == 1 and got["last"], got
        print(f"  the notice: {got['last']}", flush=True)

    def stays_idle(self, want_calls, seconds=WATCH_S):
        """Counts the calls over `seconds` from now, and the processes' CPU over the part of it
        after the failure's notice has gone (its time bar is an animation, drawn in software here)."""
        p = self.p
        pid = p.pid()
        procs = [pid] + web_processes(pid)
        assert len(procs) >= 2, "no web process found"
        start = time.monotonic()
        # Notices that keep coming never go; the counts below tell.
        while time.monotonic() - start < seconds - 3 and p.js("return !!document.querySelector('#toasts .toast')"):
            time.sleep(0.1)
        quiet = time.monotonic()
        before = {q: cpu_ticks(q) for q in procs}
        time.sleep(max(3.0, seconds - (quiet - start)))
        spent = time.monotonic() - quiet
        hz = os.sysconf("SC_CLK_TCK")
        load = {q: (cpu_ticks(q) - before[q]) / hz / spent for q in procs}
        got = self.counts()
        print(f"  over {time.monotonic() - start:.1f} s: {got}; CPU over its last {spent:.1f} s: "
              f"{', '.join(f'{100 * v:.1f} %' for v in load.values())} (program, web processes)", flush=True)
        assert got["load_more"] == want_calls, got
        assert got["notices"] == want_calls, got
        # The loop cost 41 % and 139 % of a core; at rest both are near nothing.
        assert max(load.values()) < 0.15, load
        assert distance_to_bottom(p) < 300

    def user_scrolls(self):
        p = self.p
        for n, down in ((2, False), (3, True)):
            wheel(p, 1, down)
            wait_for(f"load_more number {n}", lambda: self.counts()["load_more"] == n, timeout=10)
            p.wait_idle()
            assert distance_to_bottom(p) < 300
        self.stays_idle(3, seconds=8)

    def button(self):
        p = self.p
        p.click("#list .list-more .btn")
        wait_for("load_more from the button", lambda: self.counts()["load_more"] == 4)
        p.wait_idle()
        got = self.counts()
        assert got["notices"] == 4, got
        assert p.visible("#list .list-more .btn"), "the button is gone after a failure"
        p.screenshot("load-more-refused")


def main():
    opts = page_test_options(needs=("VREL_TEST_PAGE_USERS",))
    if opts is None:
        return 1
    user = os.environ["VREL_TEST_PAGE_USERS"].split()[0]
    host, port = os.environ["VREL_TEST_IMAP_HOST"], int(os.environ["VREL_TEST_IMAP_TLS_PORT"])
    p = Page(opts)
    bottom = Bottom(p, user)
    ok = False
    try:
        def prepare():
            p.start_on_store(custom_account(user, "Fel lösenord", host, port), "fel lösenord",
                             lambda db: fill_stored_folder(db, user, FOLDER, "Sextio", COUNT), FOLDER)

        run_steps([
            ("60 rows on an account whose login is refused", prepare),
            ("scrolled to the bottom: one load_more", bottom.open_and_scroll),
            (f"{WATCH_S} s at the bottom: no more calls, one notice, idle", lambda: bottom.stays_idle(1)),
            ("each scroll of the user's tries once", bottom.user_scrolls),
            ("the button tries once", bottom.button),
        ])
        p.end()
        ok = True
    finally:
        p.finish(ok)
    return 0


if __name__ == "__main__":
    sys.exit(run_page_test(main))
