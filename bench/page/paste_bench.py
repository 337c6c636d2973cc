#!/usr/bin/python3
"""Paste benchmark: a long plain text pasted with a real Ctrl+V from the display's clipboard,
in the real program's message editor and in a bare editable element of the same web view.

For each size the sides run interleaved (A B, then B A, ...), each on a fresh element:

  A  the compose view's editor: from the key press of Ctrl+V to the first frame painted after
     the pasted text is in the editor; then, after a pause longer than the local copy's delay,
     one key press ("x") at the end of the text, from the key press to its character painted;
     and the local copy that follows such a key (read back, JSON, local storage)
  B  a bare element (contenteditable, the editor's class for the same look and layout, none of
     the page's handlers), the web view's own paste of the same clipboard; then the same key

The clipboard holds only the plain text (tests/page/clipboard_owner.py). Prints each side's
minimum and median, the ratio of the minimums and the median of the per-pair ratios.

  bench/page/paste_bench.py --vrel build/src/vrel --wrapper tests/page/run-child.sh \
      [--sizes 16000,160000,1400000] [--pairs 5]

Needs a display and a session bus (run it inside tests/support/with-services).
"""
import argparse
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "page"))
from page_support import Clipboard, Run, custom_account, press_keys, wait_for, window_id  # noqa: E402

ACCOUNT = "bench@example.test"
CONTROL_L = 0xFFE3

# Makes side A or B ready: a fresh element with the caret in it. Every key press is noted in
# the capture phase; after the next input event the first painted frame is noted.
PREPARE = r"""
const [side, done] = arguments;
const frame = () => new Promise(r => requestAnimationFrame(() => setTimeout(r, 0)));
(async () => {
  if (side === 'A') {
    storageRemove(COMPOSE_KEY);
    if (S.compose) { closeComposeState(); }
    openCompose({account: S.account, body: ''}, 'Nytt vrel', 'body');
    await frame(); await frame();
  } else {
    if (S.compose) closeComposeState();
    S.mode = 'empty'; renderMain();
    const el = document.createElement('div');
    el.className = 'editor'; el.id = 'bare'; el.contentEditable = 'true';
    document.getElementById('main-pane').replaceChildren(el);
    el.focus();
    await frame();
  }
  const el = side === 'A' ? document.querySelector('.compose .editor') : document.getElementById('bare');
  el.focus();
  const s = getSelection(); s.selectAllChildren(el); s.collapseToEnd();
  window.__bench = {key: null, painted: null};
  if (!window.__benchKeys) {
    window.__benchKeys = true;
    window.addEventListener('keydown', (e) => { if (window.__bench.key === null) window.__bench.key = performance.now(); }, true);
    document.addEventListener('input', () => requestAnimationFrame(() => setTimeout(() => {
      if (window.__bench.painted === null) window.__bench.painted = performance.now();
    }, 0)), true);
  }
  await frame();
  done(true);
})();
"""

RESULT = """
const el = arguments[0] === 'A' ? document.querySelector('.compose .editor') : document.getElementById('bare');
return {ms: window.__bench.painted - window.__bench.key, text: el.innerText.length};
"""


def make_text(size):
    """Lines of about 80 characters of Swedish text, with an empty line now and then, `size`
    bytes of UTF-8 or a little more."""
    lines, total, i = [], 0, 0
    while total < size:
        line = "" if i % 12 == 11 else f"Rad {i}: sjön låg stilla i kvällsljuset, och båten drog sakta mot bryggan vid udden."
        lines.append(line)
        total += len(line.encode()) + 1
        i += 1
    return "\n".join(lines) + "\n"


def timed_key(run, wid, keys, what, timeout):
    run.d.sync("window.__bench = {key: null, painted: null}")
    press_keys(wid, keys, settle=0.05)
    wait_for(what, lambda: run.d.sync("return window.__bench.painted !== null"), timeout=timeout, interval=0.05)


# The local copy as markDirty's timer makes it, after a key press: the text and HTML read back
# from the editor, the state as JSON, into local storage.
LOCAL_COPY = """
const t = performance.now();
storageSet(COMPOSE_KEY, JSON.stringify(S.compose));
const ms = performance.now() - t;
const kept = localStorage.getItem(COMPOSE_KEY);
return {ms, stored: !!kept && JSON.parse(kept).body === S.compose.body};
"""


def one(run, wid, side, text):
    run.d.run_async(PREPARE, side, timeout=120)
    timed_key(run, wid, [CONTROL_L, ord("v")], f"the paste ({side})", 900)
    pasted = run.d.sync(RESULT, side)
    # Past the local copy's 800 ms: the key meets the editor as typing after a pause does.
    time.sleep(2 + pasted["ms"] / 1000)
    timed_key(run, wid, [ord("x")], f"the key after the paste ({side})", 300)
    key = run.d.sync(RESULT, side)
    copy = run.d.sync(LOCAL_COPY) if side == "A" else None
    return pasted["ms"], key["ms"], pasted["text"], copy


def fmt(a):
    return f"min {min(a):9.1f} ms   median {statistics.median(a):9.1f} ms"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vrel", required=True)
    ap.add_argument("--wrapper", required=True)
    ap.add_argument("--sizes", default="16000,160000,1400000")
    ap.add_argument("--pairs", type=int, default=5)
    opts = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        print("needs a display: run inside tests/support/with-services", file=sys.stderr)
        return 1

    run = Run(argparse.Namespace(binary=os.path.abspath(opts.vrel), wrapper=os.path.abspath(opts.wrapper)),
              prefix="vrel-bench-paste-")
    folder = os.path.join(run.tmp, "data", "se.tirva.vrel")
    os.makedirs(folder)
    with open(os.path.join(folder, "konton.json"), "w") as f:
        json.dump([custom_account(ACCOUNT, "Mätning")], f)
    clip = None
    ok = False
    try:
        run.start_program([])
        wait_for("the account", lambda: run.d.sync("return S.account") == ACCOUNT, timeout=60)
        wid = window_id("Vrel")
        load = []
        for size in [int(s) for s in opts.sizes.split(",")]:
            text = make_text(size)
            if clip:
                clip.stop()
            clip = Clipboard(run.tmp, text)
            res = {"A": [], "B": [], "Akey": [], "Bkey": [], "copy": [], "stored": []}
            for i in range(opts.pairs):
                for side in ("A", "B") if i % 2 == 0 else ("B", "A"):
                    paste, key, length, copy = one(run, wid, side, text)
                    res[side].append(paste)
                    res[side + "key"].append(key)
                    if copy:
                        res["copy"].append(copy["ms"])
                        res["stored"].append(copy["stored"])
                    if length < len(text) - 2:
                        raise AssertionError(f"side {side} holds {length} of {len(text)} characters")
                load.append(os.getloadavg()[0])
            a, b = res["A"], res["B"]
            print(f"{len(text.encode()) / 1000:.0f} kB, {text.count(chr(10))} lines; {len(a)} pairs")
            print(f"  paste  A editor  {fmt(a)}")
            print(f"  paste  B bare    {fmt(b)}")
            print(f"  ratio of minimums {min(a) / min(b):.2f}   median of per-pair ratios "
                  f"{statistics.median(x / y for x, y in zip(a, b)):.2f}")
            print(f"  key after paste  A {fmt(res['Akey'])}")
            print(f"  key after paste  B {fmt(res['Bkey'])}")
            print(f"  local copy after a key (A)  {fmt(res['copy'])}   stored whole: {all(res['stored'])}", flush=True)
        print(f"load average during the runs: {min(load):.1f} to {max(load):.1f}")
        ok = True
    finally:
        if clip:
            clip.stop()
        run.finish(ok)
    return 0


if __name__ == "__main__":
    sys.exit(main())
