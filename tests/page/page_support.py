"""Starting the real vrel program under WebKitWebDriver, for the page tests and benchmarks.

Every Run gets its own data, config and cache folders. The program is started with
VREL_AUTOMATION=1 (automation is off otherwise) through run-child.sh, which writes its pid and,
when it ends by itself, its exit status into a status folder. Needs DISPLAY and a session bus
(tests/support/with-services).
"""
import argparse
import base64
import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"
# What the program writes when WebKit's page process ended without the program asking for it,
# followed by WebKit's reason (0 crashed, 1 past the memory limit) and its words for it.
PAGE_PROCESS_ENDED = "vrel: sidans process avslutades ("
PAGE_PROCESS_CRASHED = PAGE_PROCESS_ENDED + "0: "
# The folder under --out where each page test notes the page-process ends it saw; scripts/test
# lists them after the test run.
ENDS_FOLDER = "page-process-ends"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def custom_account(address, name, imap_host="127.0.0.1", imap_port=None, smtp_host="127.0.0.1", smtp_port=None,
                   signature=""):
    """An account of konton.json; a port left out is one where nothing listens."""
    return {"id": address, "name": name, "email": address, "provider": "custom", "imap_host": imap_host,
            "imap_port": imap_port or free_port(), "smtp_host": smtp_host, "smtp_port": smtp_port or free_port(),
            "color": "#3a8771", "signature": signature, "username": address}


def wait_for(what, fn, timeout=15.0, interval=0.1):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = fn()
            if last:
                return last
        except Exception as e:  # the page may still be loading
            last = e
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what} (last: {last!r})")


def web_processes(pid):
    """The program's web processes (children named WebKitWebProcess: the page's process, and a
    spare one WebKit may keep ready)."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        if ppid == pid and comm.startswith("WebKitWebProces"):
            found.append(int(name))
    return found


def child_web_processes(pid):
    """web_processes(pid) read from the program's own list of children (cheap enough to poll),
    each with its state letter and, for one that has ended but is not yet reaped, its exit status
    in waitpid's form (else None)."""
    children = []
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return {}  # the program has gone
    try:
        for tid in tids:
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                children += [int(c) for c in f.read().split()]
    except FileNotFoundError:
        if not os.path.exists(f"/proc/{pid}/task/{tid}"):
            return child_web_processes(pid)  # a thread ended meanwhile
        children = web_processes(pid)  # a kernel without the children lists
    except OSError:
        return {}
    found = {}
    for child in children:
        try:
            with open(f"/proc/{child}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat.rsplit(")", 1)[1].split()
        if comm.startswith("WebKitWebProces"):
            # fields[0] is the state; the exit status is the stat file's last field (Linux 3.5+).
            found[child] = (fields[0], int(fields[-1]) if fields[0] in "ZX" else None)
    return found


def how_it_ended(status):
    """A waitpid status as words."""
    if status & 0x7F:
        try:
            name = signal.Signals(status & 0x7F).name
        except ValueError:
            name = f"signal {status & 0x7F}"
        return f"ended by {name}"
    return f"exited with status {status >> 8}"


class PageProcessWatch:
    """Watches the web processes of the program a Run starts (its pid file in the status folder)
    and the program's output, in a thread of its own: every end of the page's process that the
    program reports is noted with the pids of the web processes that went with it and, where
    seen, how they ended. Web processes that go without such a report (with the program at
    shut-down, or WebKit's spare one) are not page-process ends."""

    # A web process goes before the program reports it (WebKit tells the program once the
    # process's connection has closed): one that went up to this long before a report, or is
    # seen gone within a poll after it, went with that end.
    GONE_BEFORE_S, GONE_AFTER_S = 3.0, 0.5

    def __init__(self, status_dir, log_path):
        self.status_dir = status_dir
        self.log_path = log_path
        self.lock = threading.Lock()
        self.killed = {}     # pid -> (time, how the test itself ended it)
        self.known = {}      # web pid -> how it ended, once seen ended
        self.program = None
        self.gone = []       # [time, pid, how] of web processes that went, in order
        self.reports = []    # [time, the program's words] of its reports, in order
        self.log_offset = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        while not self.stopping.wait(0.2):
            try:
                self.poll()
            except Exception as e:  # a watch must never fail the test it watches
                print(f"note: watching the page's process failed: {e!r}", file=sys.stderr, flush=True)

    def running_program(self):
        try:
            if os.path.exists(os.path.join(self.status_dir, "status")):
                return None
            with open(os.path.join(self.status_dir, "pid")) as f:
                return int(f.read())
        except (OSError, ValueError):
            return None

    def poll(self):
        now = time.monotonic()
        program = self.running_program()
        with self.lock:
            if program != self.program:
                self.program, self.known = program, {}
            if program is not None:
                seen = child_web_processes(program)
                noted = {g[1] for g in self.gone}
                for pid, (state, status) in seen.items():
                    if pid in noted:
                        continue  # ended, not yet reaped
                    if pid not in self.known:
                        self.known[pid] = None
                    if status is not None and self.known[pid] is None:
                        self.known[pid] = how_it_ended(status)
                for pid in [p for p in self.known if p not in seen or seen[p][0] in "ZX"]:
                    self.gone.append([now, pid, self.known.pop(pid)])
            try:
                with open(self.log_path, "rb") as f:
                    f.seek(self.log_offset)
                    text = f.read()
            except OSError:
                text = b""
            text = text[:text.rfind(b"\n") + 1]  # whole lines only
            self.log_offset += len(text)
            for line in text.decode(errors="replace").splitlines():
                if line.startswith(PAGE_PROCESS_ENDED):
                    self.reports.append([now, line[len(PAGE_PROCESS_ENDED):].rstrip(")")])

    def note_killed(self, pid, how):
        with self.lock:
            self.killed[pid] = (time.monotonic(), how)

    def ends(self):
        """The page-process ends seen so far, in order: (the program's words, [(pid, how)])."""
        with self.lock:
            gone = list(self.gone)
            reports = list(self.reports)
            killed = {pid: how for pid, (_, how) in self.killed.items()}
            # One the test ended before the watch first saw it went all the same.
            gone += [[when, pid, None] for pid, (when, _) in self.killed.items() if pid not in {g[1] for g in gone}]
        gone.sort(key=lambda g: g[0])
        out = []
        for t, words in reports:
            with_it = [g for g in gone if -self.GONE_BEFORE_S <= g[0] - t <= self.GONE_AFTER_S]
            gone = [g for g in gone if g not in with_it]
            near = [(pid, how) for _, pid, how in with_it]
            out.append((words, [(pid, how or killed.get(pid) or "reaped before its status could be read")
                                for pid, how in near]))
        return out

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=5)
        self.poll()


def describe_ends(ends):
    """One line a page-process end: what the program said, then each pid and how it ended."""
    lines = []
    for words, pids in ends:
        where = "; ".join(f"pid {pid} {how}" for pid, how in pids) or "its pid not seen"
        lines.append(f"{words} ({where})")
    return lines


def page_test_options(needs=()):
    """--binary, --wrapper and --out of a page test; None, with a message, without a display or
    without the test servers' variables named in needs."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--wrapper", required=True)
    ap.add_argument("--out", required=True)
    opts = ap.parse_args()
    missing = [name for name in ("DISPLAY", *needs) if not os.environ.get(name)]
    if missing:
        print(f"{', '.join(missing)} not set: run inside tests/support/with-services", file=sys.stderr)
        return None
    return opts


class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.sid = None

    def call(self, method, path, body=None, timeout=30):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read())["value"]
        except urllib.error.HTTPError as e:
            raise AssertionError(f"{method} {path}: {e.code} {e.read().decode(errors='replace')}") from None

    def s(self, method, path, body=None, timeout=30):
        return self.call(method, f"/session/{self.sid}{path}", body, timeout=timeout)

    def start(self, wrapper, args, timeout=180):
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": wrapper, "args": args}}}}
        # Starting the program and its web processes can take long on a loaded machine.
        self.sid = self.call("POST", "/session", caps, timeout=timeout)["sessionId"]

    def sync(self, script, *args):
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def run_async(self, script, *args, timeout=None):
        """A script that calls its last argument when done. With `timeout` (seconds), the
        session's script limit becomes that too (WebDriver's own default is 30 s)."""
        if timeout:
            self.s("POST", "/timeouts", {"script": int(timeout * 1000)})
        return self.s("POST", "/execute/async", {"script": script, "args": list(args)}, timeout=timeout or 30)

    def screenshot(self, path):
        """A picture of the page once the next frames have been drawn, so it shows what the
        checks before it saw (spinners and transitions settled too)."""
        self.run_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()))")
        time.sleep(0.3)
        png = base64.b64decode(self.s("GET", "/screenshot"))
        assert png[:8] == PNG_MAGIC
        with open(path, "wb") as f:
            f.write(png)

    def end(self):
        self.call("DELETE", f"/session/{self.sid}")
        self.sid = None


# Invoke through the page interface and report the outcome as JSON text (key order kept).
INVOKE = """
const [cmd, args, done] = arguments;
window.__VREL__.invoke(cmd, args).then(
  v => done(JSON.stringify({ok: true, value: v})),
  e => done(JSON.stringify({ok: false, error: e})));
"""


def invoke(d, cmd, args=None):
    return json.loads(d.run_async(INVOKE, cmd, args if args is not None else {}))


def install_opener(folder):
    """A stand-in for the desktop's opener, found first on PATH by the program: it notes each
    call as "number of arguments|first argument" in a log and opens nothing."""
    bin_dir = os.path.join(folder, "bin")
    os.makedirs(bin_dir)
    log = os.path.join(folder, "opened.log")
    script = os.path.join(bin_dir, "xdg-open")
    with open(script, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '{log}'\n")
    os.chmod(script, 0o755)
    os.environ["PATH"] = bin_dir + os.pathsep + os.environ["PATH"]
    return log


def opened(log):
    try:
        with open(log) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


class Run:
    """One data folder and one WebKitWebDriver; the program is started and ended as often as a
    test needs. `binary` replaces opts.binary (an installed copy, say); `env` adds variables."""

    # Runs that failed after WebKit's page process had crashed (see run_page_test).
    failed_after_page_crash = 0
    # The page-process ends of every run of this test so far, for its record (see note_ends).
    ends_of_test = []

    def __init__(self, opts, binary=None, env=None, prefix="vrel-page-"):
        self.opts = opts
        self.tmp = tempfile.mkdtemp(prefix=prefix)
        self.status_dir = os.path.join(self.tmp, "status")
        os.makedirs(self.status_dir)
        self.env = dict(os.environ)
        self.env.pop("VREL_TEST_EMIT_ON_LOAD", None)
        for name in ("data", "config", "cache"):
            os.makedirs(os.path.join(self.tmp, name))
        self.env.update({
            "XDG_DATA_HOME": os.path.join(self.tmp, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.tmp, "config"),
            "XDG_CACHE_HOME": os.path.join(self.tmp, "cache"),
            "VREL_AUTOMATION": "1",
            "VREL_TEST_BINARY": binary or opts.binary,
            "VREL_TEST_STATUS_DIR": self.status_dir,
        })
        self.env.update(env or {})
        self.log = open(os.path.join(self.tmp, "driver.log"), "w")
        self.watch = PageProcessWatch(self.status_dir, self.log.name)
        self.page_ends = None  # once closed: what the watch saw
        self.driver_proc = None
        self.d = None
        try:
            self.start_driver()
        except BaseException:
            self.finish(False)
            raise

    def start_driver(self):
        self.port = free_port()
        self.driver_proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=self.env,
                                            stdout=self.log, stderr=subprocess.STDOUT)
        self.d = Driver(self.port)
        wait_for("WebKitWebDriver", lambda: self.d.call("GET", "/status")["ready"])

    def stop_driver(self):
        if self.driver_proc:
            self.driver_proc.terminate()
            self.driver_proc.wait(timeout=10)
            self.driver_proc = None

    def start_program(self, args=(), ready="return document.getElementById('main-pane').childElementCount > 0"):
        for attempt in range(3):
            for f in ("pid", "status"):
                if os.path.exists(os.path.join(self.status_dir, f)):
                    os.remove(os.path.join(self.status_dir, f))
            try:
                self.d.start(self.opts.wrapper, list(args), timeout=60 if attempt < 2 else 180)
                break
            except Exception as e:
                # Now and then the program never gets its connection to the shared test display;
                # start it once more with a fresh driver rather than fail on the machine's account.
                print(f"note: the program did not start ({e!r}); starting it again", flush=True)
                self.kill_program()
                self.d.sid = None
                self.driver_proc.kill()
                self.driver_proc.wait(timeout=10)
                if attempt == 2:
                    raise
                self.start_driver()
        wait_for("the page", lambda: self.d.sync(ready), timeout=90)

    def end_program(self):
        """Deleting the session must end vrel through its own exit request, with status 0."""
        self.d.end()
        status = wait_for("vrel to exit", self.read_status, timeout=60)
        assert status == "0", f"vrel exit status {status}"

    def pid(self):
        return int(wait_for("the pid file", lambda: open(os.path.join(self.status_dir, "pid")).read().strip()))

    def read_status(self):
        try:
            with open(os.path.join(self.status_dir, "status")) as f:
                return f.read().strip()
        except FileNotFoundError:
            return None

    def kill_program(self):
        try:
            with open(os.path.join(self.status_dir, "pid")) as f:
                pid = int(f.read())
            if self.read_status() is None:
                os.kill(pid, 9)
        except (FileNotFoundError, ProcessLookupError, ValueError):
            pass

    def close(self):
        """Ends what is left running; the folder stays (its driver.log tells what happened)."""
        if self.d and self.d.sid:
            try:
                self.d.end()
            except Exception:
                pass
        self.kill_program()
        self.stop_driver()
        self.wait_for_processes()
        if not self.log.closed:
            self.log.close()
        if self.page_ends is None:
            self.watch.stop()
            self.page_ends = self.watch.ends()
            note_ends(self.opts, self.page_ends)

    def end_web_processes(self):
        """Ends every web process of the running program as a crash would, with SIGKILL (WebKit's
        page process takes a first SIGSEGV from outside in its own handler and goes on), and
        waits until each has really ended. Returns their pids."""
        pids = web_processes(self.pid())
        assert pids, "no web process of the program"
        for pid in pids:
            self.watch.note_killed(pid, "killed by the test (SIGKILL)")
            os.kill(pid, signal.SIGKILL)

        def ended():
            left = child_web_processes(self.pid())
            return not [pid for pid in pids if pid in left and left[pid][0] not in "ZX"]
        wait_for("the web processes to end", ended, timeout=30)
        return pids

    def processes(self):
        """Pids of the processes this run started, down to the program's web processes: all of
        them, and only they, carry this run's status folder in their environment."""
        mark = f"VREL_TEST_STATUS_DIR={self.status_dir}".encode()
        pids = []
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open(f"/proc/{name}/environ", "rb") as f:
                    if mark in f.read().split(b"\0"):
                        pids.append(int(name))
            except OSError:
                pass  # ended meanwhile, or not ours to read
        return pids

    def wait_for_processes(self, grace=10.0):
        """The web processes and the wrapper outlive the program by a moment and may still write
        into the folder (web storage, shader cache, the exit status): the folder can only be
        removed once they are gone. Those still there after `grace` seconds are killed."""
        deadline = time.monotonic() + grace
        while (left := self.processes()) and time.monotonic() < deadline:
            time.sleep(0.1)
        for pid in left:
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 10
        while self.processes() and time.monotonic() < deadline:
            time.sleep(0.1)

    def finish(self, ok):
        """close(), then the driver's and vrel's output to stderr when the test failed, and the
        folder removed."""
        self.close()
        if not ok:
            with open(os.path.join(self.tmp, "driver.log")) as f:
                log = f.read()
            sys.stderr.write("--- WebKitWebDriver and vrel output ---\n" + log)
            if PAGE_PROCESS_CRASHED in log:
                Run.failed_after_page_crash += 1
        shutil.rmtree(self.tmp, ignore_errors=True)


def note_ends(opts, ends):
    """Prints the page-process ends a run saw, also none, and keeps this test's record of them in
    --out/page-process-ends/<test>.txt (written anew by each test, absent when it saw none)."""
    lines = describe_ends(ends)
    print(f"page-process ends seen: {len(lines) or 'none'}", flush=True)
    for line in lines:
        print(f"  {line}", flush=True)
    Run.ends_of_test += lines
    out = getattr(opts, "out", None)
    if not out:
        return
    test = os.path.splitext(os.path.basename(sys.argv[0]))[0]
    record = os.path.join(out, ENDS_FOLDER, f"{test}.txt")
    if Run.ends_of_test:
        os.makedirs(os.path.dirname(record), exist_ok=True)
        with open(record, "w") as f:
            f.write("".join(line + "\n" for line in Run.ends_of_test))
    elif os.path.exists(record):
        os.remove(record)


def run_page_test(main, renders_mail=False):
    """Runs a page test's main(). WebKit's page process can crash under a test on a busy machine
    (seen once, in the middle of an ordinary step, and never again by hand). The program then
    loads the page anew, but WebDriver's session ends with the process and the test cannot go
    on: when a run of a test that only drives the window fails after such a crash, the whole test
    runs once more from the start and says so. A second failure stands, and so does any failure
    without a crash. A test that renders mail content (renders_mail) never runs again: there a
    crash is a fault of the program until shown otherwise. Every run lists the page-process ends
    it saw (note_ends)."""
    Run.failed_after_page_crash = 0
    Run.ends_of_test = []
    try:
        return main()
    except Exception:
        if not Run.failed_after_page_crash:
            raise
        if renders_mail:
            print("note: WebKit's page process crashed while this test rendered mail (its output is "
                  "above); a crash here is a fault of the program, so the test does not run again",
                  file=sys.stderr, flush=True)
            raise
        traceback.print_exc()
        print("note: WebKit's page process crashed during this run (its output is above); "
              "running the whole test once more", file=sys.stderr, flush=True)
    Run.failed_after_page_crash = 0
    return main()


# The X display

def window_id(title, prefix=False):
    """The X window id of the top-level window with this title, or None. With prefix: the
    shown window whose title begins with it (the unread count may follow the name)."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True, check=True).stdout
    if prefix:
        for line in tree.splitlines():
            if f'"{title}' in line:
                wid = line.split()[0]
                info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
                if "IsViewable" in info:
                    return int(wid, 16)
        return None
    for line in tree.splitlines():
        if f'"{title}"' in line:
            return int(line.split()[0], 16)
    return None


def press_keys(wid, keysyms, settle=0.2):
    """Real key presses through the X server (XTEST) into window `wid`: every keysym goes down
    in order and comes up in reverse order (a chord). WebDriver's own key actions go straight
    into the page and never pass the window."""
    import ctypes
    x11 = ctypes.CDLL("libX11.so.6")
    xtst = ctypes.CDLL("libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    dpy = x11.XOpenDisplay(None)
    assert dpy, "cannot open the X display"
    try:
        x11.XSetInputFocus(dpy, wid, 1, 0)  # RevertToPointerRoot, CurrentTime
        x11.XSync(dpy, 0)
        time.sleep(settle)
        codes = [x11.XKeysymToKeycode(dpy, k) for k in keysyms]
        for code in codes:
            xtst.XTestFakeKeyEvent(dpy, code, 1, 0)
        for code in reversed(codes):
            xtst.XTestFakeKeyEvent(dpy, code, 0, 0)
        x11.XSync(dpy, 0)
    finally:
        x11.XCloseDisplay(dpy)


class Clipboard:
    """The display's clipboard held by tests/page/clipboard_owner.py, as if the user had copied
    `text` (and, when given, `html` beside it) in another program. stop() ends that owner."""

    def __init__(self, folder, text, html=None):
        self.proc = None
        text_file = os.path.join(folder, "clipboard.txt")
        with open(text_file, "w", encoding="utf-8", newline="") as f:
            f.write(text)
        cmd = ["/usr/bin/python3", os.path.join(HERE, "clipboard_owner.py"), text_file]
        if html is not None:
            html_file = os.path.join(folder, "clipboard.html")
            with open(html_file, "w", encoding="utf-8") as f:
                f.write(html)
            cmd += ["--html", html_file]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        if line != "ready":
            self.stop()
            raise AssertionError(f"the clipboard owner did not start ({line!r})")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        if self.proc:
            self.proc.stdin.close()
            self.proc.stdout.close()
        self.proc = None


# The release feed

class FeedServer:
    """A release feed on loopback: a throw-away CA, a minisign key pair and
    tests/support/servers/update_feed.py serving `tmp`/feed over HTTPS. `env` holds what the
    program needs to use it (only honoured under VREL_AUTOMATION=1)."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.dir = os.path.join(tmp, "feed")
        os.makedirs(self.dir)
        subprocess.run([os.path.join(SOURCE, "tests/support/servers/make-test-ca.sh"), os.path.join(tmp, "tls"),
                        "127.0.0.1"], check=True, capture_output=True)
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(SOURCE, "tests/support/servers/update_feed.py"), "--dir", self.dir,
             "--cert", os.path.join(tmp, "tls/server.crt"), "--key", os.path.join(tmp, "tls/server.key")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ports = json.loads(self.proc.stdout.readline())
        self.base = f"https://127.0.0.1:{ports['https']}/"
        self.tool = os.path.join(SOURCE, "tools/publish-update")
        self.pubkey = subprocess.run([self.tool, "keygen", os.path.join(tmp, "keys")], check=True,
                                     capture_output=True, text=True).stdout.strip()
        self.env = {
            "VREL_TEST_UPDATE_ENDPOINT": self.base + "latest.json",
            "VREL_TEST_UPDATE_PUBKEY": self.pubkey,
            "SSL_CERT_FILE": os.path.join(tmp, "tls/ca.crt"),
        }

    def publish(self, version, program, notes):
        """Publishes the file `program` as `version`; returns the manifest as a dict."""
        subprocess.run([self.tool, "publish", "--key", os.path.join(self.tmp, "keys/vrel-update.key"),
                        "--version", version, "--url-base", self.base, "--program", program, "--out", self.dir,
                        "--notes", notes], check=True, capture_output=True)
        return self.manifest()

    def manifest(self):
        with open(os.path.join(self.dir, "latest.json")) as f:
            return json.load(f)

    def write_manifest(self, doc):
        with open(os.path.join(self.dir, "latest.json"), "w") as f:
            json.dump(doc, f)

    def stop(self):
        self.proc.stdin.close()
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def fill_stored_folder(db_path, account, key, label, count):
    """Puts a user folder of `count` messages straight into the store of a program that has run
    once (so the store exists). Message n is n minutes younger than message n-1, one in three is
    read, one in seven has an attachment, and one in fifty has no Message-ID, as some senders
    send them."""
    db = sqlite3.connect(db_path)
    db.execute("INSERT OR REPLACE INTO user_folders(account, key, label) VALUES(?, ?, ?)", (account, key, label))
    base = 1_700_000_000
    to = json.dumps([{"name": "Mottagare", "addr": account}])
    rows = [(account, key, i, f"Avsändare {i % 300}", f"avs{i % 300}@example.se", to, f"Ämne nummer {i} tag{i % 100}x",
             base + i * 60, i % 3 == 0, i % 7 == 0, 2000, "" if i % 50 == 0 else f"<m{i}@example.se>")
            for i in range(1, count + 1)]
    db.executemany("INSERT OR REPLACE INTO messages(account, folder, uid, from_name, from_addr, to_json, subject, "
                   "date, seen, has_att, size, message_id) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)", rows)
    db.execute("INSERT OR REPLACE INTO folder_state(account, folder, uidvalidity) VALUES(?, ?, 1)", (account, key))
    db.commit()
    db.close()
