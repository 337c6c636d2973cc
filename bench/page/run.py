#!/usr/bin/python3
"""Page benchmark: the real page in the real web view, driven through WebKitWebDriver.

A store is filled with one user folder of 10,000 messages (the account's server is not
reachable, so nothing changes the rows while the page is measured). In the page it times, as
the median of several runs:

  folder   from the click on the folder to its 10,000 rows drawn (the next frame after them)
           against list_messages' round trip through the bridge alone
  search   from the start of the search (after the 250 ms typing pause) to the hits drawn
           against search_local's round trip alone

  bench/page/run.py --vrel build/src/vrel --wrapper tests/page/run-child.sh [--runs 7]

Needs a display and a session bus (run it inside tests/support/with-services).
"""
import argparse
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "page"))
from page_test import Driver, free_port, wait_for  # noqa: E402

ACCOUNT = "bench@example.test"
ROWS = 10_000

MEASURE = r"""
const [account, runs, word, done] = arguments;
const frame = () => new Promise(r => requestAnimationFrame(() => setTimeout(r, 0)));
const until = async (ok) => { while (!ok()) await new Promise(r => requestAnimationFrame(r)); };
const rowCount = () => document.querySelectorAll('#list .msg-row').length;
(async () => {
  const out = {folder: [], folderBare: [], search: [], searchBare: [], hits: 0};
  for (let i = 0; i < runs; i++) {
    await selectFolder('inbox', true);
    await until(() => !S.syncing && !S.listLoading);
    await frame();
    const button = document.querySelector('#folders .folder[data-folder="u:Stor"]');
    let t = performance.now();
    button.click();
    await until(() => S.folder === 'u:Stor' && rowCount() === 10000);
    await frame();
    out.folder.push(performance.now() - t);
    await until(() => !S.syncing && !S.listLoading);
    await frame();

    t = performance.now();
    await window.__VREL__.invoke('list_messages', {account, folder: 'u:Stor'});
    out.folderBare.push(performance.now() - t);

    S.searchQ = word;
    document.getElementById('search').value = word;
    t = performance.now();
    const run = runSearch(word);
    await until(() => S.searchResults !== null && rowCount() === S.searchResults.length);
    await frame();
    out.search.push(performance.now() - t);
    out.hits = S.searchResults.length;
    await run;
    document.getElementById('search').value = '';
    onSearchInput();
    await frame();

    t = performance.now();
    await window.__VREL__.invoke('search_local', {account, folder: 'u:Stor', q: word});
    out.searchBare.push(performance.now() - t);
  }
  return out;
})().then(r => done(JSON.stringify(r)), e => done(JSON.stringify({error: String(e && e.stack || e)})));
"""


def fill_store(db_path):
    db = sqlite3.connect(db_path)
    db.execute("INSERT OR REPLACE INTO user_folders(account, key, label) VALUES(?, 'u:Stor', 'Stor')", (ACCOUNT,))
    base = 1_700_000_000
    rows = []
    for i in range(1, ROWS + 1):
        to = json.dumps([{"name": "Mottagare", "addr": ACCOUNT}])
        rows.append((ACCOUNT, "u:Stor", i, f"Avsändare {i % 300}", f"avs{i % 300}@example.se", to,
                     f"Ämne nummer {i} tag{i % 100}x", base + i * 60, i % 3 == 0, i % 7 == 0, 2000))
    db.executemany("INSERT OR REPLACE INTO messages(account, folder, uid, from_name, from_addr, to_json, subject, "
                   "date, seen, has_att, size) VALUES(?,?,?,?,?,?,?,?,?,?,?)", rows)
    db.execute("INSERT OR REPLACE INTO folder_state(account, folder, uidvalidity) VALUES(?, 'u:Stor', 1)", (ACCOUNT,))
    db.commit()
    db.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vrel", required=True)
    ap.add_argument("--wrapper", required=True)
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--word", default="tag7x")
    opts = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        print("needs a display: run inside tests/support/with-services", file=sys.stderr)
        return 1

    tmp = tempfile.mkdtemp(prefix="vrel-bench-page-")
    status = os.path.join(tmp, "status")
    os.makedirs(status)
    env = dict(os.environ, XDG_DATA_HOME=f"{tmp}/data", XDG_CONFIG_HOME=f"{tmp}/config",
               XDG_CACHE_HOME=f"{tmp}/cache", VREL_AUTOMATION="1", VREL_TEST_BINARY=os.path.abspath(opts.vrel),
               VREL_TEST_STATUS_DIR=status)
    port = free_port()
    log = open(os.path.join(tmp, "driver.log"), "w")
    driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env, stdout=log, stderr=subprocess.STDOUT)
    d = Driver(port)
    try:
        wait_for("WebKitWebDriver", lambda: d.call("GET", "/status")["ready"])
        # The first start creates the store; then it gets the account and the big folder.
        d.start(os.path.abspath(opts.wrapper), [])
        wait_for("the page", lambda: d.sync("return document.getElementById('main-pane').childElementCount > 0"))
        d.end()
        wait_for("vrel to exit", lambda: os.path.exists(os.path.join(status, "status")), timeout=30)
        data = os.path.join(tmp, "data", "se.tirva.vrel")
        with open(os.path.join(data, "konton.json"), "w") as f:
            json.dump([{"id": ACCOUNT, "name": "Mätning", "email": ACCOUNT, "provider": "custom",
                        "imap_host": "127.0.0.1", "imap_port": free_port(), "smtp_host": "127.0.0.1",
                        "smtp_port": 465, "color": "#3a8771", "signature": "", "username": ACCOUNT}], f)
        fill_store(os.path.join(data, "vrel.db"))
        os.remove(os.path.join(status, "status"))

        d.start(os.path.abspath(opts.wrapper), [])
        wait_for("the folder", lambda: d.sync(
            "return !!document.querySelector('#folders .folder[data-folder=\"u:Stor\"]') && !S.syncing"), timeout=60)
        result = json.loads(d.run_async(MEASURE, ACCOUNT, opts.runs, opts.word))
        if "error" in result:
            raise RuntimeError(result["error"])
        d.end()
    finally:
        if d.sid:
            try:
                d.end()
            except Exception:
                pass
        driver.terminate()
        driver.wait(timeout=10)
        log.close()
        shutil.rmtree(tmp, ignore_errors=True)

    med = {k: statistics.median(v) for k, v in result.items() if isinstance(v, list)}
    print(f"folder of {ROWS} rows  click to rows drawn {med['folder']:8.1f} ms   list_messages round trip "
          f"{med['folderBare']:8.1f} ms   ratio {med['folder'] / med['folderBare']:.2f}x")
    print(f"search {opts.word!r} ({result['hits']} hits)  start to hits drawn {med['search']:8.1f} ms   "
          f"search_local round trip {med['searchBare']:8.1f} ms   ratio {med['search'] / med['searchBare']:.2f}x")
    print("(the search starts 250 ms after the last key, as the page waits for the typing to pause)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
