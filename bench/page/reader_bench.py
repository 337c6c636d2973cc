#!/usr/bin/python3
"""Reading benchmark: the real page in the real web view, driven through WebKitWebDriver.

A store holds one message of about 1 MB: an HTML body (text, tables) showing inline pictures.
The account's server is not reachable, so the message is read from the store. In the page it
times, interleaved A B, B A, ...:

  A  from the click on the message's row to its body drawn as far as it is in view: the first
     frame that shows the beginning of the cleaned HTML in its shadow root (about two screens;
     the rest follows after that frame) painted, with the pictures in it
  A' the same to the whole body drawn, every picture decoded
  B  open_message's round trip through the bridge alone

and prints each side's minimum and median, the ratio of the minimums and the median of the
per-pair ratios.

  bench/page/reader_bench.py --vrel build/src/vrel --wrapper tests/page/run-child.sh [--pairs 9]

Needs a display and a session bus (run it inside tests/support/with-services).
"""
import argparse
import base64
import json
import os
import random
import shutil
import sqlite3
import statistics
import struct
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "page"))
from page_test import Driver, free_port, wait_for  # noqa: E402

ACCOUNT = "bench@example.test"
UID = 4711

MEASURE = r"""
const [account, uid, pairs, done] = arguments;
const frame = () => new Promise(r => requestAnimationFrame(() => setTimeout(r, 0)));
const until = async (ok) => { while (!ok()) await new Promise(r => requestAnimationFrame(r)); };
const row = () => document.querySelector('#list .msg-row[data-uid="' + uid + '"]');
const decoded = (root) => Promise.all(Array.from(root.querySelectorAll('img')).map(i => i.decode().catch(() => {})));
// Checked at every frame before it is painted; resolves once that frame has been painted (a task
// queued from the frame's own callbacks runs after its paint).
const drawn = (ok) => new Promise(resolve => {
  const check = () => ok() ? setTimeout(resolve, 0) : requestAnimationFrame(check);
  requestAnimationFrame(check);
});
// The time to the beginning of the body on screen, and to all of it.
const click = async () => {
  S.mode = 'empty'; S.view = null; renderMain();
  await frame();
  const t = performance.now();
  row().click();
  await drawn(() => S.mode === 'read' && document.querySelector('#main-pane .mail-body'));
  const root = document.querySelector('#main-pane .mail-body').shadowRoot;
  // A picture not yet decoded when that frame was painted is drawn in a later one.
  if (!Array.from(root.querySelectorAll('img')).every(i => i.complete)) {
    await decoded(root);
    await frame();
  }
  const first = performance.now() - t;
  await mailBodyDone;
  await decoded(root);
  await frame();
  return [first, performance.now() - t];
};
const bare = async () => {
  await frame();
  const t = performance.now();
  await window.__VREL__.invoke('open_message', {account, folder: 'inbox', uid});
  return performance.now() - t;
};
(async () => {
  const out = {click: [], whole: [], bare: [], pictures: 0, html: 0};
  await click(); await bare();  // warm both paths once
  out.pictures = document.querySelector('#main-pane .mail-body').shadowRoot.querySelectorAll('img').length;
  out.html = S.view.html.length;
  for (let i = 0; i < pairs; i++) {
    const a = async () => { const [first, whole] = await click(); out.click.push(first); out.whole.push(whole); };
    if (i % 2 === 0) { await a(); out.bare.push(await bare()); }
    else { out.bare.push(await bare()); await a(); }
  }
  // Where the page's time goes: the cleaner alone, the first part built into a detached host, and
  // that host shown (layout, pictures decoded, the next frame).
  out.clean = []; out.build = []; out.draw = [];
  const v = S.view;
  for (let i = 0; i < pairs; i++) {
    let t = performance.now();
    sanitize(v.html);
    out.clean.push(performance.now() - t);
    const host = document.createElement('div');
    host.className = 'mail-body';
    t = performance.now();
    const done = renderMailBody(host, v);
    out.build.push(performance.now() - t);
    await done;
    await frame();
    t = performance.now();
    document.getElementById('main-pane').replaceChildren(host);
    await Promise.all(Array.from(host.shadowRoot.querySelectorAll('img')).map(i => i.decode().catch(() => {})));
    await frame();
    out.draw.push(performance.now() - t);
  }
  return out;
})().then(r => done(JSON.stringify(r)), e => done(JSON.stringify({error: String(e && e.stack || e)})));
"""


def png(w, h, seed):
    rnd = random.Random(seed)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    # Soft noise: a picture that compresses like a photo, not like a flat colour.
    rows = []
    for y in range(h):
        rows.append(b"\x00" + bytes(rnd.randrange(256) if x % 3 else (x + y) % 256 for x in range(w * 3)))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(b"".join(rows), 6)) + chunk(b"IEND", b""))


def b64_lines(data):
    flat = base64.b64encode(data).decode()
    return "".join(flat[i:i + 76] + "\r\n" for i in range(0, len(flat), 76))


def make_message():
    """About 1 MB: an HTML body of text and tables with six inline pictures."""
    pictures = [png(200, 150, i) for i in range(6)]
    html = ["<html><head><style>td { padding: 4px; border: 1px solid #ccc } h2 { color: #2a5d8a }</style></head>"
            "<body style='font-family: sans-serif'>"]
    for i in range(6):
        html.append(f"<h2>Avsnitt {i + 1}</h2><p><img src=\"cid:bild{i}@bench\" width=\"200\" height=\"150\"></p>")
        for j in range(200):
            html.append(f"<p>Stycke {j} i avsnitt {i + 1}: lite text om sommarens planer, "
                        f"<a href=\"https://exempel.se/{i}/{j}\">en länk</a> och <b>fet</b> text.</p>\r\n")
        html.append("<table>" + "".join(f"<tr><td>Rad {r}</td><td>{r * 17} kr</td><td>klar</td></tr>\r\n"
                                        for r in range(60)) + "</table>")
    html.append("</body></html>")
    body = "".join(html)
    m = ("From: Anna Ek <anna@example.se>\r\nTo: " + ACCOUNT + "\r\nSubject: Stort vrel med bilder\r\n"
         "Date: Mon, 02 Jun 2025 10:00:00 +0200\r\nMessage-ID: <stort@example.se>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/related; boundary=rel\r\n\r\n"
         "--rel\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         b64_lines(body.encode()))
    for i, pic in enumerate(pictures):
        m += (f"--rel\r\nContent-Type: image/png\r\nContent-ID: <bild{i}@bench>\r\n"
              "Content-Transfer-Encoding: base64\r\n\r\n" + b64_lines(pic))
    m += "--rel--\r\n"
    return m.encode()


def fill_store(db_path, raw):
    db = sqlite3.connect(db_path)
    to = json.dumps([{"name": "", "addr": ACCOUNT}])
    db.execute("INSERT OR REPLACE INTO messages(account, folder, uid, from_name, from_addr, to_json, subject, date, "
               "seen, has_att, size, raw) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)",
               (ACCOUNT, "inbox", UID, "Anna Ek", "anna@example.se", to, "Stort vrel med bilder", 1_748_851_200,
                1, 0, len(raw), raw))
    db.execute("INSERT OR REPLACE INTO folder_state(account, folder, uidvalidity) VALUES(?, 'inbox', 1)", (ACCOUNT,))
    db.commit()
    db.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vrel", required=True)
    ap.add_argument("--wrapper", required=True)
    ap.add_argument("--pairs", type=int, default=9)
    opts = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        print("needs a display: run inside tests/support/with-services", file=sys.stderr)
        return 1

    raw = make_message()
    tmp = tempfile.mkdtemp(prefix="vrel-bench-reader-")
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
        # The first start creates the store; then it gets the account and the message.
        d.start(os.path.abspath(opts.wrapper), [])
        wait_for("the page", lambda: d.sync("return document.getElementById('main-pane').childElementCount > 0"))
        d.end()
        wait_for("vrel to exit", lambda: os.path.exists(os.path.join(status, "status")), timeout=30)
        data = os.path.join(tmp, "data", "se.tirva.vrel")
        with open(os.path.join(data, "konton.json"), "w") as f:
            json.dump([{"id": ACCOUNT, "name": "Mätning", "email": ACCOUNT, "provider": "custom",
                        "imap_host": "127.0.0.1", "imap_port": free_port(), "smtp_host": "127.0.0.1",
                        "smtp_port": 465, "color": "#3a8771", "signature": "", "username": ACCOUNT}], f)
        fill_store(os.path.join(data, "vrel.db"), raw)
        os.remove(os.path.join(status, "status"))

        d.start(os.path.abspath(opts.wrapper), [])
        wait_for("the message row", lambda: d.sync(
            f"return !!document.querySelector('#list .msg-row[data-uid=\"{UID}\"]') && !S.syncing"), timeout=60)
        d.s("POST", "/timeouts", {"script": 600_000})
        result = json.loads(d.call("POST", f"/session/{d.sid}/execute/async",
                                   {"script": MEASURE, "args": [ACCOUNT, UID, opts.pairs]}, timeout=600))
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

    a, b = result["click"], result["bare"]
    pair = statistics.median(x / y for x, y in zip(a, b))
    print(f"message of {len(raw) / 1e6:.2f} MB raw, HTML {result['html'] / 1e6:.2f} M characters, "
          f"{result['pictures']} pictures; {len(a)} pairs")
    print(f"A click to body in view drawn min {min(a):8.1f} ms   median {statistics.median(a):8.1f} ms")
    print(f"B open_message round trip   min {min(b):8.1f} ms   median {statistics.median(b):8.1f} ms")
    print(f"ratio of minimums {min(a) / min(b):.2f}x   median of per-pair ratios {pair:.2f}x")
    w = result["whole"]
    print(f"A' click to whole body drawn min {min(w):8.1f} ms   median {statistics.median(w):8.1f} ms   "
          f"ratio of minimums {min(w) / min(b):.2f}x   median of per-pair ratios "
          f"{statistics.median(x / y for x, y in zip(w, b)):.2f}x")
    med = {k: statistics.median(result[k]) for k in ("clean", "build", "draw")}
    print(f"page side, medians: cleaning {med['clean']:.1f} ms, its first part built (cleaning included) {med['build']:.1f} ms, "
          f"shown and drawn {med['draw']:.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
