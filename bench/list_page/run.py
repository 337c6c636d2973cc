#!/usr/bin/python3
"""The list answer in the real page: list_messages of a folder of N rows (10k, 100k, 1M),
timed inside the page around window.__VREL__.invoke, against a bare C program outside the
program's code path (vrel_bench_bare_list: the same SQLite statement, the same JSON text).

Each size runs pairs interleaved (A B, then B A, ...):

  A     the page's round trip: performance.now() around invoke, which resolves to the parsed
        list (the core's work, the answer carried to the page's process and parsed there)
  B     the bare program's time to run the statement and write the text (measured inside it),
        plus the page's own JSON.parse of that text (the same text, timed in the page)

and prints the minimum of both, the ratio of the minimums, the median of the per-pair ratios,
and the peak memory: the rise of the program's (UI process) and the web process's resident
high-water mark over one invoke, and the bare program's, each also as a multiple of the
answer's length. The answer the page receives is checked byte for byte against the bare text
(SHA-256 of the fetched text) at every size.

  tests/support/with-services /usr/bin/python3 bench/list_page/run.py --vrel build/src/vrel \
      --bare build/bench/list_page/vrel_bench_bare_list --wrapper tests/page/run-child.sh \
      [--sizes 10000,100000,1000000] [--pairs N]

Needs a display and a session bus (run it inside tests/support/with-services).
"""
import argparse
import hashlib
import json
import os
import sqlite3
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "page"))
from page_support import Run, free_port  # noqa: E402

ACCOUNT = "lista@example.test"
WORDS = ["faktura", "möte", "resa", "budget", "projekt", "lunch", "rapport", "förslag", "fråga", "svar"]


def folder_of(rows):
    return f"u:N{rows}"


def fill(db_path, sizes):
    """One user folder per size; one subject in ten carries a character outside Latin-1 (€)."""
    db = sqlite3.connect(db_path)
    for rows in sizes:
        key = folder_of(rows)
        db.execute("INSERT OR REPLACE INTO user_folders(account, key, label) VALUES(?, ?, ?)",
                   (ACCOUNT, key, f"{rows} rader"))

        def gen():
            for i in range(1, rows + 1):
                subject = f"{WORDS[i % 10]} {WORDS[i * 7 % 10]} {i}" + (" – 120 €" if i % 10 == 0 else "")
                yield (ACCOUNT, key, i, f"Avsändare Åkesson {i % 500}", f"person{i % 500}@post.se",
                       json.dumps([[f"Mottagare {i % 77}", f"m{i % 77}@post.se"]], ensure_ascii=False), subject,
                       1_600_000_000 + i * 60 + i % 30, int(i % 3 != 0), int(i % 10 == 0),
                       f"<{i}.{key}@{ACCOUNT}>")
        db.executemany("INSERT OR REPLACE INTO messages(account, folder, uid, from_name, from_addr, to_json, "
                       "subject, date, seen, has_att, message_id) VALUES(?,?,?,?,?,?,?,?,?,?,?)", gen())
        db.commit()
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()


# A: the round trip, the answer kept until B's parse has used its text.
PAGE_INVOKE = r"""
const [account, folder, done] = arguments;
const t = performance.now();
window.__VREL__.invoke('list_messages', {account, folder}).then(
  v => { const ms = performance.now() - t; window.__benchValue = v; done(JSON.stringify({ms, rows: v.length})); },
  e => done(JSON.stringify({error: e})));
"""

# The page's JSON.parse of the answer's text (made from the value kept by A, not timed).
PAGE_PARSE = r"""
const done = arguments[0];
const text = JSON.stringify(window.__benchValue);
window.__benchValue = null;
const t = performance.now();
const v = JSON.parse(text);
const ms = performance.now() - t;
done(JSON.stringify({ms, rows: v.length}));
"""

# The answer as the page's process receives it, through the bridge by hand: its SHA-256.
PAGE_DIGEST = r"""
const [account, folder, done] = arguments;
(async () => {
  const reply = JSON.parse(await window.webkit.messageHandlers.vrel.postMessage(
    JSON.stringify({cmd: 'list_messages', args: {account, folder}})));
  const bytes = reply.fetch
    ? await (await fetch('vrel://main/answer/' + reply.fetch, {cache: 'no-store'})).arrayBuffer()
    : new TextEncoder().encode(JSON.stringify(reply.value)).buffer;
  const sum = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return {fetched: !!reply.fetch, bytes: bytes.byteLength, sha256: Array.from(sum, b => b.toString(16).padStart(2, '0')).join('')};
})().then(r => done(JSON.stringify(r)), e => done(JSON.stringify({error: String(e)})));
"""


def web_process(pid):
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == pid and "WebKitWebProces" in stat.split(")")[0]:
                return int(entry)
    raise RuntimeError("no web process under the program")


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1])
    raise RuntimeError(f"{key} of {pid}")


class Peak:
    """The rise of a process's resident high-water mark over a stretch (bytes)."""

    def __init__(self, pid):
        self.pid = pid
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        self.rest = status_kib(pid, "VmRSS:")

    def rise(self):
        return (status_kib(self.pid, "VmHWM:") - self.rest) * 1024


def run_bare(opts, db, folder, out):
    r = subprocess.run([opts.bare, db, ACCOUNT, folder, out], capture_output=True, text=True, check=True)
    return json.loads(r.stdout)


def measure(run, opts, db, rows, pairs, tmp):
    d = run.d
    folder = folder_of(rows)
    out = os.path.join(tmp, "bare.json")
    bare_check = run_bare(opts, db, folder, out)
    with open(out, "rb") as f:
        want = hashlib.sha256(f.read()).hexdigest()
    got = json.loads(d.run_async(PAGE_DIGEST, ACCOUNT, folder, timeout=1800))
    same = got.get("sha256") == want and got.get("bytes") == bare_check["bytes"]
    ui_pid = run.pid()
    web_pid = web_process(ui_pid)

    a, b, bare_ms, parse_ms, ui_peak, web_peak, bare_peak = [], [], [], [], [], [], []
    for i in range(pairs):
        for side in ("AB" if i % 2 == 0 else "BA"):
            if side == "A":
                ui, web = Peak(ui_pid), Peak(web_pid)
                r = json.loads(d.run_async(PAGE_INVOKE, ACCOUNT, folder, timeout=1800))
                if "error" in r or r["rows"] != rows:
                    raise RuntimeError(f"invoke: {r}")
                ui_peak.append(ui.rise())
                web_peak.append(web.rise())
                a.append(r["ms"])
                p = json.loads(d.run_async(PAGE_PARSE, timeout=1800))
                parse_ms.append(p["ms"])
            else:
                r = run_bare(opts, db, folder, os.devnull)
                bare_ms.append(r["ms"])
                bare_peak.append(r["peak"])
    # B of pair i: the bare time of that pair plus the page's parse of the same pair.
    b = [x + y for x, y in zip(bare_ms, parse_ms)]
    size = bare_check["bytes"]
    ratios = sorted(x / y for x, y in zip(a, b))
    alone = sorted(x / y for x, y in zip(a, bare_ms))
    mb = 1e6
    print(f"list_messages, {rows} rows: answer {size / mb:.1f} MB, "
          f"{'fetched from the scheme' if got.get('fetched') else 'in the reply'}, "
          f"{'byte for byte the bare text' if same else 'DIFFERS from the bare text'}")
    print(f"  A page round trip        min {min(a):9.1f} ms  median {statistics.median(a):9.1f} ms")
    print(f"  B bare C + page parse    min {min(b):9.1f} ms  median {statistics.median(b):9.1f} ms"
          f"   (bare {min(bare_ms):.1f} ms, parse {min(parse_ms):.1f} ms at their minimums)")
    print(f"  A / B: ratio of minimums {min(a) / min(b):.2f}x, median of pair ratios {statistics.median(ratios):.2f}x"
          f"   (A / bare alone: {min(a) / min(bare_ms):.2f}x, {statistics.median(alone):.2f}x)")
    print(f"  peak memory over one call (median): program (UI process) {statistics.median(ui_peak) / mb:.1f} MB"
          f" = {statistics.median(ui_peak) / size:.2f}x the answer; web process {statistics.median(web_peak) / mb:.1f} MB"
          f" = {statistics.median(web_peak) / size:.2f}x; bare program {statistics.median(bare_peak) / mb:.1f} MB"
          f" = {statistics.median(bare_peak) / size:.2f}x", flush=True)
    return same


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vrel", required=True)
    ap.add_argument("--bare", required=True)
    ap.add_argument("--wrapper", required=True)
    ap.add_argument("--sizes", default="10000,100000,1000000")
    ap.add_argument("--pairs", type=int, default=0, help="pairs per size (0: 11, and 5 at 1M rows)")
    opts = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        print("needs a display: run inside tests/support/with-services", file=sys.stderr)
        return 1
    opts.wrapper = os.path.abspath(opts.wrapper)
    opts.bare = os.path.abspath(opts.bare)
    sizes = [int(s) for s in opts.sizes.split(",")]

    run = Run(opts, binary=os.path.abspath(opts.vrel), prefix="vrel-bench-list-page-")
    ok = False
    all_same = True
    try:
        run.start_program()  # the first start creates the store
        run.end_program()
        data = os.path.join(run.tmp, "data", "se.tirva.vrel")
        with open(os.path.join(data, "konton.json"), "w") as f:
            json.dump([{"id": ACCOUNT, "name": "Mätning", "email": ACCOUNT, "provider": "custom",
                        "imap_host": "127.0.0.1", "imap_port": free_port(), "smtp_host": "127.0.0.1",
                        "smtp_port": 465, "color": "#3a8771", "signature": "", "username": ACCOUNT}], f)
        db = os.path.join(data, "vrel.db")
        fill(db, sizes)
        run.start_program(ready="return !!document.querySelector('#folders .folder') && !S.syncing && !S.listLoading")
        for rows in sizes:
            pairs = opts.pairs or (5 if rows >= 1_000_000 else 11)
            all_same = measure(run, opts, db, rows, pairs, run.tmp) and all_same
        run.end_program()
        ok = True
    finally:
        run.finish(ok)
    return 0 if all_same else 1


if __name__ == "__main__":
    sys.exit(main())
