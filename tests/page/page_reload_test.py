#!/usr/bin/python3
"""The page's process ends without being asked to (killed here by its pid, as a crash or the
memory limit ends it): the program loads the page again, and the page comes back with its state
and says once that the window was reloaded. First while the inbox is shown, then while a message
is being written (the message comes back from its local copy, the caret at the end of its text),
then right after a line typed without a pause (all but about its last second comes back). A second
end soon after a reload shows a plain message instead of reloading again, and its "Försök igen"
brings the page back, marked as reloaded.
Last, a page that grows past the memory limit is ended by the web view and comes back too.

WebKit ends the WebDriver session when the page's process ends, and a driver that started the
program then ends the program too. So the program is started here by the test (through
run-child.sh, under automation, with its inspector server on a free port) and the driver attaches
to it (WebKitWebDriver --target); after each end the test attaches a new session to the same
window. The account's server is out of reach, so the stored inbox stays as it was put in.
Screenshots go to --out; they show the notice, so they are taken without closing it.
"""
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_mail_test import Page, run_steps, show_driver_log  # noqa: E402
from page_support import Driver, custom_account, free_port, page_test_options, wait_for, web_processes  # noqa: E402

ACCOUNT = "omladdning@example.test"
COUNT = 40
# The "short time" after a reload within which a second end shows the plain message; the test's
# own, so that the steps can also wait it out.
WINDOW_S = 20
MEMORY_MB = 700
# WebKit measures the page's memory every 30 s; the test has it measured every 2 s, so that the
# growing page below is ended soon after it passes the limit, not gigabytes later.
MEMORY_POLL_S = 2

RELOADED = "Fönstret laddades om. Du kan fortsätta som vanligt."
RELOADED_COMPOSE = "Fönstret laddades om. Här är vrelet du höll på att skriva."
PLAIN_TITLE = "Vrel kunde inte visa fönstret"

TOASTS_JS = "return Array.from(document.querySelectorAll('#toasts .toast-text')).map(e => e.textContent)"
SUBJECT = "Skrivet före omladdningen"
BODY = "Det här ska finnas kvar när fönstret kommer tillbaka. Räksmörgås!"
# A new message holds it below the line the user writes on, and ends in a line break.
SIGNATURE = "Hälsningar\nSidan"

# A line typed key by key without a pause, the page's process ended right after its last key: the
# keys of about the last second may be lost, the rest come back.
LINE = " Sedan skriver jag vidare utan att stanna."
KEY_GAP_S = 0.13
LOSS_S = 1.0 + 0.3  # the page's longest wait between copies, and room for its timer and the kill
EDITOR_TEXT_JS = "return document.querySelector('.compose .editor').innerText.replace(/\\u00a0/g, ' ').trimEnd()"
# Where the caret is: in the editor, collapsed, with no text after it.
CARET_JS = """
const ed = document.querySelector('.compose .editor');
const sel = getSelection();
if (document.activeElement !== ed || !sel.rangeCount) return 'not in the editor';
const r = sel.getRangeAt(0);
if (!r.collapsed || !ed.contains(r.startContainer)) return 'not a caret in the editor';
const after = document.createRange();
after.setStart(r.startContainer, r.startOffset);
after.setEnd(ed, ed.childNodes.length);
return after.toString().trim() === '' ? 'end' : 'before ' + JSON.stringify(after.toString().slice(0, 20));
"""


def fill_inbox(db_path):
    db = sqlite3.connect(db_path)
    base = 1_700_000_000
    to = json.dumps([{"name": "Mottagare", "addr": ACCOUNT}])
    rows = [(ACCOUNT, "inbox", i, f"Avsändare {i}", f"avs{i}@example.se", to, f"Inkorgens vrel nummer {i}",
             base + i * 60, i % 2 == 0, False, 2000, f"<r{i}@example.se>") for i in range(1, COUNT + 1)]
    db.executemany("INSERT OR REPLACE INTO messages(account, folder, uid, from_name, from_addr, to_json, subject, "
                   "date, seen, has_att, size, message_id) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)", rows)
    db.execute("INSERT OR REPLACE INTO folder_state(account, folder, uidvalidity) VALUES(?, 'inbox', 1)", (ACCOUNT,))
    db.commit()
    db.close()


def rss_mb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) // 1024
    except OSError:
        pass
    return 0


def log_text(p):
    with open(os.path.join(p.tmp, "driver.log")) as f:
        return f.read()


class Reload:
    def __init__(self, p):
        self.p = p
        self.ended = 0  # ends of the page's process so far

    def start(self):
        """The program started by the test, and a driver attached to it."""
        p = self.p
        p.stop_driver()
        for f in ("pid", "status"):
            if os.path.exists(os.path.join(p.status_dir, f)):
                os.remove(os.path.join(p.status_dir, f))
        inspector = free_port()
        env = dict(p.env, WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{inspector}")
        self.wrapper = subprocess.Popen([p.opts.wrapper], env=env, stdout=p.log, stderr=subprocess.STDOUT)
        p.port = free_port()
        p.driver_proc = subprocess.Popen(["WebKitWebDriver", f"--port={p.port}", f"--target=127.0.0.1:{inspector}"],
                                         env=env, stdout=p.log, stderr=subprocess.STDOUT)
        p.d = Driver(p.port)
        wait_for("WebKitWebDriver", lambda: p.d.call("GET", "/status")["ready"])
        self.attach()

    def reattach(self):
        """Waits for WebKit to end the session with the page's process, then attaches anew."""
        def gone():
            try:
                self.p.d.sync("return 1")
                return False
            except AssertionError as e:
                return "invalid session id" in str(e)
        wait_for("the session to end with the page", gone, timeout=60, interval=0.3)
        self.attach()

    def attach(self):
        """A new session on the program's window (the last one ended with the page's process)."""
        def new_session():
            self.p.d.sid = self.p.d.call("POST", "/session", {"capabilities": {}}, timeout=60)["sessionId"]
            return True
        wait_for("a session on the window", new_session, timeout=90, interval=0.5)

    def quit(self):
        """Ends the program as the desktop does (SIGTERM): through its own exit request, status 0."""
        reloads = log_text(self.p).count("vrel: sidan laddas om")
        os.kill(self.p.pid(), signal.SIGTERM)
        status = wait_for("vrel to exit", self.p.read_status, timeout=60)
        assert status == "0", f"vrel exit status {status}"
        self.wrapper.wait(timeout=30)
        # The page's process that went with the window at the end was no fault: nothing reloaded.
        assert log_text(self.p).count("vrel: sidan laddas om") == reloads, log_text(self.p)

    def end_page_process(self):
        """Kills every web process of the program by its pid, as a crash would end it."""
        pids = self.p.end_web_processes()
        self.ended += 1
        wait_for("the end noted", lambda: log_text(self.p).count("vrel: sidans process avslutades") >= self.ended,
                 timeout=30)
        self.reattach()
        return pids

    def page_back(self, want_mode):
        """Waits for the page to be drawn again after a reload (the driver's calls fail meanwhile)."""
        wait_for("the page again", lambda: self.p.js(
            "return typeof S === 'object' && S.mode === arguments[0] && S.accounts.length === 1 &&"
            " document.querySelectorAll('#list .msg-row').length > 0", want_mode), timeout=90)

    def shot(self, name):
        self.p.d.screenshot(os.path.join(self.p.opts.out, f"page-reload-{name}.png"))


def toasts(p):
    return p.js(TOASTS_JS)


def check_inbox(p, r):
    """The inbox is shown; the process ends; the same inbox comes back with one calm notice."""
    r.page_back("empty")
    assert p.js("return S.folder") == "inbox"
    before = p.js("return S.messages.map(m => m.subject)")
    assert len(before) == COUNT and before[0] == f"Inkorgens vrel nummer {COUNT}", before[:3]
    assert p.js("return location.search") == ""
    old = r.end_page_process()
    wait_for("the reload", lambda: "vrel: sidan laddas om" in log_text(p), timeout=30)
    r.page_back("empty")
    wait_for("the notice", lambda: RELOADED in toasts(p), timeout=30)
    assert toasts(p).count(RELOADED) == 1, toasts(p)
    assert not any("förra gången" in t for t in toasts(p)), toasts(p)
    assert p.js("return location.search") == "?omladdad"
    assert p.js("return S.account") == ACCOUNT and p.js("return S.folder") == "inbox"
    assert p.js("return S.messages.map(m => m.subject)") == before
    assert p.js("return document.querySelector('#list .msg-row .subj').textContent") == before[0]
    assert not set(web_processes(p.pid())) & set(old), "the old process is still there"
    # The bridge works again: the page asks the core as before.
    assert p.js_async("const done = arguments[0]; call('get_accounts').then(a => done(a.length))") == 1
    r.shot("inbox")
    assert "kunde inte visa" not in p.js("return document.body.innerText")


def check_compose(p, r):
    """A message being written comes back from its local copy, and the notice says so, once."""
    # Past the short time after the first reload: this end is a new fault and reloads again.
    time.sleep(WINDOW_S + 1)
    p.js("document.querySelectorAll('#toasts .toast-close').forEach(b => b.click())")
    p.click("#btn-compose")
    wait_for("the compose view", lambda: p.js("return S.mode === 'compose' && !!document.querySelector('.compose .editor')"))
    p.type(".compose .recip-box input", "bo@example.se,")
    p.type(".compose input[placeholder='Vad handlar vrelet om?']", SUBJECT)
    p.click(".compose .editor")
    p.js("const ed = document.querySelector('.compose .editor'); ed.focus(); const s = getSelection();"
         "s.selectAllChildren(ed); s.collapseToStart(); document.execCommand('insertText', false, arguments[0]);", BODY)
    wait_for("the local copy", lambda: BODY in (p.js("return localStorage.getItem('vrel.compose')") or ""))
    r.end_page_process()
    wait_for("the second reload", lambda: log_text(p).count("vrel: sidan laddas om") == 2, timeout=30)
    r.page_back("compose")
    wait_for("the notice", lambda: RELOADED_COMPOSE in toasts(p), timeout=30)
    shown = toasts(p)
    assert shown.count(RELOADED_COMPOSE) == 1 and RELOADED not in shown, shown
    assert not any("förra gången" in t for t in shown), shown
    assert p.js("return S.compose.subject") == SUBJECT
    assert p.state("S.compose.toList.map(r => r.addr)") == ["bo@example.se"]
    assert p.js("return document.querySelector('.compose .editor').innerText").startswith(BODY)
    assert p.js("return document.querySelector(\".compose input[placeholder='Vad handlar vrelet om?']\").value") == SUBJECT
    wait_for("the caret at the end of the text", lambda: p.js(CARET_JS) == "end")
    r.shot("compose")


def press(p, key):
    """One key as the keyboard gives it, to whatever has the focus (the caret stays where it is)."""
    p.d.s("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
        {"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]}]})


def check_steady_typing(p, r):
    """Typing that goes on without a pause is copied too: after an end right behind the last key
    only about the last second of it is missing, and the caret stands at the end of the text."""
    time.sleep(WINDOW_S + 1)
    p.js("document.querySelectorAll('#toasts .toast-close').forEach(b => b.click())")
    p.js("const ed = document.querySelector('.compose .editor'); ed.focus(); getSelection().selectAllChildren(ed);"
         "getSelection().collapseToEnd();")
    before = p.js(EDITOR_TEXT_JS)
    assert before == BODY + "\n\n" + SIGNATURE, before
    reloads = log_text(p).count("vrel: sidan laddas om")
    start = time.monotonic()
    sent = []  # when each key had been typed
    for i, ch in enumerate(LINE):
        time.sleep(max(0.0, start + i * KEY_GAP_S - time.monotonic()))
        press(p, ch)
        sent.append(time.monotonic())
    ended_at = time.monotonic()
    r.end_page_process()
    longest = max(b - a for a, b in zip(sent, sent[1:]))
    # A pause as long as the idle wait (800 ms) would copy the line without the maximum wait.
    assert longest < 0.7, f"a pause of {longest:.2f} s between keys"
    wait_for("the reload", lambda: log_text(p).count("vrel: sidan laddas om") == reloads + 1, timeout=30)
    r.page_back("compose")
    wait_for("the notice", lambda: RELOADED_COMPOSE in toasts(p), timeout=30)
    back = p.js(EDITOR_TEXT_JS)
    assert back.startswith(before) and LINE.startswith(back[len(before):]), back
    kept = len(back) - len(before)
    lost = f"the last {len(LINE) - kept}, typed within {ended_at - sent[kept]:.2f} s of the end, did not" \
        if kept < len(LINE) else "all did"
    print(f"note: {len(LINE)} keys in {sent[-1] - start:.1f} s, the longest gap {longest * 1000:.0f} ms;"
          f" {kept} came back, {lost}", flush=True)
    must = sum(1 for t in sent if t < ended_at - LOSS_S)
    assert kept >= must, f"only {kept} of the {must} keys typed more than {LOSS_S} s before the end came back"
    # Writing goes on at the end of the text, not before it.
    wait_for("the caret at the end of the text", lambda: p.js(CARET_JS) == "end")
    press(p, "X")
    wait_for("the key at the end", lambda: p.js(EDITOR_TEXT_JS) == back + "X")
    wait_for("the local copy", lambda: json.loads(
        p.js("return localStorage.getItem('vrel.compose')") or "{}").get("body", "").rstrip() == back + "X")
    r.shot("steady-typing")


def check_no_loop(p, r):
    """A second end within the short time of a reload: the plain message, and no more reloads;
    the message's button brings the page back when the user asks."""
    reloads = log_text(p).count("vrel: sidan laddas om")
    r.end_page_process()
    wait_for("the plain message", lambda: PLAIN_TITLE in p.js("return document.body ? document.body.innerText : ''"),
             timeout=60)
    assert "ett meddelande visas i stället" in log_text(p)
    assert p.js("return location.href") == "about:blank"
    text = p.js("return document.body.innerText")
    for want in ("Stäng Vrel och starta programmet igen", "Försök igen"):
        assert want in text, text
    # The message cannot reach the core.
    got = p.js_async("const done = arguments[0]; window.__VREL__.invoke('get_accounts', {})"
                     ".then(v => done('answered'), e => done(String(e)))")
    assert got == "Sidan får inte anropa programmet.", got
    r.shot("plain-message")
    time.sleep(3)
    assert log_text(p).count("vrel: sidan laddas om") == reloads, "loaded again by itself"
    assert PLAIN_TITLE in p.js("return document.body.innerText")
    assert p.read_status() is None, "vrel ended"

    # "Försök igen": the page again, with the message still being written; it was typed moments
    # ago, so the notice says that the window was reloaded, not that it is from the last time.
    p.click("#retry")
    r.page_back("compose")
    assert p.js("return location.search") == "?omladdad"
    wait_for("the restore notice", lambda: RELOADED_COMPOSE in toasts(p))
    shown = toasts(p)
    assert shown.count(RELOADED_COMPOSE) == 1 and not any("förra gången" in t for t in shown), shown
    assert p.js("return S.compose.subject") == SUBJECT
    assert p.js("return document.querySelector('.compose .editor').innerText").startswith(BODY)
    r.shot("after-retry")


# Grows the page's own memory by 64 MB a step, touched so that it is really used, until the
# process is ended from outside.
GROW_JS = """
window.__hog = [];
const step = () => { const a = new Uint8Array(64 * 1024 * 1024); for (let i = 0; i < a.length; i += 4096) a[i] = 1;
  window.__hog.push(a); if (window.__hog.length < 40) setTimeout(step, 100); };
step();
return true;
"""


def check_memory_limit(p, r):
    """A page past the memory limit is ended by the web view, and comes back like a crashed one."""
    time.sleep(WINDOW_S + 1)
    pids = web_processes(p.pid())
    idle = max(rss_mb(pid) for pid in pids)
    print(f"note: the page's process uses {idle} MB at rest; limit {MEMORY_MB} MB", flush=True)
    assert idle < MEMORY_MB / 2, idle
    reloads = log_text(p).count("vrel: sidan laddas om")
    try:
        p.js(GROW_JS)
    except AssertionError:
        pass  # the process may already be gone
    wait_for("the end at the limit", lambda: "1: den nådde sin minnesgräns" in log_text(p), timeout=90)
    r.reattach()
    wait_for("the reload", lambda: log_text(p).count("vrel: sidan laddas om") == reloads + 1, timeout=30)
    r.page_back("compose")
    wait_for("the notice", lambda: RELOADED_COMPOSE in toasts(p), timeout=30)
    assert p.js("return S.compose.subject") == SUBJECT
    grown = max(rss_mb(pid) for pid in web_processes(p.pid()))
    assert grown < MEMORY_MB, grown


def main():
    opts = page_test_options()
    if opts is None:
        return 1
    p = Page(opts, env={"VREL_TEST_RELOAD_WINDOW_MS": str(WINDOW_S * 1000), "VREL_TEST_WEB_MEMORY_MB": str(MEMORY_MB),
                        "VREL_TEST_WEB_MEMORY_POLL_S": str(MEMORY_POLL_S)},
             prefix="vrel-page-reload-")
    r = Reload(p)
    ok = False
    try:
        account = dict(custom_account(ACCOUNT, "Sidan Omladdning"), signature=SIGNATURE)
        # The first start makes the store; then the inbox is put in and the program started again.
        p.start()
        p.end()
        p.write_accounts([account])
        p.store_password(account["id"], "hemligt")
        fill_inbox(p.db_path)
        r.start()
        run_steps([
            ("inbox comes back", lambda: check_inbox(p, r)),
            ("compose comes back", lambda: check_compose(p, r)),
            ("steady typing comes back", lambda: check_steady_typing(p, r)),
            ("no loop", lambda: check_no_loop(p, r)),
            ("memory limit", lambda: check_memory_limit(p, r)),
        ])
        r.quit()
        ok = True
    finally:
        p.close()
        if not ok:
            show_driver_log(p.tmp)
        shutil.rmtree(p.tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
