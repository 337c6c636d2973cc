#!/usr/bin/python3
"""The page's drawing in the real program, at 1320 x 860 and 1000 x 620 and at all six text
sizes: on the inbox, the reading view of a message with a long sender, subject and list of
recipients, the compose view with an invalid recipient, and the settings, no visible button
sticks out of its own box, the box around it or its column, no text out of its box, and no
column scrolls sideways. The account's address above the folders is cut with "…". The dotted
underline of the names in the reading header and the wavy one of an invalid recipient are
checked as the web view computes them. Its own mailbox user (page8). Screenshots of every
screen at the normal and the largest text size go to --out.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timedelta, timezone
from email.message import EmailMessage
from email.utils import format_datetime
import imaplib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_support import SOURCE, free_port, page_test_options, wait_for  # noqa: E402
from page_mail_test import Mailbox, Page, run_steps  # noqa: E402

USER = "page8@example.test"
PASSWORD = "secret-page8"
# The address shown above the folders: one word longer than the sidebar is wide.
LONG_ADDRESS = "anna.andersson.langnamn@exempelforetaget-i-sverige.se"
LONG_SUBJECT = ("Protokoll från styrelsemötet i bostadsrättsföreningen Solrosen med bilagor om "
                "takrenoveringen, fasadrenoveringen och den nya tvättstugan")
LONG_SENDER = ("Anna-Karin Bergström-Wallenberg Johansson "
               "<anna-karin.bergstrom-wallenberg.johansson@mycket-langt-foretagsnamn.example.se>")
RECIPIENTS = ", ".join(f"Medlem Nummer{n} Efternamnsson <medlem{n}.efternamnsson@bostadsrattsforeningen-solrosen.se>"
                       for n in range(1, 5))
WINDOWS = ((1320, 860), (1000, 620))
TEXT_SIZES = range(6)       # indexes into the page's six text sizes; 1 is the normal one
PICTURED = (1, 5)           # the normal and the largest size are kept as screenshots

MUTED = "rgb(106, 97, 88)"
DANGER = "rgb(168, 58, 40)"

# What sticks out: a column wider than its place (it scrolls sideways); text wider than its own
# box; a visible button whose content spills out of it (a button that clips its content, with
# an ellipsis say, does not spill), or that reaches into the padding of a box around it or out
# of its column.
SPILLS_JS = """
const panes = Array.from(document.querySelectorAll('#sidebar, #list-pane, #main-pane'));
const found = [];
const name = (e) => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') + (e.className && e.className.baseVal === undefined
  ? '.' + String(e.className).trim().split(/\\s+/).join('.') : '') + ' "' + e.textContent.trim().slice(0, 40) + '"';
for (const pane of panes) {
  if (pane.scrollWidth <= pane.clientWidth + 1) continue;
  // Named by the innermost elements that reach past the column's right edge.
  const edge = pane.getBoundingClientRect().left + pane.clientLeft + pane.clientWidth + 1;
  const beyond = (e) => e.getBoundingClientRect().right > edge || (getComputedStyle(e).display !== 'inline' &&
    getComputedStyle(e).overflowX === 'visible' && e.scrollWidth > e.clientWidth + 1);
  const past = Array.from(pane.querySelectorAll('*')).filter((e) => beyond(e) && !Array.from(e.children).some(beyond));
  found.push(`${name(pane).split(' ')[0]} scrolls sideways (${pane.scrollWidth} > ${pane.clientWidth}) for ` +
             past.slice(0, 3).map(name).join(', '));
}
// Text wider than its own box (a heading's long word, say), in any column.
for (const pane of panes) {
  for (const e of pane.querySelectorAll('*')) {
    if (e.closest('button') || !e.getClientRects().length) continue;
    const s = getComputedStyle(e);
    if (s.display === 'inline' || s.overflowX !== 'visible' || e.namespaceURI !== document.documentElement.namespaceURI) continue;
    // The names in the reading header reach their negative margin past the text on purpose.
    const slack = 1 + Math.max(0, ...Array.from(e.children, (c) => -parseFloat(getComputedStyle(c).marginRight) || 0));
    if (e.scrollWidth > e.clientWidth + slack && !Array.from(e.children).some((c) => c.scrollWidth > c.clientWidth + 1))
      found.push(`${name(e)} is wider than its box: ${e.scrollWidth} > ${e.clientWidth}`);
  }
}
for (const b of document.querySelectorAll('button')) {
  if (!b.getClientRects().length || getComputedStyle(b).visibility === 'hidden') continue;
  const r = b.getBoundingClientRect();
  if (r.width === 0 && r.height === 0) continue;
  const clips = getComputedStyle(b).overflowX !== 'visible';
  if (!clips && (b.scrollWidth > b.clientWidth + 1 || b.scrollHeight > b.clientHeight + 1))
    found.push(`${name(b)} spills: ${b.scrollWidth}x${b.scrollHeight} in ${b.clientWidth}x${b.clientHeight}`);
  if (!clips) {
    // A part inside a box of the button that clips it (a cut list-row cell, say) is checked as
    // that box.
    const clippedInside = (part) => {
      for (let a = part.parentElement; a && a !== b; a = a.parentElement) if (getComputedStyle(a).overflowX !== 'visible') return true;
      return false;
    };
    for (const part of b.querySelectorAll('*')) {
      const q = part.getBoundingClientRect();
      if ((!q.width && !q.height) || clippedInside(part)) continue;
      if (q.left < r.left - 1 || q.right > r.right + 1 || q.top < r.top - 1 || q.bottom > r.bottom + 1)
        found.push(`${name(b)}: its ${part.tagName.toLowerCase()} leaves the button ` +
                   `(${Math.round(q.left)}..${Math.round(q.right)} x ${Math.round(q.top)}..${Math.round(q.bottom)} in ` +
                   `${Math.round(r.left)}..${Math.round(r.right)} x ${Math.round(r.top)}..${Math.round(r.bottom)})`);
    }
  }
  const pane = b.closest('#sidebar, #list-pane, #main-pane');
  // Nor may it reach into the padding of a box around it or beyond; a name in the reading
  // header reaches its negative margin past its text on purpose.
  const slack = 1 + Math.max(0, -parseFloat(getComputedStyle(b).marginRight));
  for (let a = b.parentElement; a && a !== pane && a !== document.body; a = a.parentElement) {
    const s = getComputedStyle(a);
    if (s.display === 'inline' || s.display === 'contents') continue;
    const box = a.getBoundingClientRect();
    const left = box.left + a.clientLeft + parseFloat(s.paddingLeft);
    const right = box.left + a.clientLeft + a.clientWidth - parseFloat(s.paddingRight);
    if (r.left < left - slack || r.right > right + slack) {
      found.push(`${name(b)} leaves the inside of ${name(a).split(' ')[0]}: ${Math.round(r.left)}..${Math.round(r.right)} ` +
                 `outside ${Math.round(left)}..${Math.round(right)}`);
      break;
    }
  }
  if (pane) {
    const p = pane.getBoundingClientRect();
    const left = p.left + pane.clientLeft, right = left + pane.clientWidth;
    if (r.left < left - 1 || r.right > right + 1)
      found.push(`${name(b)} leaves ${name(pane).split(' ')[0]}: ${Math.round(r.left)}..${Math.round(r.right)} ` +
                 `outside ${Math.round(left)}..${Math.round(right)}`);
  }
}
return found;
"""

DECORATION_JS = """
const e = document.querySelector(arguments[0]);
if (!e) return null;
const s = getComputedStyle(e);
return [s.textDecorationLine, s.textDecorationStyle, s.textDecorationColor, s.textUnderlineOffset];
"""


def seed(mb):
    mb.reset()
    mb.create("Egen mapp")  # a move destination, so "Flytta till mapp" is in the toolbar
    base = datetime(2025, 6, 2, 9, 0, tzinfo=timezone.utc)
    for n in range(1, 9):
        mb.append("INBOX", n, f"Vanligt vrel nummer {n}", base + timedelta(hours=n), seen=n % 2 == 0)
    m = EmailMessage()
    m["From"] = LONG_SENDER
    m["To"] = RECIPIENTS
    m["Cc"] = USER
    m["Subject"] = LONG_SUBJECT
    m["Date"] = format_datetime(base + timedelta(days=1))
    m["Message-ID"] = "<lang.layout@example.test>"
    m.set_content("Hej alla!\n\nHär kommer protokollet. " + "Mycket text. " * 40 + "\n")
    mb.imap.append("INBOX", "", imaplib.Time2Internaldate(base + timedelta(days=1)), m.as_bytes())


def update_key(folder):
    """A minisign public key of a throw-away pair, so this program counts as able to update itself."""
    return subprocess.run([os.path.join(SOURCE, "tools/publish-update"), "keygen", folder],
                          check=True, capture_output=True, text=True).stdout.strip()


def set_text_size(p, index):
    p.js("localStorage.setItem('vrel.font', String(arguments[0])); applyFont()", index)
    p.js_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()))")


def set_window(p, w, h):
    p.d.s("POST", "/window/rect", {"width": w, "height": h})
    wait_for("the window size", lambda: p.js("return [innerWidth, innerHeight]") == [w, h])


def check_sizes(p, screen, shots):
    """The no-spill rule at both windows and all six text sizes; pictures at two of them."""
    problems = []
    for w, h in WINDOWS:
        set_window(p, w, h)
        for size in TEXT_SIZES:
            set_text_size(p, size)
            for found in p.js(SPILLS_JS):
                problems.append(f"{screen} {w}x{h} text size {size}: {found}")
            if size in PICTURED:
                p.js("document.querySelectorAll('#toasts .toast-close').forEach(b => b.click())")
                time.sleep(0.3)
                path = os.path.join(p.opts.out, f"page-layout-{screen}-{w}x{h}-text{size}.png")
                p.d.screenshot(path)
                shots.append(path)
    set_text_size(p, 1)
    set_window(p, 1320, 860)
    assert not problems, "\n".join(problems)


def check_inbox(p, shots):
    p.start()
    p.wait_idle()
    wait_for("the inbox", lambda: p.js("return S.messages.length") == 9, timeout=60)
    wait_for("the user folder", lambda: p.js("return S.userFolders.some(f => f.label === 'Egen mapp')"), timeout=60)
    p.d.screenshot(os.path.join(p.tmp, "first.png"))  # the first picture of a session can be stale
    # The address is one word too long for its line: cut with "…", not broken.
    label = p.js("const e = document.querySelector('#accounts .account-label'); const s = getComputedStyle(e);"
                 "return [e.textContent, s.textOverflow, s.overflowX, s.overflowWrap, e.scrollWidth > e.clientWidth]")
    assert label == [LONG_ADDRESS, "ellipsis", "hidden", "normal", True], label
    check_sizes(p, "inbox", shots)


def check_reader(p, shots):
    p.js("openMessage(S.messages.find(m => m.subject.startsWith('Protokoll')))")
    wait_for("the message", lambda: p.js("return S.mode === 'read' && !!document.querySelector('.mail-body')"),
             timeout=30)
    toolbar = p.state("Array.from(document.querySelectorAll('.toolbar .btn')).map(b => b.textContent)")
    assert "Vidarebefordra" in toolbar and "Flytta till mapp" in toolbar, toolbar
    persons = p.js("return document.querySelectorAll('.meta .person').length")
    assert persons == 6, persons  # the sender, four recipients and the account itself in Cc
    # The dotted underline 3px below each name, in the muted colour, as the web view draws it.
    assert p.js(DECORATION_JS, ".meta .person") == ["underline", "dotted", MUTED, "3px"]
    # A wrapped name reads as inline text: left-aligned, still breaking anywhere.
    align = p.js("const s = getComputedStyle(document.querySelector('.meta .person'));"
                 "return [s.textAlign, s.overflowWrap]")
    assert align in (["left", "anywhere"], ["start", "anywhere"]), align
    check_sizes(p, "reader", shots)


def check_compose(p, shots):
    p.click("#btn-compose")
    wait_for("the compose view", lambda: p.js("return S.mode") == "compose")
    p.type(".recip-box input", "inte en adress,")
    wait_for("the invalid pill", lambda: p.js("return document.querySelectorAll('.pill.invalid').length") == 1)
    assert p.js(DECORATION_JS, ".pill.invalid .pill-text") == ["underline", "wavy", DANGER, "3px"]
    check_sizes(p, "compose", shots)


def check_settings(p, shots):
    p.click("#btn-settings")
    wait_for("the settings", lambda: p.js("return S.mode") == "settings")
    # This build has an update key and feed: the version line says that it updates itself.
    wait_for("the version line", lambda: p.text(".app-version") ==
             "Vrel version 1.0.17. Vrel uppdaterar sig själv när det startar.")
    check_sizes(p, "settings", shots)
    p.end()


def main():
    opts = page_test_options(needs=("VREL_TEST_PAGE_USERS",))
    if opts is None:
        return 1
    if USER not in os.environ["VREL_TEST_PAGE_USERS"].split():
        print(f"{USER} is not among the test server's users", file=sys.stderr)
        return 1
    host, port = os.environ["VREL_TEST_IMAP_HOST"], int(os.environ["VREL_TEST_IMAP_TLS_PORT"])
    mailbox = Mailbox(host, port, USER, PASSWORD, os.environ["VREL_TEST_CA_FILE"])
    seed(mailbox)
    mailbox.close()

    keys = tempfile.mkdtemp(prefix="vrel-layout-keys-")
    try:
        # A feed address where nothing answers: the start's check fails quietly; the key is real.
        p = Page(opts, env={"VREL_TEST_UPDATE_ENDPOINT": f"https://127.0.0.1:{free_port()}/latest.json",
                            "VREL_TEST_UPDATE_PUBKEY": update_key(keys)}, prefix="vrel-page-layout-")
    finally:
        shutil.rmtree(keys, ignore_errors=True)
    shots = []
    ok = False
    try:
        p.write_accounts([{"id": LONG_ADDRESS, "name": "Anna Andersson", "email": LONG_ADDRESS, "provider": "custom",
                           "imap_host": host, "imap_port": port, "smtp_host": "127.0.0.1", "smtp_port": 465,
                           "color": "#3a8771", "signature": "", "username": USER}])
        Page.store_password(LONG_ADDRESS, PASSWORD)
        run_steps([
            ("inbox", lambda: check_inbox(p, shots)),
            ("reading view", lambda: check_reader(p, shots)),
            ("compose view", lambda: check_compose(p, shots)),
            ("settings", lambda: check_settings(p, shots)),
        ])
        print("screenshots:\n  " + "\n  ".join(shots), flush=True)
        ok = True
    finally:
        p.finish(ok)
    return 0


if __name__ == "__main__":
    sys.exit(main())
