#!/usr/bin/python3
"""The page's update screen in the real program, through WebDriver, with a local HTTPS feed.

The feed offers 1.0.18 and sends its archive in steps that the test releases one at a time, so
the core's real "update-progress" events drive the screen: "Hämtar…" before any byte, 99 % at
994 of 1000 bytes, "Installerar…" at 995. The archive's signature does not match, so the
installation fails: the screen and the memo go and the fixed notice shows. The next start tries
again with a download of no announced length: the bar stays empty. A memo for the running
version is announced at the next start. Screenshots go to --out.
Needs DISPLAY and a session bus (tests/support/with-services).
"""
import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_support import FeedServer, Run, page_test_options, run_page_test, wait_for  # noqa: E402

FAILED = "Vrel kunde inte uppdateras just nu. Det försöker igen nästa gång Vrel startar."

SCREEN = """
const s = document.querySelector('.update-screen');
if (!s) return null;
const fill = s.querySelector('.update-bar > .update-bar-fill');
const r = s.getBoundingClientRect();
return {role: s.getAttribute('role'), live: s.getAttribute('aria-live'),
        covers: r.left === 0 && r.top === 0 && r.width === innerWidth && r.height === innerHeight &&
                document.elementFromPoint(innerWidth - 5, innerHeight - 5) === s,
        spinner: !!s.querySelector('.update-card > .spinner.big'),
        heading: s.querySelector('.update-card h1').textContent,
        text: s.querySelector('.update-card p').textContent,
        width: fill.style.width, drawn: Math.round(fill.getBoundingClientRect().width),
        pct: s.querySelector('.update-pct').textContent,
        memo: localStorage.getItem('vrel.updating')};
"""

# The events as the page gets them, recorded beside the page's own subscription.
RECORD = """
const done = arguments[0];
window.__progress = [];
window.__VREL__.listen('update-progress', e => window.__progress.push(e.payload)).then(() => done(true));
"""

TOASTS = ("return Array.from(document.querySelectorAll('#toasts .toast')).map(t => t.className + ': ' + "
          "t.querySelector('.toast-text').textContent)")


def main():
    opts = page_test_options()
    if opts is None:
        return 1

    run = None
    feed = None
    ok = False
    scratch = tempfile.mkdtemp(prefix="vrel-page-update-feed-")
    try:
        feed = FeedServer(scratch)
        # 1.0.18 on the feed, its archive replaced by 1000 bytes that the signature does not
        # cover, served in steps behind gates.
        with open(os.path.join(scratch, "program"), "wb") as f:
            f.write(b"program 1.0.18")
        doc = feed.publish("1.0.18", os.path.join(scratch, "program"), "Nytt")
        entry = doc["platforms"]["linux-x86_64"]
        name = entry["url"].rsplit("/", 1)[1]
        with open(os.path.join(feed.dir, name), "wb") as f:
            f.write(os.urandom(1000))
        entry["url"] = feed.base + "paced/" + name + "?at=994,995"
        feed.write_manifest(doc)

        def gate(g):
            open(os.path.join(feed.dir, g), "w").close()

        run = Run(opts, env=feed.env, prefix="vrel-page-update-")
        d = run.d
        shot = lambda name: d.screenshot(os.path.join(opts.out, f"update-{name}.png"))  # noqa: E731

        # The page finds 1.0.18 at start and puts up the screen before any byte has come; the
        # memo is written before install_update is called.
        run.start_program()
        screen = wait_for("the update screen", lambda: d.sync(SCREEN), timeout=30)
        assert screen == {
            "role": "alertdialog", "live": "polite", "covers": True, "spinner": True, "heading": "Vrel uppdateras",
            "text": "En ny version av Vrel finns (1.0.18). Det tar bara en liten stund, och Vrel startar om av sig själv.",
            "width": "", "drawn": 0, "pct": "Hämtar…",
            "memo": json.dumps({"version": "1.0.18", "notes": "Nytt"}, separators=(",", ":")),
        }, screen
        shot("fetching")

        gate("gate-0")  # 994 of 1000 bytes
        wait_for("99 %", lambda: d.sync(SCREEN)["pct"] == "99 %")
        screen = d.sync(SCREEN)
        assert screen["width"] == "99%", screen
        shot("99")

        gate("gate-1")  # 995 of 1000: 99.5 rounds up
        wait_for("Installerar…", lambda: d.sync(SCREEN)["pct"] == "Installerar…")
        assert d.sync(SCREEN)["width"] == "100%"
        shot("installing")

        gate("gate-2")  # the rest; the signature does not match
        wait_for("the screen to go", lambda: d.sync(SCREEN) is None)
        assert d.sync("return localStorage.getItem('vrel.updating')") is None
        toasts = d.sync(TOASTS)
        assert toasts == ["toast error: " + FAILED], toasts
        shot("failed")
        run.end_program()

        # The next start tries again; this time the archive comes without an announced length.
        entry["url"] = feed.base + "paced/" + name + "?at=500&gates=nolength&length=0"
        feed.write_manifest(doc)
        run.start_program()
        assert d.run_async(RECORD) is True
        wait_for("the update screen", lambda: d.sync(SCREEN), timeout=30)
        gate("nolength-0")  # 500 bytes, total unknown
        wait_for("500 bytes", lambda: d.sync("const p = window.__progress; return p.length && p[p.length - 1].done") == 500)
        time.sleep(0.5)  # any drawing of the events has happened by now
        assert all(p["total"] == 0 for p in d.sync("return window.__progress"))
        screen = d.sync(SCREEN)
        assert (screen["pct"], screen["width"], screen["drawn"]) == ("Hämtar…", "", 0), screen
        shot("no-length")
        gate("nolength-1")
        wait_for("the screen to go", lambda: d.sync(SCREEN) is None)
        progress = d.sync("return window.__progress")
        assert progress[-1] == {"done": 1000, "total": 0} and all(p["total"] == 0 for p in progress), progress
        run.end_program()

        # Nothing newer on the feed from now on. A memo for the running version, as an
        # installation leaves it, is announced at the next start and then gone.
        doc["version"] = "1.0.17"
        feed.write_manifest(doc)
        run.start_program()
        d.sync("localStorage.setItem('vrel.updating', JSON.stringify({version: '1.0.17', notes: 'Snabbare sökning'}))")
        run.end_program()
        run.start_program()
        wait_for("the announcement", lambda: d.sync(TOASTS))
        toasts = d.sync(TOASTS)
        assert toasts == ["toast success: Vrel har uppdaterats till version 1.0.17. Nytt: Snabbare sökning"], toasts
        assert d.sync("return localStorage.getItem('vrel.updating')") is None
        assert d.sync(SCREEN) is None
        shot("announced")
        run.end_program()
        print("ok: update screen, progress, failure, no length, announcement")
        ok = True
    finally:
        if run:
            run.finish(ok)
        if feed:
            feed.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(run_page_test(main))
