#!/usr/bin/python3
"""Page benchmark: the real page in the real web view, driven through WebKitWebDriver.

A store is filled with one user folder of 10,000 messages (the account's server is not
reachable, so nothing changes the rows while the page is measured). Sides A and B run
interleaved, A B A B, and each line prints the minimum of both sides, the ratio of the minimums
and the median of the per-pair ratios:

  folder   A: from the click on the folder to its rows drawn: the first frame that shows the
              folder's rows (the list draws the rows in and near the view), once it is painted
           B: list_messages' round trip through the bridge alone, without drawing
  search   A: from the start of the search (when the 250 ms typing pause is over) to the frame
              that first shows the hits, painted; B: search_local's round trip alone
  floor    for comparison: search_local's round trip, then the smallest change the page can
              draw (one text in the list's header), painted: what any drawing after the answer
              costs at least here; against B as above
  memory   the web process (where the page's script, style and elements live), at rest:
           A: after the folder and a search, with the 10,000 rows shown, and again after going
              back to the (empty) inbox; B: the empty start-up page of a fresh start on the same
              store. Each side is a program start of its own.

  tests/support/with-services /usr/bin/python3 bench/page/run.py --vrel build/src/vrel \
      --wrapper tests/page/run-child.sh [--runs 7] [--memory-runs 3]

Needs a display and a session bus (run it inside tests/support/with-services).
"""
import argparse
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "page"))
from page_support import Run, fill_stored_folder, free_port  # noqa: E402

ACCOUNT = "bench@example.test"
ROWS = 10_000

FRAME_JS = r"""
const frame = () => new Promise(r => requestAnimationFrame(() => setTimeout(r, 0)));
const until = async (ok) => { while (!ok()) await new Promise(r => requestAnimationFrame(r)); };
// Checked at every frame before it is painted; resolves once the frame that first shows the
// rows has been painted (a task queued from the frame's own callbacks runs after its paint).
const drawn = (ok) => new Promise(resolve => {
  const check = () => ok() ? setTimeout(resolve, 0) : requestAnimationFrame(check);
  requestAnimationFrame(check);
});
// The list shows `rows`: its first row is drawn and the rows stand for the whole list. Long
// lists draw only the rows near the view.
const shows = (rows) => {
  const first = document.querySelector('#list .msg-row');
  return !!first && rows.length > 0 && first.dataset.uid === String(rows[0].uid) &&
    first.getAttribute('aria-setsize') === String(rows.length);
};
const settle = async () => { await until(() => !S.syncing && !S.listLoading && !S.searchingServer); await frame(); };
"""

# One pair of each line per round: the page (A), then the same command alone (B).
MEASURE = FRAME_JS + r"""
const [account, runs, word, done] = arguments;
(async () => {
  const out = {folder: [], folderBare: [], search: [], searchBare: [], floor: [], hits: 0};
  for (let i = 0; i < runs; i++) {
    await selectFolder('inbox', true);
    await settle();
    const button = document.querySelector('#folders .folder[data-folder="u:Stor"]');
    let t = performance.now();
    button.click();
    await drawn(() => S.folder === 'u:Stor' && S.messages.length === 10000 && shows(S.messages));
    out.folder.push(performance.now() - t);
    await settle();

    t = performance.now();
    await window.__VREL__.invoke('list_messages', {account, folder: 'u:Stor'});
    out.folderBare.push(performance.now() - t);

    // The search as the typing pause ends it: the box holds the word, then the search runs.
    document.getElementById('search').value = word;
    S.searchQ = word;
    t = performance.now();
    const run = runSearch(word);
    await drawn(() => S.searchResults !== null && shows(S.searchResults));
    out.search.push(performance.now() - t);
    out.hits = S.searchResults.length;
    await run;
    document.getElementById('search').value = '';
    onSearchInput();
    await settle();

    t = performance.now();
    await window.__VREL__.invoke('search_local', {account, folder: 'u:Stor', q: word});
    out.searchBare.push(performance.now() - t);

    await frame();
    const status = document.getElementById('list-status');
    const mark = 'mätning ' + i;
    t = performance.now();
    await window.__VREL__.invoke('search_local', {account, folder: 'u:Stor', q: word});
    status.textContent = mark;
    await drawn(() => status.textContent === mark);
    out.floor.push(performance.now() - t);
    renderListHeader();
  }
  return out;
})().then(r => done(JSON.stringify(r)), e => done(JSON.stringify({error: String(e && e.stack || e)})));
"""

# The page's work before its memory is read: the big folder, a search, the search cleared.
WORK = FRAME_JS + r"""
const [word, done] = arguments;
(async () => {
  document.querySelector('#folders .folder[data-folder="u:Stor"]').click();
  await until(() => S.folder === 'u:Stor' && shows(S.messages) && S.messages.length === 10000);
  await settle();
  document.getElementById('search').value = word;
  onSearchInput();
  await until(() => S.searchResults !== null);
  await settle();
  document.getElementById('search').value = '';
  onSearchInput();
  await until(() => S.searchResults === null && shows(S.messages));
  await settle();
  return S.messages.length;
})().then(r => done(r), e => done(String(e && e.stack || e)));
"""

INBOX = FRAME_JS + r"""
const done = arguments[0];
(async () => { await selectFolder('inbox', true); await settle(); return document.querySelectorAll('#list .msg-row').length; })().then(done);
"""


def children(pid):
    kids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        kids.append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    return kids


def web_process_kib(pid):
    """RSS and PSS (KiB) of the program's web process, the one that runs the page."""
    todo = [pid]
    while todo:
        p = todo.pop()
        try:
            with open(f"/proc/{p}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        if name.startswith("WebKitWebProces"):
            rss = pss = 0
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss = int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss = int(line.split()[1])
            return rss, pss
        todo.extend(children(p))
    raise RuntimeError("no web process under the program")


def summary(name, a, b, unit, fmt="{:8.1f}"):
    pairs = sorted(x / y for x, y in zip(a, b))
    return (f"{name:44} A min {fmt.format(min(a))} {unit}   B min {fmt.format(min(b))} {unit}   "
            f"ratio of minimums {min(a) / min(b):.2f}x   median of pair ratios {statistics.median(pairs):.2f}x")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vrel", required=True)
    ap.add_argument("--wrapper", required=True)
    ap.add_argument("--runs", type=int, default=7, help="pairs of the folder and search lines")
    ap.add_argument("--memory-runs", type=int, default=3, help="pairs of program starts for the memory line")
    ap.add_argument("--rest", type=float, default=5.0, help="seconds at rest before memory is read")
    ap.add_argument("--word", default="tag7x")
    opts = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        print("needs a display: run inside tests/support/with-services", file=sys.stderr)
        return 1
    opts.wrapper = os.path.abspath(opts.wrapper)

    run = Run(opts, binary=os.path.abspath(opts.vrel), prefix="vrel-bench-page-")
    ok = False
    try:
        # The first start creates the store; then it gets the account and the big folder.
        run.start_program()
        run.end_program()
        data = os.path.join(run.tmp, "data", "se.tirva.vrel")
        with open(os.path.join(data, "konton.json"), "w") as f:
            json.dump([{"id": ACCOUNT, "name": "Mätning", "email": ACCOUNT, "provider": "custom",
                        "imap_host": "127.0.0.1", "imap_port": free_port(), "smtp_host": "127.0.0.1",
                        "smtp_port": 465, "color": "#3a8771", "signature": "", "username": ACCOUNT}], f)
        fill_stored_folder(os.path.join(data, "vrel.db"), ACCOUNT, "u:Stor", "Stor", ROWS)

        ready = ("return !!document.querySelector('#folders .folder[data-folder=\"u:Stor\"]') && "
                 "!S.syncing && !S.listLoading")
        run.start_program(ready=ready)
        timing = json.loads(run.d.run_async(MEASURE, ACCOUNT, opts.runs, opts.word, timeout=1800))
        if "error" in timing:
            raise RuntimeError(timing["error"])
        run.end_program()

        memory = {"shown": [], "inbox": [], "empty": []}
        for _ in range(opts.memory_runs):
            run.start_program(ready=ready)
            drawn = run.d.run_async(WORK, opts.word, timeout=600)
            assert drawn == ROWS, drawn
            time.sleep(opts.rest)
            memory["shown"].append(web_process_kib(run.pid()))
            assert run.d.run_async(INBOX, timeout=600) == 0
            time.sleep(opts.rest)
            memory["inbox"].append(web_process_kib(run.pid()))
            run.end_program()

            run.start_program(ready=ready)
            time.sleep(opts.rest)
            memory["empty"].append(web_process_kib(run.pid()))
            run.end_program()
        ok = True
    finally:
        run.finish(ok)

    print(summary(f"folder of {ROWS} rows: click to rows drawn", timing["folder"], timing["folderBare"], "ms"))
    print(summary(f"search ({timing['hits']} hits): start to hits drawn", timing["search"], timing["searchBare"], "ms"))
    print(summary("floor: the round trip, then one text drawn", timing["floor"], timing["searchBare"], "ms"))
    mib = {k: [(r / 1024, p / 1024) for r, p in v] for k, v in memory.items()}
    for name, key in (("web process at rest, 10,000 rows shown", "shown"), ("web process at rest, back in the inbox", "inbox")):
        for i, what in ((1, "PSS"), (0, "RSS")):
            print(summary(f"{name}, {what}", [m[i] for m in mib[key]], [m[i] for m in mib["empty"]], "MiB"))
    print("(B of the memory lines: the empty start-up page, a fresh start on the same store)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
