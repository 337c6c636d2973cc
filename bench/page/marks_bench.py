#!/usr/bin/python3
"""Mark-run benchmark: the page's cut of combining-mark runs (cutMarkRuns) in the real web view,
on crafted texts against an ordinary text of the same length, at 10 kB, 100 kB and 1 MB.

  A  a crafted shape: one pile of marks on one letter, a pile with a zero-width joiner after
     every mark, a letter with 31 marks over and over (a cut at every letter), a pile of marks
     outside the basic plane
  B  ordinary Vietnamese with its accents as combining marks (two on many letters, nothing cut)

Each pair runs interleaved (A B, then B A, ...) on fresh copies of the texts, timed inside the
page with performance.now(); then the same texts drawn as a mail body (renderMailBody, to the
next painted frame). Prints each side's minimum and median and the ratio of the minimums.

  tests/support/with-services /usr/bin/python3 bench/page/marks_bench.py --vrel build/src/vrel \
      --wrapper tests/page/run-child.sh [--pairs 9]

Needs a display and a session bus (run it inside tests/support/with-services).
"""
import argparse
import json
import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "page"))
from page_mail_test import Page  # noqa: E402
from page_support import run_page_test  # noqa: E402

SIZES = (10_000, 100_000, 1_000_000)

MEASURE = r"""
const [size, pairs, done] = arguments;
const A = '\u0301';
const fill = (unit, lead) => (lead + unit.repeat(Math.ceil((size - lead.length) / unit.length))).slice(0, size);
const shapes = {
  'pile': () => fill(A, 'a'),
  'joined pile': () => fill(A + '\u200d', 'e'),
  'cut at every letter': () => fill('a' + A.repeat(31), ''),
  'pile outside the basic plane': () => fill('\u{1d167}', 'a'),
};
const ordinary = () => fill('Tiếng Việt có dấu: Nguyễn Thị Hương, phở bò. '.normalize('NFD'), '');
// A copy the engine has not seen: no cached result, a flat string as a text node holds it.
const fresh = (make) => (' ' + make()).slice(1);
const frame = () => new Promise(r => requestAnimationFrame(() => setTimeout(r, 0)));
const cutTime = (text) => { const t = performance.now(); cutMarkRuns(text, 0); return performance.now() - t; };
const drawTime = async (text) => {
  const host = document.createElement('div');
  host.className = 'mail-body';
  document.getElementById('main-pane').replaceChildren(host);
  const t = performance.now();
  await renderMailBody(host, {html: '<p>' + text + '</p>'});
  await frame();
  return performance.now() - t;
};
(async () => {
  const out = {};
  for (const [name, make] of Object.entries(shapes)) {
    const r = {cutA: [], cutB: [], drawA: [], drawB: []};
    for (let i = 0; i < pairs; i++) {
      const order = i % 2 ? ['B', 'A'] : ['A', 'B'];
      for (const side of order) {
        const m = side === 'A' ? make : ordinary;
        r['cut' + side].push(cutTime(fresh(m)));
        r['draw' + side].push(await drawTime(fresh(m)));
      }
    }
    out[name] = r;
  }
  done(JSON.stringify(out));
})().catch(e => done(JSON.stringify({error: String(e)})));
"""


def line(label, a, b):
    return (f"  {label:5} A min {min(a):7.1f} median {statistics.median(a):7.1f} ms   "
            f"B min {min(b):7.1f} median {statistics.median(b):7.1f} ms   ratio of minimums {min(a) / max(min(b), 0.1):.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vrel", required=True)
    ap.add_argument("--wrapper", required=True)
    ap.add_argument("--pairs", type=int, default=9)
    opts = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        print("needs a display: run inside tests/support/with-services", file=sys.stderr)
        return 1
    out = tempfile.mkdtemp(prefix="vrel-bench-marks-")
    p = Page(argparse.Namespace(binary=opts.vrel, wrapper=opts.wrapper, out=out))
    ok = False
    try:
        p.start()
        for size in SIZES:
            got = json.loads(p.d.run_async(MEASURE, size, opts.pairs, timeout=600))
            if "error" in got:
                raise RuntimeError(got["error"])
            for name, r in got.items():
                print(f"{size:>9,} characters, {name}; {opts.pairs} pairs", flush=True)
                print(line("cut", r["cutA"], r["cutB"]), flush=True)
                print(line("draw", r["drawA"], r["drawB"]), flush=True)
        ok = True
    finally:
        p.finish(ok)
    return 0


if __name__ == "__main__":
    sys.exit(run_page_test(main))
