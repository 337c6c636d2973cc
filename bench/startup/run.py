#!/usr/bin/python3
"""Start-up benchmark: vrel against a bare WebKitGTK window.

For each program and run: the time from exec to the first frame the page draws after the
answer of its first command (both programs print the monotonic time of that moment, and of the
first command), then, after the program has rested, the resident memory of all its processes
(UI process, WebKitWebProcess, WebKitNetworkProcess): RSS summed, and PSS (shared pages split
fairly, so nothing is counted twice). The two programs start in turns, the order turning each
round.

  bench/startup/run.py --vrel build/src/vrel --bare build/bench/startup/vrel_bench_bare_window [--runs 5]

Needs a display; without DISPLAY it starts its own Xvfb.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def children(pid):
    kids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        if ppid == pid:
            kids.append(int(entry))
    return kids


def tree(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children(p))
    return out


def memory_kib(pids):
    rss = pss = 0
    names = []
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
            with open(f"/proc/{p}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return rss, pss, names


def one_run(cmd, prefix, rest):
    """Times one start: exec to the first command, and exec to the first frame drawn after its
    answer (what a person waits for); then the memory after `rest` seconds."""
    tmp = tempfile.mkdtemp(prefix="vrel-bench-")
    env = dict(os.environ, XDG_DATA_HOME=f"{tmp}/data", XDG_CONFIG_HOME=f"{tmp}/config",
               XDG_CACHE_HOME=f"{tmp}/cache", VREL_TRACE_STARTUP="1", NO_AT_BRIDGE="1")
    env.pop("VREL_AUTOMATION", None)
    start = time.monotonic_ns()
    proc = subprocess.Popen(cmd, env=env, stderr=subprocess.PIPE, text=True)
    try:
        first = drawn = None
        for line in proc.stderr:
            if line.startswith(prefix + " first-command"):
                first = int(line.split()[-1])
            elif line.startswith(prefix + " first-answer-drawn"):
                drawn = int(line.split()[-1])
                break
        if first is None or drawn is None:
            raise RuntimeError(f"{cmd[0]} ended before its first answer was drawn")
        time.sleep(rest)
        rss, pss, names = memory_kib(tree(proc.pid))
        return (first - start) / 1e6, (drawn - start) / 1e6, rss, pss, names
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(tmp, ignore_errors=True)


def measure(sides, runs, rest):
    """Runs the sides interleaved, the order turning each round (A B, B A, ...)."""
    out = {name: {"name": name, "first": [], "drawn": [], "rss": [], "pss": [], "procs": []} for name, _, _ in sides}
    for i in range(runs):
        for name, cmd, prefix in (sides if i % 2 == 0 else list(reversed(sides))):
            first, drawn, rss, pss, names = one_run(cmd, prefix, rest)
            r = out[name]
            r["first"].append(first)
            r["drawn"].append(drawn)
            r["rss"].append(rss)
            r["pss"].append(pss)
            r["procs"] = names
    return [out[name] for name, _, _ in sides]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vrel", required=True)
    ap.add_argument("--bare", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--rest", type=float, default=3.0, help="seconds at rest before memory is read")
    opts = ap.parse_args()

    xvfb = None
    if not os.environ.get("DISPLAY"):
        for n in range(150, 200):
            if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"):
                xvfb = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                os.environ["DISPLAY"] = f":{n}"
                for _ in range(50):
                    if os.path.exists(f"/tmp/.X11-unix/X{n}"):
                        break
                    time.sleep(0.1)
                break
    try:
        bare, vrel = measure([("bare window", [opts.bare], "bench-trace"), ("vrel", [opts.vrel], "vrel-trace")],
                             opts.runs, opts.rest)
    finally:
        if xvfb:
            xvfb.terminate()
            xvfb.wait()

    for r in (bare, vrel):
        print(f"{r['name']:12}  first answer drawn: min {min(r['drawn']):7.1f} ms, median {statistics.median(r['drawn']):7.1f} ms"
              f"   (first command: median {statistics.median(r['first']):7.1f} ms)"
              f"   memory at rest RSS {statistics.median(r['rss']) / 1024:6.1f} MiB,"
              f" PSS {statistics.median(r['pss']) / 1024:6.1f} MiB   [{', '.join(r['procs'])}]")
    ratios = sorted(v / b for v, b in zip(vrel["drawn"], bare["drawn"]))
    print(f"ratio vrel / bare: start-up {min(vrel['drawn']) / min(bare['drawn']):.2f}x (minimums), "
          f"{statistics.median(ratios):.2f}x (median of pairs); "
          f"RSS {statistics.median(vrel['rss']) / statistics.median(bare['rss']):.2f}x, "
          f"PSS {statistics.median(vrel['pss']) / statistics.median(bare['pss']):.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
