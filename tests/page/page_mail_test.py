#!/usr/bin/python3
"""The page with real mail: the real vrel program in its real web view, driven through
WebKitWebDriver, against the test Dovecot that tests/support/with-services starts.

The account reaches Dovecot through a small TCP relay of this test, so the test can take the
server away (offline) and bring it back. Screenshots of the main states go to --out, each at
1320 x 860 and at the smallest window, 1000 x 620.
"""
import base64
import imaplib
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
from email.utils import format_datetime
from datetime import datetime, timezone, timedelta

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_support import Run, free_port, page_test_options, run_page_test, wait_for  # noqa: E402

INBOX_COUNT = 250     # more than the first synchronisation takes (200), so older mail waits on the server
OLD_SUBJECT = "Fornminne från förr"  # the oldest message: only a server search or load_more finds it


# Marks the row with the subject arguments[0] as #row-target (scrolled into view when
# arguments[1]); false while the list has no such row.
MARK_ROW_JS = """
const old = document.getElementById('row-target');
if (old) old.removeAttribute('id');
const r = Array.from(document.querySelectorAll('#list .msg-row'))
  .find(r => r.querySelector('.subj').textContent === arguments[0]);
if (!r) return false;
r.id = 'row-target';
if (arguments[1]) r.scrollIntoView({block: 'center'});
return true;
"""


# Walks the list's scroll range a little less than a view at a time, drawing each part as a
# scroll there does, and gives every drawn row once, by its place in the list.
ROWS_JS = """(() => {
  const list = document.getElementById('list');
  const keep = list.scrollTop;
  const seen = new Map();
  const grab = () => list.querySelectorAll('.msg-row').forEach(r => seen.set(r.getAttribute('aria-posinset'), {
    pos: +r.getAttribute('aria-posinset'), size: +r.getAttribute('aria-setsize'), uid: +r.dataset.uid,
    who: r.querySelector('.who').textContent, subj: r.querySelector('.subj').textContent,
    unread: r.classList.contains('unread')}));
  list.scrollTop = 0;
  moveListWindow();
  grab();
  for (;;) {
    const at = list.scrollTop;
    list.scrollTop = at + Math.max(20, list.clientHeight - 40);
    if (list.scrollTop === at) break;
    moveListWindow();
    grab();
  }
  list.scrollTop = keep;
  moveListWindow();
  return Array.from(seen.values()).sort((a, b) => a.pos - b.pos);
})()"""


class Relay:
    """A TCP relay on 127.0.0.1 to a test server. stop() cuts every connection and stops
    listening (the server is gone); start() listens on the same port again. While `hold` is
    above 0, a new connection reaches the server only that many seconds later (a slow server)."""

    def __init__(self, target):
        self.target = target
        self.port = free_port()
        self.listener = None
        self.conns = []
        self.lock = threading.Lock()
        self.hold = 0.0

    def start(self):
        ls = socket.socket()
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ls.bind(("127.0.0.1", self.port))
        ls.listen(16)
        self.listener = ls
        threading.Thread(target=self._accept, args=(ls,), daemon=True).start()

    def _accept(self, ls):
        while True:
            try:
                client, _ = ls.accept()
            except OSError:
                return
            threading.Thread(target=self._connect, args=(client, self.hold), daemon=True).start()

    def _connect(self, client, hold):
        time.sleep(hold)
        try:
            upstream = socket.create_connection(self.target, timeout=10)
        except OSError:
            client.close()
            return
        with self.lock:
            self.conns += [client, upstream]
        for a, b in ((client, upstream), (upstream, client)):
            threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def _pipe(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def stop(self):
        if self.listener:
            # Closing alone leaves a blocked accept() holding the socket, which would let one
            # more connection through; shutting it down wakes that accept() with an error.
            try:
                self.listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.listener.close()
            self.listener = None
        with self.lock:
            conns, self.conns = self.conns, []
        for s in conns:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()


class Mailbox:
    """Direct IMAP access to a test user's mailbox, for seeding and for changes on the server."""

    def __init__(self, host, port, user, password, cafile):
        ctx = ssl.create_default_context(cafile=cafile)
        self.imap = imaplib.IMAP4_SSL(host, port, ssl_context=ctx)
        self.imap.login(user, password)
        self.user = user

    def reset(self):
        typ, boxes = self.imap.list()
        for line in boxes or []:
            name = line.decode().rsplit(' "/" ', 1)[-1].strip('"')
            if name.startswith("Egen"):
                self.imap.delete('"%s"' % name)
        for box in ("INBOX", "Drafts", "Sent", "Trash", "Junk", "Archive"):
            self.imap.select(box)
            self.imap.store("1:*", "+FLAGS.SILENT", "(\\Deleted)") if self._count(box) else None
            self.imap.expunge()

    def _count(self, box):
        typ, data = self.imap.status(box, "(MESSAGES)")
        return int(data[0].decode().rsplit("MESSAGES", 1)[1].strip(" )"))

    def append(self, box, n, subject, when, seen=False, sender="Avsändare {n} <avs{n}@example.se>"):
        frm = sender.format(n=n)
        raw = (f"From: {frm}\r\nTo: {self.user}\r\nSubject: {subject}\r\n"
               f"Date: {format_datetime(when)}\r\nMessage-ID: <{n}.{box}.page@example.test>\r\n"
               f"MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHej {n}!\r\n").encode()
        self.imap.append(box if box == "INBOX" else '"%s"' % box, "(\\Seen)" if seen else "", imaplib.Time2Internaldate(when), raw)

    def create(self, box):
        self.imap.create('"%s"' % box)

    def set_seen(self, box, subject):
        self.imap.select('"%s"' % box if box != "INBOX" else box)
        typ, data = self.imap.uid("SEARCH", "SUBJECT", '"%s"' % subject)
        uids = data[0].split()
        assert uids, f"no message {subject!r} in {box}"
        self.imap.uid("STORE", b",".join(uids), "+FLAGS", "(\\Seen)")

    def close(self):
        try:
            self.imap.logout()
        except Exception:
            pass


def xprop_title():
    """The _NET_WM_NAME of vrel's top-level window (class se.tirva.vrel)."""
    env = dict(os.environ, LC_ALL="C.UTF-8")
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True, env=env).stdout
    for line in tree.splitlines():
        if '("se.tirva.vrel"' in line:
            wid = line.split()[0]
            out = subprocess.run(["xprop", "-id", wid, "_NET_WM_NAME"], capture_output=True, text=True, env=env).stdout
            if "=" in out:
                return json.loads(out.split("=", 1)[1].strip())
    return None



def user_mailbox(user, password):
    """The test server's IMAP host and port, and the mailbox there of `user`, one of the users the
    test server was started with."""
    users = os.environ["VREL_TEST_PAGE_USERS"].split()
    assert user in users, users
    host, port = os.environ["VREL_TEST_IMAP_HOST"], int(os.environ["VREL_TEST_IMAP_TLS_PORT"])
    return host, port, Mailbox(host, port, user, password, os.environ["VREL_TEST_CA_FILE"])


def run_steps(steps):
    """Runs (name, function) steps in order and prints each one's time."""
    for name, step in steps:
        t = time.monotonic()
        step()
        print(f"ok: {name} ({time.monotonic() - t:.1f} s)", flush=True)


def next_frames(p):
    """Waits until the page has drawn two more frames (a layout change has been painted)."""
    p.js_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()))")


def set_text_size(p, index):
    p.js("localStorage.setItem('vrel.font', String(arguments[0])); applyFont()", index)
    next_frames(p)


def set_window(p, w, h):
    p.d.s("POST", "/window/rect", {"width": w, "height": h})
    wait_for("the window size", lambda: p.js("return [innerWidth, innerHeight]") == [w, h])
    next_frames(p)


def show_driver_log(tmp):
    """The end of the driver's and vrel's output, for a failed test."""
    with open(os.path.join(tmp, "driver.log")) as f:
        sys.stderr.write("--- WebKitWebDriver and vrel output ---\n" + f.read()[-20000:])

class Page(Run):
    """One data folder for the program, started and ended as often as a step needs."""

    def __init__(self, opts, env=None, prefix="vrel-page-mail-"):
        super().__init__(opts, env=env, prefix=prefix)
        self.shot_session = None

    # The program

    def start(self):
        self.start_program()

    def end(self):
        self.d.end()
        wait_for("vrel to exit", lambda: os.path.exists(os.path.join(self.status_dir, "status")), timeout=90)

    # Accounts

    def write_accounts(self, accounts):
        folder = os.path.join(self.tmp, "data", "se.tirva.vrel")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "konton.json"), "w") as f:
            json.dump(accounts, f)

    @staticmethod
    def store_password(account_id, password):
        subprocess.run(["secret-tool", "store", "--label=Vrel sidtest", "service", "se.tirva.vrel", "account",
                        account_id], input=password, text=True, check=True)

    @property
    def db_path(self):
        return os.path.join(self.tmp, "data", "se.tirva.vrel", "vrel.db")

    def start_on_store(self, account, password, fill, folder):
        """The program with one account on a store fill(db_path) wrote into, once a first start
        has created it; ready when `folder` shows among the folders."""
        self.start()
        self.end()
        self.write_accounts([account])
        self.store_password(account["id"], password)
        fill(self.db_path)
        self.start_program(ready=f"return !!document.querySelector('#folders .folder[data-folder=\"{folder}\"]')")

    # The page

    def js(self, script, *args):
        return self.d.sync(script, *args)

    def js_async(self, script, *args):
        return self.d.run_async(script, *args)

    def state(self, expr):
        """A value of the page's state, as JSON (key order kept)."""
        return json.loads(self.js(f"return JSON.stringify({expr})"))

    def element(self, css):
        return self.d.s("POST", "/element", {"using": "css selector", "value": css})["element-6066-11e4-a52e-4f735466cecf"]

    def click(self, css):
        # Parts of the page are drawn anew as answers come in (the sidebar with every count): an
        # element found a moment ago may be gone; the click goes to the one the selector finds now.
        for attempt in range(5):
            try:
                self.d.s("POST", f"/element/{self.element(css)}/click", {})
                return
            except AssertionError as e:
                if "stale element reference" not in str(e) or attempt == 4:
                    raise
                time.sleep(0.1)

    def click_row(self, subject, timeout=15.0, scroll=False):
        """Clicks the list's row with this subject; returns the time just before the click. The
        list is drawn anew as answers come in (a message read, a synchronisation), which drops a
        mark put on a row: the row is marked again until the click reaches it."""
        deadline = time.monotonic() + timeout
        while True:
            wait_for(f"the row {subject!r}", lambda: self.js(MARK_ROW_JS, subject, scroll),
                     timeout=max(0.5, deadline - time.monotonic()))
            t = time.monotonic()
            try:
                self.d.s("POST", f"/element/{self.element('#row-target')}/click", {})
                return t
            except AssertionError as e:
                redrawn = "stale element reference" in str(e) or "no such element" in str(e)
                if not redrawn or time.monotonic() >= deadline:
                    raise
                time.sleep(0.1)

    def type(self, css, text):
        self.d.s("POST", f"/element/{self.element(css)}/value", {"text": text})

    def text(self, css):
        return self.js("const e = document.querySelector(arguments[0]); return e ? e.textContent : null", css)

    def visible(self, css):
        return self.js("const e = document.querySelector(arguments[0]);"
                       "return !!e && e.getClientRects().length > 0", css)

    def rows(self):
        """Every row of the list as drawn. A long list draws only the rows near the view, so the
        list is walked from top to bottom, each part drawn as scrolling there draws it, and put
        back where it was; each row must turn up once, in its place."""
        found = self.state(ROWS_JS)
        assert [r["pos"] for r in found] == list(range(1, len(found) + 1)), [r["pos"] for r in found]
        assert all(r["size"] == len(found) for r in found), found[:3]
        return [{k: r[k] for k in ("who", "subj", "unread", "uid")} for r in found]

    def wait_idle(self, what="the list to settle"):
        wait_for(what, lambda: self.js("return !S.syncing && !S.listLoading && !S.loadingMore && !S.searchingServer "
                                       "&& !document.querySelector('#btn-refresh.busy')"), timeout=60)

    def screenshot(self, name):
        # Notices come and go with their timers; the pictures show the screen behind them.
        self.js("document.querySelectorAll('#toasts .toast-close').forEach(b => b.click())")
        for w, hgt in ((1320, 860), (1000, 620)):
            set_window(self, w, hgt)
            time.sleep(0.3)  # let the animations of notices and spinners settle for the picture
            if self.d.sid != self.shot_session:
                # The first picture of a session can show a frame from before the page was drawn.
                self.d.s("GET", "/screenshot")
                self.shot_session = self.d.sid
            png = base64.b64decode(self.d.s("GET", "/screenshot"))
            assert png[:8] == b"\x89PNG\r\n\x1a\n"
            with open(os.path.join(self.opts.out, f"page-{name}-{w}x{hgt}.png"), "wb") as f:
                f.write(png)
        self.d.s("POST", "/window/rect", {"width": 1320, "height": 860})
        # Width and height may come as two resizes; a late one would close an open menu.
        wait_for("the window size", lambda: self.js("return [innerWidth, innerHeight]") == [1320, 860])


def seed(box_of, env):
    """page1's mailbox: 250 messages in the inbox (the oldest with OLD_SUBJECT), a user folder of
    49 and one of 50; every second inbox message unread, one unread in each user folder."""
    base = datetime(2025, 1, 6, 9, 0, tzinfo=timezone.utc)
    mb = box_of(env["user"], env["password"])
    try:
        mb.reset()
        mb.create("Egen 49")
        mb.create("Egen 50")
        for i in range(1, INBOX_COUNT + 1):
            subject = OLD_SUBJECT if i == 1 else f"Vrel nummer {i}"
            mb.append("INBOX", i, subject, base + timedelta(hours=i), seen=(i % 2 == 0 or i == 1))
        for box, count in (("Egen 49", 49), ("Egen 50", 50)):
            for i in range(1, count + 1):
                mb.append(box, 1000 + i, f"{box} nr {i}", base + timedelta(hours=i), seen=(i != count))
    finally:
        mb.close()


def check_no_account(p):
    """No account: the settings screen welcomes, the compose button is off, starting at login
    is switched from the settings screen."""
    p.start()
    assert p.js("return S.mode") == "settings"
    assert p.js("return document.getElementById('btn-compose').disabled") is True
    assert p.text("#list .list-empty") == "Inget e-postkonto är tillagt ännu."
    assert p.text(".settings .welcome").startswith("Välkommen! Börja med att lägga till ett e-postkonto.")
    assert p.visible("#btn-refresh") is False and p.visible(".search-box") is False
    # A test build has no update key: the line does not promise self-update.
    wait_for("the version line", lambda: p.text(".app-version") == "Vrel version 1.0.17.")

    # Starting at login: the checkbox writes the autostart entry and removes it again.
    entry = os.path.join(p.tmp, "config", "autostart", "se.tirva.vrel.desktop")
    wait_for("the autostart checkbox", lambda: p.js("return document.querySelector('.setting-row input').disabled") is False)
    assert p.js("return document.querySelector('.setting-row input').checked") is False
    p.click(".setting-row input")
    wait_for("the saved setting", lambda: p.text(".setting-status") == "På – Vrel startar med datorn.")
    with open(entry) as f:
        text = f.read()
    assert f'\nExec="{os.path.realpath(p.opts.binary)}" --autostart\n' in text, text
    p.screenshot("empty")
    p.click(".setting-row input")
    wait_for("the removed setting", lambda: p.text(".setting-status") == "Av.")
    assert not os.path.exists(entry)
    assert xprop_title() == "Vrel"
    p.end()


def check_inbox(p, mailbox):
    p.start()
    p.wait_idle()
    # One account: only its address above the folders, then the five folders and the user's own.
    assert p.text("#accounts .account-label") == "page1@example.test"
    labels = p.state("Array.from(document.querySelectorAll('#folders .folder .label')).map(e => e.textContent)")
    assert labels[:5] == ["Inkorg", "Utkast", "Skickat", "Papperskorg", "Skräppost"], labels
    assert p.text("#folders .folders-heading") == "Mina mappar"
    assert "Egen 49" in labels[5:] and "Egen 50" in labels[5:], labels
    # Unread counts: inbox (124 of the newest 200 rows... the core counts what it holds) and the badge.
    wait_for("the unread counts", lambda: p.js("return S.folderCounts.inbox > 0 && S.folderCounts['u:Egen 49'] === 1"))
    inbox_badge = p.text('#folders .folder[data-folder="inbox"] .badge')
    assert inbox_badge == str(p.js("return S.folderCounts.inbox")), inbox_badge
    assert p.text('#folders .folder[data-folder="u:Egen 49"] .badge') == "1"
    total = p.js("return S.counts['page1@example.test']")
    wait_for("the window title", lambda: xprop_title() == f"Vrel \u2013 {total} olästa")

    # The inbox, newest first.
    rows = p.rows()
    assert len(rows) == 200, len(rows)
    assert [r["subj"] for r in rows[:3]] == [f"Vrel nummer {INBOX_COUNT - i}" for i in range(3)]
    assert rows[0]["unread"] is False and rows[1]["unread"] is True
    assert rows[0]["who"] == f"Avsändare {INBOX_COUNT}"
    assert p.text("#folder-title") == "Inkorg"
    assert p.text("#list-status").startswith("Uppdaterat kl. ")
    p.screenshot("inbox")

    # A flag changed on the server: after "Hämta nya" the row is read and the count lower.
    mailbox.set_seen("INBOX", f"Vrel nummer {INBOX_COUNT - 1}")
    p.click("#btn-refresh")
    wait_for("the row to be read", lambda: p.rows()[1]["unread"] is False)
    wait_for("the lower count", lambda: p.js("return S.counts['page1@example.test']") == total - 1)
    wait_for("the window title", lambda: xprop_title() == f"Vrel \u2013 {total - 1} olästa")

    check_search(p)

    # "Visa äldre vrel": not at 49 rows, at 50 until the server has nothing older.
    p.click('#folders .folder[data-folder="u:Egen 49"]')
    p.wait_idle()
    assert len(p.rows()) == 49 and p.text("#list .list-more") is None
    p.click('#folders .folder[data-folder="u:Egen 50"]')
    p.wait_idle()
    assert len(p.rows()) == 50 and p.text("#list .list-more .btn") == "Visa äldre vrel"
    p.click("#list .list-more .btn")
    wait_for("nothing older", lambda: p.js("return S.noMore.has(listKey())"), timeout=30)
    p.wait_idle()
    assert len(p.rows()) == 50 and p.text("#list .list-more") is None

    # In the inbox the button loads the 50 older messages.
    p.click('#folders .folder[data-folder="inbox"]')
    p.wait_idle()
    assert len(p.rows()) == 200
    p.js("document.querySelector('#list .list-more .btn').click()")
    wait_for("older mail", lambda: len(p.rows()) == INBOX_COUNT, timeout=60)
    assert p.rows()[-1]["subj"] == OLD_SUBJECT


def check_search(p):
    """Search filters the stored rows first, then finds on the server what is not stored yet."""
    p.js("window.__statusSeen = []; new MutationObserver(() => window.__statusSeen.push("
         "document.getElementById('list-status').textContent)).observe(document.getElementById('list-status'), "
         "{childList: true, characterData: true, subtree: true});")
    p.type("#search", "nummer 24")
    wait_for("the search", lambda: p.js("return S.searchResults !== null && !S.searchingServer"), timeout=30)
    # Local hits (stored rows) came first, then the server's answer for the same text.
    wait_for("the status line", lambda: p.text("#list-status").endswith("träffar för ”nummer 24”"))
    hits = [r["subj"] for r in p.rows()]
    assert hits and all("nummer 24" in s for s in hits), hits
    assert p.text("#list-status") == f"{len(hits)} träffar för ”nummer 24”"
    assert "Söker även bland äldre vrel…" in p.state("window.__statusSeen")
    assert p.visible("#search-clear")
    p.screenshot("search")

    # A stale answer is dropped: answers to a search for a text the user has typed past
    # change nothing.
    before = p.state("S.searchResults.map(r => r.uid)")
    p.js_async("const done = arguments[0]; S.searchQ = 'nummer 249'; runSearch('nummer 2').then(() => done(true));")
    assert p.state("S.searchResults.map(r => r.uid)") == before
    p.js("S.searchQ = 'nummer 24'")

    # The oldest message is not stored (the first synchronisation takes the newest 200): the
    # local search finds nothing, the server search finds it.
    p.js("document.getElementById('search').value = ''")
    p.type("#search", "Fornminne")
    wait_for("the server's hit", lambda: p.text("#list-status") == "1 träffar för ”Fornminne”", timeout=30)
    assert [r["subj"] for r in p.rows()] == [OLD_SUBJECT], p.rows()

    # Emptying the box ends the search at once.
    p.click("#search-clear")
    assert p.js("return S.searchResults") is None
    assert len(p.rows()) == 200


def check_text_size(p):
    """Runs on from the inbox: the columns, two steps up, and the size again after a restart."""
    p.wait_idle()
    widths = p.state("['#sidebar', '#list-pane', '#main-pane'].map(s => "
                     "Math.round(document.querySelector(s).getBoundingClientRect().width * 10) / 10)")
    assert widths == [280, 343.2, 696.8], widths
    p.click("#font-up")
    p.click("#font-up")
    assert p.js("return document.documentElement.style.fontSize") == "22.5px"
    assert p.js("return localStorage.getItem('vrel.font')") == "3"
    p.end()
    p.start()
    assert p.js("return document.documentElement.style.fontSize") == "22.5px"
    assert p.js("return getComputedStyle(document.documentElement).getPropertyValue('--zoom').trim()") == "1.25"
    p.click("#font-up")
    p.click("#font-up")
    assert p.js("return document.getElementById('font-up').disabled") is True
    widths = p.state("['#sidebar', '#list-pane', '#main-pane'].map(s => "
                     "Math.round(document.querySelector(s).getBoundingClientRect().width * 10) / 10)")
    assert widths == [330, 514.8, 475.2], widths
    p.d.s("POST", "/window/rect", {"width": 1000, "height": 620})
    wait_for("the small window", lambda: p.js("return innerWidth") == 1000)
    widths = p.state("['#sidebar', '#list-pane', '#main-pane'].map(s => "
                     "Math.round(document.querySelector(s).getBoundingClientRect().width * 10) / 10)")
    assert widths == [250, 390, 360], widths
    p.d.s("POST", "/window/rect", {"width": 1320, "height": 860})
    for _ in range(5):
        p.js("document.getElementById('font-down').click()")
    assert p.js("return localStorage.getItem('vrel.font')") == "0"
    p.click("#font-up")
    assert p.js("return localStorage.getItem('vrel.font')") == "1"


def check_offline(p, relay):
    p.wait_idle()
    assert p.visible("#offline-banner") is False
    relay.stop()
    p.click("#btn-refresh")
    wait_for("the offline banner", lambda: p.visible("#offline-banner"), timeout=60)
    assert p.text("#offline-banner").startswith("Ingen internetanslutning just nu.")
    p.wait_idle()
    assert len(p.rows()) == INBOX_COUNT  # what was fetched stays readable
    p.screenshot("offline")
    relay.start()
    p.click("#btn-refresh")
    wait_for("the banner to go", lambda: not p.visible("#offline-banner"), timeout=60)
    wait_for("the notice", lambda: "Internetanslutningen fungerar igen." in p.text("#toasts"))


def check_compose(p):
    p.wait_idle()
    p.click("#btn-compose")
    wait_for("the compose view", lambda: p.js("return S.mode") == "compose")
    wait_for("the focus in To", lambda: p.js("return document.activeElement === document.querySelector('.recip-box input')"))
    p.type(".recip-box input", '"Berg, Anna" <anna@example.se>, bo@exempel.se; inte en adress,')
    pills = p.state("S.compose.toList")
    assert pills == [{"name": "Berg, Anna", "addr": "anna@example.se", "valid": True},
                     {"name": "", "addr": "bo@exempel.se", "valid": True},
                     {"name": "", "addr": "inte en adress", "valid": False}], pills
    assert p.js("return document.querySelectorAll('.recip-box .pill.invalid').length") == 1
    assert p.text(".recip-box .pill .pill-text") == "Berg, Annaanna@example.se"
    p.type(".field input[placeholder='Vad handlar vrelet om?']", "Hälsningar")

    # The editor: bold, then larger text on the same words, and a plain-text paste.
    p.click(".editor")
    p.js("document.execCommand('insertText', false, 'Hej ')")
    p.click(".fmt-btn[title^='Fet']")
    assert p.js("return document.querySelector(\".fmt-btn[title^='Fet']\").getAttribute('aria-pressed')") == "true"
    p.js("document.execCommand('insertText', false, 'fet text')")
    html = p.js("return S.compose.body_html")
    assert html == "Hej <b>fet text</b>", html
    # Select "fet text" and make it larger.
    p.js("const b = document.querySelector('.editor b'); const r = document.createRange(); r.selectNodeContents(b);"
         "const s = getSelection(); s.removeAllRanges(); s.addRange(r);")
    p.click(".fmt-btn[title^='Större']")
    html = p.js("return S.compose.body_html")
    assert html in ('Hej <b><span style="font-size:1.4em">fet text</span></b>',
                    'Hej <span style="font-size:1.4em"><b>fet text</b></span>'), html
    assert p.js("return document.querySelector(\".fmt-btn[title^='Större']\").getAttribute('aria-pressed')") == "true"
    # A paste brings only the plain text.
    p.js("const ed = document.querySelector('.editor'); ed.focus(); const s = getSelection(); s.selectAllChildren(ed);"
         "s.collapseToEnd(); document.execCommand('fontSize', false, '3'); document.execCommand('bold');"
         "const dt = new DataTransfer(); dt.setData('text/html', '<a href=\"https://x.example\">länk</a><img src=x>');"
         "dt.setData('text/plain', ' länk'); ed.dispatchEvent(new ClipboardEvent('paste', {clipboardData: dt, bubbles: true, cancelable: true}));")
    html = p.js("return S.compose.body_html")
    assert "<a" not in html and "<img" not in html and html.endswith("länk"), html
    assert p.js("return S.compose.body").startswith("Hej fet text")
    # Italic and underline keys do nothing.
    p.js("document.execCommand('insertText', false, 'x')")
    p.screenshot("compose")

    # Leaving keeps the message: saving the draft is the core's job (it answers with its error
    # until the drafts command exists); the local copy stays for the next start.
    wait_for("the local copy", lambda: p.js("return localStorage.getItem('vrel.compose') !== null"))
    p.end()


def check_login_banner(p):
    # The message left in the compose view last time opens again at the start.
    p.start()
    wait_for("the restored message", lambda: p.js("return S.mode") == "compose")
    assert "Här är vrelet du höll på att skriva förra gången." in p.text("#toasts")
    assert p.state("S.compose.toList.map(r => r.addr)") == ["anna@example.se", "bo@exempel.se", "inte en adress"]
    assert p.js("return S.compose.subject") == "Hälsningar"
    # A second account whose password the server refuses.
    p.wait_idle()
    wait_for("the login problem", lambda: p.js("return S.authProblems.has('page2@example.test')"), timeout=60)
    # Two accounts: account buttons with their unread counts.
    assert p.js("return document.querySelectorAll('#accounts .account').length") == 2
    assert p.js("return document.querySelector('#accounts .account:nth-child(2) .acc-warn') !== null") is True
    p.click("#accounts .account:nth-child(2)")
    wait_for("the login banner", lambda: p.visible("#auth-banner"), timeout=30)
    assert p.text("#auth-banner b") == "Vrel kan inte logga in på page2@example.test."
    assert "Lösenordet har troligen ändrats." in p.text("#auth-banner")
    p.screenshot("login")
    p.end()


def main():
    opts = page_test_options(needs=("VREL_TEST_PAGE_USERS",))
    if opts is None:
        return 1

    users = os.environ["VREL_TEST_PAGE_USERS"].split()
    host, port = os.environ["VREL_TEST_IMAP_HOST"], int(os.environ["VREL_TEST_IMAP_TLS_PORT"])
    cafile = os.environ["VREL_TEST_CA_FILE"]

    def box_of(user, password):
        return Mailbox(host, port, user, password, cafile)

    relay = Relay((host, port))
    relay.start()
    p = Page(opts)
    ok = False
    try:
        account = {"id": users[0], "name": "Sidan Testare", "email": users[0], "provider": "custom",
                   "imap_host": "127.0.0.1", "imap_port": relay.port, "smtp_host": "127.0.0.1", "smtp_port": 465,
                   "color": "#3a8771", "signature": "", "username": users[0]}
        second = dict(account, id=users[1], email=users[1], username=users[1], name="Andra kontot",
                      imap_host=host, imap_port=port, color="#a83a28")
        seed(box_of, {"user": users[0], "password": "secret-page1"})
        mailbox = box_of(users[0], "secret-page1")
        steps = [
            ("no account", lambda: check_no_account(p)),
            ("accounts", lambda: (p.write_accounts([account]), Page.store_password(users[0], "secret-page1"))),
            ("inbox", lambda: check_inbox(p, mailbox)),
            ("text size", lambda: check_text_size(p)),
            ("offline", lambda: check_offline(p, relay)),
            ("compose", lambda: check_compose(p)),
            ("second account", lambda: (p.write_accounts([account, second]), Page.store_password(users[1], "fel lösenord"))),
            ("login banner", lambda: check_login_banner(p)),
        ]
        run_steps(steps)
        mailbox.close()
        ok = True
    finally:
        p.finish(ok)
        relay.stop()
    return 0


if __name__ == "__main__":
    sys.exit(run_page_test(main, renders_mail=True))
