#!/usr/bin/python3
"""pick_files in the real program: the file dialog opens over the window (a screenshot of the
whole display shows it) and cancelling it answers the empty list.

Needs DISPLAY and a session bus (run it inside tests/support/with-services).
"""
import argparse
import ctypes
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_test import Run, wait_for  # noqa: E402

TITLE = "Välj filer eller bilder att bifoga"

START_PICK = """
window.__pick = null;
window.__VREL__.invoke('pick_files', {}).then(
  v => { window.__pick = JSON.stringify({ok: true, value: v}); },
  e => { window.__pick = JSON.stringify({ok: false, error: e}); });
return true;
"""


def window_id(title):
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True, check=True).stdout
    for line in tree.splitlines():
        if f'"{title}"' in line:
            return int(line.split()[0], 16)
    return None


def press_escape(wid):
    """A real key press through the X server (XTEST) into the dialog."""
    x11 = ctypes.CDLL("libX11.so.6")
    xtst = ctypes.CDLL("libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    dpy = x11.XOpenDisplay(None)
    assert dpy, "cannot open the X display"
    try:
        x11.XSetInputFocus(dpy, wid, 1, 0)
        x11.XSync(dpy, 0)
        time.sleep(0.3)
        esc = x11.XKeysymToKeycode(dpy, 0xFF1B)
        xtst.XTestFakeKeyEvent(dpy, esc, 1, 0)
        xtst.XTestFakeKeyEvent(dpy, esc, 0, 0)
        x11.XSync(dpy, 0)
    finally:
        x11.XCloseDisplay(dpy)


def check_pick_files(run):
    d = run.d
    assert d.sync(START_PICK) is True
    wid = wait_for("the file dialog", lambda: window_id(TITLE), timeout=30)
    time.sleep(1.0)  # let it draw before the picture is taken
    shot = os.path.join(run.opts.out, "pick-files-dialog.png")
    subprocess.run(["import", "-window", "root", shot], check=True)
    with open(shot, "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"
    # Still waiting for the person: no answer while the dialog is open.
    assert d.sync("return window.__pick") is None
    answer = None
    for _ in range(5):  # the dialog may take the first key press as its focus-in
        press_escape(wid)
        try:
            answer = wait_for("the answer of pick_files", lambda: d.sync("return window.__pick"), timeout=5)
            break
        except AssertionError:
            continue
    assert answer is not None, "the dialog did not close on Escape"
    assert json.loads(answer) == {"ok": True, "value": []}, answer
    wait_for("the dialog to go", lambda: window_id(TITLE) is None, timeout=10)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--wrapper", required=True)
    ap.add_argument("--out", required=True)
    opts = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        print("DISPLAY is not set: run inside tests/support/with-services", file=sys.stderr)
        return 1
    run = Run(opts)
    ok = False
    try:
        run.start_program([])
        check_pick_files(run)
        run.end_program()
        print("ok: pick_files")
        ok = True
    finally:
        run.close()
        if not ok:
            with open(os.path.join(run.tmp, "driver.log")) as f:
                sys.stderr.write("--- WebKitWebDriver and vrel output ---\n" + f.read())
        shutil.rmtree(run.tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
