#!/usr/bin/python3
"""pick_files in the real program: the file dialog opens over the window (a screenshot of the
whole display shows it) and cancelling it answers the empty list.

Needs DISPLAY and a session bus (run it inside tests/support/with-services).
"""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_support import Run, page_test_options, press_keys, run_page_test, wait_for, window_id  # noqa: E402

TITLE = "Välj filer eller bilder att bifoga"

START_PICK = """
window.__pick = null;
window.__VREL__.invoke('pick_files', {}).then(
  v => { window.__pick = JSON.stringify({ok: true, value: v}); },
  e => { window.__pick = JSON.stringify({ok: false, error: e}); });
return true;
"""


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
        press_keys(wid, [0xFF1B], settle=0.3)  # Escape
        try:
            answer = wait_for("the answer of pick_files", lambda: d.sync("return window.__pick"), timeout=5)
            break
        except AssertionError:
            continue
    assert answer is not None, "the dialog did not close on Escape"
    assert json.loads(answer) == {"ok": True, "value": []}, answer
    wait_for("the dialog to go", lambda: window_id(TITLE) is None, timeout=10)


def main():
    opts = page_test_options()
    if opts is None:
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
        run.finish(ok)
    return 0


if __name__ == "__main__":
    sys.exit(run_page_test(main))
