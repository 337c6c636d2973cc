#!/usr/bin/python3
"""The page process's memory settings: what they cost at rest and after a large mail.

The real program is started on a store of three messages (the account's server is not
reachable, so they are read from the store): a 10 MB HTML mail and two short ones. Two sides,
each a program start of its own, in the order A B, B A, ...:

  A  the program as it is (its memory limit and thresholds for the page's process)
  B  the same program with VREL_TEST_WEB_MEMORY_DEFAULTS=1: the web view gets no memory settings
     of the program and runs on WebKit's own

For each start, of the program's web processes (WebKitWebProcess, the program's children):

  rest    CPU time (user + system) and context switches over 60 s at rest, 10 s after the
          start-up, on the inbox
  large   the 10 MB mail opened and drawn whole; its resident memory, then CPU time and context
          switches over 30 s while it is shown
  click   three times: a click on a short message's row, from the request leaving this script to
          the answer that the message is drawn (a frame painted after it), with the large mail
          shown and drawn 5 s before; then the large mail is opened again for the next click

It prints each side's figures and, for CPU time and clicks, the ratio of the minimums and of the
medians.

  tests/support/with-services /usr/bin/python3 bench/page/web_memory_bench.py --vrel build/src/vrel \\
      --wrapper tests/page/run-child.sh [--pairs 2] [--rest 60]

Needs a display and a session bus (run it inside tests/support/with-services).
"""
import argparse
import base64
import json
import os
import sqlite3
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "page"))
from page_support import Run, custom_account, web_processes  # noqa: E402

ACCOUNT = "minne@example.test"
LARGE_UID, SHORT_UIDS = 900, (901, 902)
LARGE_SUBJECT = "Stort HTML-vrel"
CLICKS = 3
TICK = os.sysconf("SC_CLK_TCK")

# Clicks the row of `uid` and answers once the message is drawn whole: its subject in the header,
# the body all in the page, and a frame painted after it.
OPEN_JS = r"""
const [uid, subject, done] = arguments;
const drawn = (ok) => new Promise(resolve => {
  const check = () => ok() ? setTimeout(resolve, 0) : requestAnimationFrame(check);
  requestAnimationFrame(check);
});
const t = performance.now();
document.querySelector('#list .msg-row[data-uid="' + uid + '"]').click();
drawn(() => S.mode === 'read' && S.view && S.view.subject === subject &&
             !!document.querySelector('#main-pane .mail-body'))
  .then(() => mailBodyDone)
  .then(() => drawn(() => true))
  .then(() => done(JSON.stringify({ms: performance.now() - t, html: (S.view.html || '').length})),
        e => done(JSON.stringify({error: String(e && e.stack || e)})));
"""


def large_html():
    """About 10 MB of HTML as newsletters and reports are made: sections with a heading,
    paragraphs with links and styled text, and tables of figures."""
    parts = ["<html><head><style>td { padding: 3px 6px; border-bottom: 1px solid #ddd } "
             ".n { text-align: right } h2 { color: #24527a }</style></head><body style='font-family: sans-serif'>"]
    size, section = 0, 0
    while size < 10_000_000:
        section += 1
        chunk = [f"<h2>Avsnitt {section}</h2>"]
        for j in range(20):
            chunk.append(f"<p>Stycke {j} i avsnitt {section}: om veckans <b>händelser</b>, "
                         f"<a href=\"https://exempel.se/{section}/{j}\">en länk</a> och <i>lite mer</i> text.</p>\n")
        chunk.append("<table>" + "".join(
            f"<tr><td>Post {section}.{r}</td><td class='n'>{r * 37 % 1000} kr</td>"
            f"<td style='color:#3a8771'>klar</td></tr>\n" for r in range(60)) + "</table>\n")
        text = "".join(chunk)
        parts.append(text)
        size += len(text.encode())
    parts.append("</body></html>")
    return "".join(parts)


def message(uid, subject, content_type, body):
    encoded = base64.b64encode(body.encode()).decode()
    lines = "".join(encoded[i:i + 76] + "\r\n" for i in range(0, len(encoded), 76))
    return (f"From: Anna Ek <anna@example.se>\r\nTo: {ACCOUNT}\r\nSubject: {subject}\r\n"
            f"Date: Mon, 02 Jun 2025 10:0{uid % 10}:00 +0200\r\nMessage-ID: <m{uid}@example.se>\r\n"
            f"MIME-Version: 1.0\r\nContent-Type: {content_type}; charset=utf-8\r\n"
            f"Content-Transfer-Encoding: base64\r\n\r\n{lines}").encode()


def fill_store(db_path, large):
    rows = [(LARGE_UID, LARGE_SUBJECT, message(LARGE_UID, LARGE_SUBJECT, "text/html", large))]
    for uid in SHORT_UIDS:
        subject = f"Kort vrel {uid}"
        rows.append((uid, subject, message(uid, subject, "text/plain", f"Hej!\n\nEtt kort vrel, nummer {uid}.\n")))
    db = sqlite3.connect(db_path)
    to = json.dumps([{"name": "", "addr": ACCOUNT}])
    for uid, subject, raw in rows:
        db.execute("INSERT OR REPLACE INTO messages(account, folder, uid, from_name, from_addr, to_json, subject, "
                   "date, seen, has_att, size, raw) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)",
                   (ACCOUNT, "inbox", uid, "Anna Ek", "anna@example.se", to, subject, 1_748_851_200 + uid, 1, 0,
                    len(raw), raw))
    db.execute("INSERT OR REPLACE INTO folder_state(account, folder, uidvalidity) VALUES(?, 'inbox', 1)", (ACCOUNT,))
    db.commit()
    db.close()
    return len(rows[0][2])


def cpu_and_switches(pids):
    """CPU seconds (user + system, of all threads) summed over `pids`, and the context switches
    of each of their threads by thread id."""
    cpu, switches = 0.0, {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            cpu += (int(fields[11]) + int(fields[12])) / TICK
            for tid in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{tid}/status") as f:
                    switches[tid] = sum(int(line.split()[1]) for line in f if line.startswith(
                        ("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
        except OSError:
            pass
    return cpu, switches


def rss_mb(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                total += next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) // 1024
        except (OSError, StopIteration):
            pass
    return total


def over(pids, seconds):
    before = cpu_and_switches(pids)
    time.sleep(seconds)
    after = cpu_and_switches(pids)
    # A thread that ended meanwhile is left out; one that started counts from its start.
    return after[0] - before[0], sum(n - before[1].get(tid, 0) for tid, n in after[1].items())


class Side:
    def __init__(self, name, ns, env, large):
        self.name = name
        self.run = Run(ns, env=env, prefix=f"vrel-bench-webmem-{name}-")
        self.rest_cpu, self.rest_switches, self.large_cpu, self.large_switches = [], [], [], []
        self.large_rss, self.large_open, self.clicks, self.clicks_inside = [], [], [], []
        # The first start creates the store; then it gets the account and the messages.
        self.run.start_program()
        self.run.end_program()
        data = os.path.join(self.run.tmp, "data", "se.tirva.vrel")
        with open(os.path.join(data, "konton.json"), "w") as f:
            json.dump([custom_account(ACCOUNT, "Mätning")], f)
        self.raw_size = fill_store(os.path.join(data, "vrel.db"), large)

    def open(self, uid, subject):
        d = self.run.d
        d.s("POST", "/timeouts", {"script": 300_000})
        t = time.monotonic()
        got = json.loads(d.s("POST", "/execute/async", {"script": OPEN_JS, "args": [uid, subject]}, timeout=300))
        outside = (time.monotonic() - t) * 1000
        if "error" in got:
            raise RuntimeError(got["error"])
        return outside, got

    def measure(self, rest_s):
        run = self.run
        run.start_program(ready="return document.querySelectorAll('#list .msg-row').length === 3 && !S.syncing")
        time.sleep(10)  # start-up done
        pids = web_processes(run.pid())
        cpu, switches = over(pids, rest_s)
        self.rest_cpu.append(cpu * 1000)
        self.rest_switches.append(switches)
        outside, got = self.open(LARGE_UID, LARGE_SUBJECT)
        self.large_open.append(outside)
        self.html = got["html"]
        pids = web_processes(run.pid())
        self.large_rss.append(rss_mb(pids))
        cpu, switches = over(pids, 30)
        self.large_cpu.append(cpu * 1000)
        self.large_switches.append(switches)
        for i in range(CLICKS):
            if i:
                self.open(LARGE_UID, LARGE_SUBJECT)
                time.sleep(5)
            uid = SHORT_UIDS[i % 2]
            outside, got = self.open(uid, f"Kort vrel {uid}")
            self.clicks.append(outside)
            self.clicks_inside.append(got["ms"])
        run.end_program()


def line(label, a, b, unit):
    ra = min(a) / min(b) if min(b) else float("nan")
    rm = statistics.median(a) / statistics.median(b) if statistics.median(b) else float("nan")
    print(f"{label:44} A min {min(a):9.1f} median {statistics.median(a):9.1f} {unit:3} | "
          f"B min {min(b):9.1f} median {statistics.median(b):9.1f} {unit:3} | ratio {ra:.2f} / {rm:.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vrel", required=True)
    ap.add_argument("--wrapper", required=True)
    ap.add_argument("--pairs", type=int, default=2)
    ap.add_argument("--rest", type=int, default=60, help="seconds at rest measured")
    ap.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                    help="a variable for both sides, such as VREL_TEST_WEB_MEMORY_MB=4096 (side A's limit)")
    opts = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        print("needs a display: run inside tests/support/with-services", file=sys.stderr)
        return 1
    ns = argparse.Namespace(binary=os.path.abspath(opts.vrel), wrapper=os.path.abspath(opts.wrapper))
    large = large_html()
    env = dict(e.split("=", 1) for e in opts.env)
    sides = []
    try:
        sides.append(Side("A", ns, env, large))
        sides.append(Side("B", ns, dict(env, VREL_TEST_WEB_MEMORY_DEFAULTS="1"), large))
        for i in range(opts.pairs):
            for side in (sides if i % 2 == 0 else reversed(sides)):
                side.measure(opts.rest)
                print(f"pair {i + 1}, side {side.name}: rest {side.rest_cpu[-1]:.0f} ms CPU, "
                      f"{side.rest_switches[-1]} switches; large mail {side.large_rss[-1]} MB, "
                      f"{side.large_cpu[-1]:.0f} ms CPU in 30 s; clicks "
                      f"{', '.join(f'{c:.0f}' for c in side.clicks[-CLICKS:])} ms", flush=True)
    finally:
        for side in sides:
            side.run.finish(True)
    a, b = sides
    print(f"large mail: {a.raw_size / 1e6:.1f} MB raw, {a.html / 1e6:.1f} M characters of HTML; {opts.pairs} starts "
          f"a side, {CLICKS} clicks each; A = the program's settings, B = WebKit's own")
    line(f"web process CPU at rest over {opts.rest} s", a.rest_cpu, b.rest_cpu, "ms")
    line(f"context switches at rest over {opts.rest} s", a.rest_switches, b.rest_switches, "")
    line("10 MB mail: click to drawn whole", a.large_open, b.large_open, "ms")
    line("10 MB mail shown: resident memory", a.large_rss, b.large_rss, "MB")
    line("10 MB mail shown: CPU over 30 s", a.large_cpu, b.large_cpu, "ms")
    line("10 MB mail shown: context switches in 30 s", a.large_switches, b.large_switches, "")
    line("then a click on a short message: answered", a.clicks, b.clicks, "ms")
    line("  the same, timed inside the page", a.clicks_inside, b.clicks_inside, "ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
