#!/usr/bin/python3
"""The first run under umask 000: the data folder, the web view's storage and the cache folders
are the user's alone from the start (folders 0700, files 0600 at most), before any later start
could tighten them. The page writes to its storage, so the web view's own files are there too.

Needs DISPLAY and a session bus (run it inside tests/support/with-services).
"""
import os
import stat
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_support import Run, page_test_options, run_page_test, wait_for  # noqa: E402

APP = "se.tirva.vrel"


def modes_under(root):
    """(path, mode) of root and of everything under it, links left out."""
    out = [(root, stat.S_IMODE(os.lstat(root).st_mode))]
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            if not stat.S_ISLNK(st.st_mode):
                out.append((p, stat.S_IMODE(st.st_mode)))
    return out


def check_private(run):
    data = os.path.join(run.tmp, "data", APP)
    cache = os.path.join(run.tmp, "cache", APP)
    named = [data, os.path.join(data, "webview"), os.path.join(data, "webview", "storage"), cache,
             os.path.join(cache, "webview")]
    for folder in named:
        mode = stat.S_IMODE(os.stat(folder).st_mode)
        assert mode == 0o700, f"{folder}: {oct(mode)}"
    seen = 0
    for root in (data, cache):
        for path, mode in modes_under(root):
            seen += 1
            assert mode & 0o077 == 0, f"{path}: {oct(mode)} after the first run under umask 000"
    return seen


def main():
    opts = page_test_options()
    if opts is None:
        return 1
    # Everything started from here on, the driver and through it the program, gets umask 000.
    os.umask(0)
    run = Run(opts, prefix="vrel-private-")
    ok = False
    try:
        run.start_program([])
        run.d.sync("localStorage.setItem('vrel-private-test', 'x'.repeat(1000))")
        # The web view writes its storage in its own time; the program's end flushes it.
        run.end_program()
        storage = os.path.join(run.tmp, "data", APP, "webview", "storage")
        wait_for("the web view's storage files", lambda: any(files for _, _, files in os.walk(storage)), timeout=10)
        seen = check_private(run)
        ok = True
        print(f"ok: {seen} folders and files of the first run under umask 000 are private", flush=True)
    finally:
        run.finish(ok)
    return 0


if __name__ == "__main__":
    sys.exit(run_page_test(main))
