#!/usr/bin/python3
"""print_page while the page's process hangs: the print is given up at its time limit, nothing
is printed, and the program goes on working, also when the web view's late answer comes after
the hang. Then a print prints again.

Needs DISPLAY and a session bus (run it inside tests/support/with-services).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_support import Run, invoke, page_test_options, run_page_test, wait_for  # noqa: E402

LIMIT_MS = 3000
HANG_S = 12

# Asks for the print, then keeps the page's process busy, so it cannot lay out the pages.
PRINT_THEN_HANG = """
window.__VREL__.invoke('print_page', {});
setTimeout(() => { const end = Date.now() + arguments[0] * 1000; while (Date.now() < end) {} }, 0);
return true;
"""


def vrel_output(run):
    with open(os.path.join(run.tmp, "driver.log")) as f:
        return f.read()


def check_stalled_print(run, pdf):
    assert run.d.sync(PRINT_THEN_HANG, HANG_S) is True
    t = time.monotonic()
    wait_for("the given-up print", lambda: "utskriften misslyckades: sidorna kom aldrig" in vrel_output(run),
             timeout=HANG_S + 30)
    gave_up = time.monotonic() - t
    assert gave_up < HANG_S, f"given up after {gave_up:.1f} s, only when the page was free again"
    assert not os.path.exists(pdf)
    # The page is free again and the web view's late pages reach nobody: the program answers,
    # nothing was printed after all.
    wait_for("the page free again", lambda: run.d.sync("return 1") == 1, timeout=HANG_S + 30)
    time.sleep(2)
    assert invoke(run.d, "get_autostart") == {"ok": True, "value": False}
    assert not os.path.exists(pdf)
    assert run.read_status() is None, "vrel ended"

    # The next print works.
    assert invoke(run.d, "print_page")["ok"] is True
    wait_for("the printed file", lambda: os.path.exists(pdf) and
             subprocess.run(["pdfinfo", pdf], capture_output=True).returncode == 0, timeout=60)
    info = subprocess.run(["pdfinfo", pdf], capture_output=True, text=True, check=True).stdout
    pages = int(next(line.split()[-1] for line in info.splitlines() if line.startswith("Pages:")))
    text = subprocess.run(["pdftotext", pdf, "-"], capture_output=True, text=True, check=True).stdout
    assert "Välkommen!" in text, text
    assert all(f"Sida {n} av {pages}" in text for n in range(1, pages + 1)), text


def main():
    opts = page_test_options()
    if opts is None:
        return 1
    folder = tempfile.mkdtemp(prefix="vrel-print-stall-")
    pdf = os.path.join(folder, "utskrift.pdf")
    try:
        run = Run(opts, env={"VREL_TEST_PRINT_PDF": pdf, "VREL_TEST_PRINT_LIMIT_MS": str(LIMIT_MS)})
    except BaseException:
        shutil.rmtree(folder, ignore_errors=True)
        raise
    ok = False
    try:
        run.start_program([])
        check_stalled_print(run, pdf)
        run.end_program()
        ok = True
        print("ok: a stalled print is given up and the next one prints", flush=True)
    finally:
        run.finish(ok)
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(run_page_test(main))
