#!/usr/bin/python3
"""Mail with thousands of attachments: the real page in the real web view, driven through
WebKitWebDriver. Each mail is opened in a fresh program (read from the store; the account's
server is out of reach):

  many     50,000 small named attachments (about 6 MB)
  pictures 10,000 small pictures with Content-IDs that the HTML body does not use (about 2 MB)
  long     5,000 attachments with names of some 500 characters (about 2.9 MB)

For each it prints: open_message's round trip through the bridge alone; the time from the click
on the row to the first frame painted with the reading view; the longest the window was held
(the longest gap between two frames) from the click until a second after the view showed; the
page process's resident memory then; and, when the view offers to show the rest, the time until
it is laid out, the longest gap between frames while the pane is then scrolled through to its
end, the cards the page holds there and the memory after. Then the same for a forward of the
mail: the time to the compose view with its chips, the longest hold, the memory, and, when the
chips offer the rest, showing them all and scrolling to the end.

  bench/page/attachments_bench.py --vrel build/src/vrel --wrapper tests/page/run-child.sh [--shapes many,long]

Needs a display and a session bus (run it inside tests/support/with-services).
"""
import argparse
import base64
import json
import os
import sqlite3
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "page"))
from page_support import Run, custom_account, web_processes  # noqa: E402

ACCOUNT = "bench@example.test"
UID = 4711
# A 1 x 1 picture.
TINY_PNG = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC")


def head(subject, content_type):
    return ("From: Anna Ek <anna@example.se>\r\nTo: " + ACCOUNT + f"\r\nSubject: {subject}\r\n"
            "Date: Mon, 02 Jun 2025 10:00:00 +0200\r\nMessage-ID: <bilagor@example.se>\r\nMIME-Version: 1.0\r\n"
            f"Content-Type: {content_type}; boundary=b\r\n\r\n")


def many_named(count=50_000):
    parts = [head(f"{count} bilagor", "multipart/mixed"), "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHej!\r\n"]
    for i in range(1, count + 1):
        name = f"fil-{i:05}.txt"
        parts.append(f"--b\r\nContent-Type: text/plain; name=\"{name}\"\r\n"
                     f"Content-Disposition: attachment; filename=\"{name}\"\r\n\r\nbilaga {i}\r\n")
    parts.append("--b--\r\n")
    return "".join(parts).encode()


def unused_pictures(count=10_000):
    pic = base64.b64encode(TINY_PNG).decode()
    parts = [head(f"{count} bilder", "multipart/related"),
             "--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Hej! Inga bilder här.</p>\r\n"]
    for i in range(1, count + 1):
        parts.append(f"--b\r\nContent-Type: image/png\r\nContent-ID: <bild{i}@example.se>\r\n"
                     f"Content-Transfer-Encoding: base64\r\n\r\n{pic}\r\n")
    parts.append("--b--\r\n")
    return "".join(parts).encode()


def long_names(count=5_000):
    words = "Protokoll från styrelsens sammanträde om föreningens ekonomi och planerna för sommaren "
    parts = [head(f"{count} långa namn", "multipart/mixed"), "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHej!\r\n"]
    for i in range(1, count + 1):
        name = (words * 3).replace(" ", "-")[:250] + f"-{i:05}.pdf"
        parts.append(f"--b\r\nContent-Type: application/pdf; name=\"{name}\"\r\n"
                     f"Content-Disposition: attachment; filename=\"{name}\"\r\n\r\n%PDF {i}\r\n")
    parts.append("--b--\r\n")
    return "".join(parts).encode()


SHAPES = {"many": many_named, "pictures": unused_pictures, "long": long_names}

# What both measurements share: the longest gap between frames (`worst` since `last`, while
# `watching`), a wait for a frame painted with what `ok` looks for, and a pause.
FRAME_TOOLS = r"""
let last = performance.now(), worst = 0, watching = true;
const watch = () => { const t = performance.now(); worst = Math.max(worst, t - last); last = t; if (watching) requestAnimationFrame(watch); };
requestAnimationFrame(watch);
const painted = (ok) => new Promise(resolve => {
  const check = () => ok() ? setTimeout(resolve, 0) : requestAnimationFrame(check);
  requestAnimationFrame(check);
});
const pause = (ms) => new Promise(r => setTimeout(r, ms));
// Clicks `open`, then times the first frame where `shown` holds and the longest gap between
// frames until a second after it. When `moreButton` then finds a "show all" button: the same
// for clicking it until `allReady`, and for scrolling through the whole list a screen at a time,
// as a long scroll does.
const measure = async (open, shown, count, moreButton, allReady) => {
  const out = {};
  await pause(200);
  last = performance.now(); worst = 0;
  const t = performance.now();
  open();
  await painted(shown);
  out.view = performance.now() - t;
  out.first = count();
  await pause(1000);
  out.held = worst;
  const more = moreButton(out.first);
  if (more) {
    await pause(100);
    last = performance.now(); worst = 0;
    const t2 = performance.now();
    more.click();
    await painted(allReady);
    out.all = performance.now() - t2;
    const pane = document.getElementById('main-pane');
    for (let i = 0; i < 400 && pane.scrollTop + pane.clientHeight < pane.scrollHeight - 2; i++) {
      pane.scrollTop += pane.scrollHeight / 300;
      await new Promise(r => requestAnimationFrame(() => setTimeout(r, 0)));
    }
    out.heldAll = worst;
  }
  watching = false;
  return out;
};
"""


# From the click to the first frame painted with the reading view, with the longest gap between
# frames until a second after it; then, when there is a "show all" button, the same for drawing
# every card.
MEASURE = r"""
const [uid, total, done] = arguments;
const cards = () => document.querySelectorAll('#main-pane .att-grid .att-card, #main-pane .att-grid .att-image').length;
""" + FRAME_TOOLS + r"""measure(
  () => document.querySelector('#list .msg-row[data-uid="' + uid + '"]').click(),
  () => S.mode === 'read' && document.querySelector('#main-pane .reader .attachments'),
  cards,
  (first) => first < total && document.querySelector('#main-pane .attachments .att-more'),
  () => cards() >= total || document.querySelector('#main-pane .att-step'),
).then(out => { out.cards = cards(); return out; })
 .then(r => done(JSON.stringify(r)), e => done(JSON.stringify({error: String(e && e.stack || e)})));
"""


# From the click on "Vidarebefordra" to the first frame painted with the compose view, with the
# longest gap between frames until a second after it; then, when the chips offer the rest, the
# same for showing them all and scrolling to the end.
FORWARD = r"""
const [total, done] = arguments;
const chips = () => document.querySelectorAll('#main-pane .compose .chips .chip').length;
""" + FRAME_TOOLS + r"""measure(
  () => Array.from(document.querySelectorAll('#main-pane .toolbar button')).find(b => b.textContent.trim() === 'Vidarebefordra').click(),
  () => S.mode === 'compose' && chips() > 0,
  chips,
  () => document.querySelector('#main-pane .compose .chips .att-more'),
  () => document.querySelector('#main-pane .chip-step'),
).then(out => { out.chips = chips(); return out; })
 .then(r => done(JSON.stringify(r)), e => done(JSON.stringify({error: String(e && e.stack || e)})));
"""


class Opts:
    def __init__(self, binary, wrapper):
        self.binary = binary
        self.wrapper = wrapper


def fill_store(db_path, raw, subject):
    db = sqlite3.connect(db_path)
    to = json.dumps([{"name": "", "addr": ACCOUNT}])
    db.execute("INSERT OR REPLACE INTO messages(account, folder, uid, from_name, from_addr, to_json, subject, date, "
               "seen, has_att, size, raw) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)",
               (ACCOUNT, "inbox", UID, "Anna Ek", "anna@example.se", to, subject, 1_748_851_200, 1, 1, len(raw), raw))
    db.execute("INSERT OR REPLACE INTO folder_state(account, folder, uidvalidity) VALUES(?, 'inbox', 1)", (ACCOUNT,))
    db.commit()
    db.close()


def page_memory_mb(run):
    """Resident memory of the program's largest web process (the page's), in MB."""
    best = 0
    for pid in web_processes(run.pid()):
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        best = max(best, int(line.split()[1]) // 1024)
        except OSError:
            pass
    return best


def measure(opts, shape):
    raw = SHAPES[shape]()
    total = raw.count(b"\r\n--b\r\n") - 1
    run = Run(opts, prefix="vrel-bench-atts-")
    try:
        run.start_program()
        run.end_program()
        data = os.path.join(run.tmp, "data", "se.tirva.vrel")
        with open(os.path.join(data, "konton.json"), "w") as f:
            json.dump([custom_account(ACCOUNT, "Mätning")], f)
        fill_store(os.path.join(data, "vrel.db"), raw, shape)
        run.start_program(ready=f"return !!document.querySelector('#list .msg-row[data-uid=\"{UID}\"]') && !S.syncing")
        time.sleep(1)
        rest = page_memory_mb(run)
        try:
            got = json.loads(run.d.run_async(MEASURE, UID, total, timeout=600))
        except Exception as e:  # the page's process may have been ended at its memory limit
            got = {"error": repr(e)[:300]}
        got["rss_after"] = page_memory_mb(run)
        got["bare"] = {}
        if "error" not in got:
            got["bare"] = json.loads(run.d.run_async(
                "const done = arguments[2]; const t = performance.now();"
                "window.__VREL__.invoke('open_message', {account: arguments[0], folder: 'inbox', uid: arguments[1]})"
                ".then(v => done(JSON.stringify({ms: performance.now() - t, n: v.attachments.length})),"
                " e => done(JSON.stringify({error: e})))", ACCOUNT, UID, timeout=300))
        if "error" not in got:
            got["fwd_rest"] = page_memory_mb(run)
            try:
                got["forward"] = json.loads(run.d.run_async(FORWARD, total, timeout=600))
            except Exception as e:  # the page's process may have been ended at its memory limit
                got["forward"] = {"error": repr(e)[:300]}
            got["forward"]["rss_after"] = page_memory_mb(run)
        got["rest"] = rest
        got["raw_mb"] = len(raw) / 1e6
        got["total"] = total
        return got
    finally:
        run.finish(True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vrel", required=True)
    ap.add_argument("--wrapper", required=True)
    ap.add_argument("--shapes", default="many,pictures,long")
    a = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        print("needs a display: run inside tests/support/with-services", file=sys.stderr)
        return 1
    opts = Opts(os.path.abspath(a.vrel), os.path.abspath(a.wrapper))
    for shape in a.shapes.split(","):
        r = measure(opts, shape)
        print(f"{shape}: {r['total']} attachments, {r['raw_mb']:.1f} MB; open_message round trip "
              f"{r['bare'].get('ms', 0):.0f} ms; page process at rest {r['rest']} MB", flush=True)
        if "error" in r:
            print(f"  failed: {r['error']}; page process {r['rss_after']} MB", flush=True)
            continue
        print(f"  click to reading view {r['view']:.0f} ms with {r['first']} cards; window held at most "
              f"{r['held']:.0f} ms", flush=True)
        if "all" in r:
            print(f"  show all: laid out in {r['all']:.0f} ms; scrolled to the end with {r['cards']} cards held; "
                  f"window held at most {r['heldAll']:.0f} ms", flush=True)
        print(f"  page process after: {r['rss_after']} MB", flush=True)
        f = r.get("forward")
        if f is None:
            continue
        if "error" in f:
            print(f"  forward failed: {f['error']}; page process {f['rss_after']} MB", flush=True)
            continue
        print(f"  forward: click to compose view {f['view']:.0f} ms with {f['first']} chips; window held at most "
              f"{f['held']:.0f} ms; page process {r['fwd_rest']} MB before, {f['rss_after']} MB after", flush=True)
        if "all" in f:
            print(f"  forward, show all: laid out in {f['all']:.0f} ms; scrolled to the end with {f['chips']} chips "
                  f"held; window held at most {f['heldAll']:.0f} ms", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
