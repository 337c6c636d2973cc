#!/usr/bin/python3
"""The page's drawing in the real program, at 1320 x 860 and 1000 x 620 and at all six text
sizes: on the inbox, the reading view of a message with a long sender, subject and list of
recipients, the compose view with an invalid recipient, and the settings, no visible button
sticks out of its own box, the box around it or its column, no text out of its box, and no
column scrolls sideways. The account's address above the folders is cut with "…". The dotted
underline of the names in the reading header and the wavy one of an invalid recipient are
checked as the web view computes them. At every one of those sizes no button of the compose
actions lies over the visible part of the message editor at any scroll position (but for the
pane's bottom third while the actions stay at its bottom edge), and once the reading pane is
scrolled to the mail, at least half of the pane shows the mail; a bar that stays at the top or
bottom of the pane stays exactly while it takes at most a third of the pane's height. Its own
mailbox user (page8). Screenshots of every screen at the normal and the largest text size go to
--out, and of the compose and reading views scrolled to the editor and the mail.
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
from page_support import SOURCE, free_port, page_test_options, run_page_test, wait_for  # noqa: E402
from page_mail_test import Mailbox, Page, run_steps, set_text_size, set_window  # noqa: E402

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

# The pane's own bar (the reading toolbar, the compose actions) stays at the edge of the pane only
# while it takes at most a third of the pane's height; a taller one scrolls with the content.
STAYING_BAR_JS = """
const bar = document.querySelector(arguments[0]), pane = document.querySelector('#main-pane');
const height = bar.getBoundingClientRect().height, third = pane.clientHeight / 3;
const position = getComputedStyle(bar).position;
return (height > third) === (position !== 'sticky') ? null
  : `${arguments[0]} is ${Math.round(height)} px high in a pane of ${pane.clientHeight} px, and its position is ${position}`;
"""

# The pane at a scroll position, once drawn there: its visible rectangle.
PANE_JS = """
const pane = document.querySelector('#main-pane');
const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r())));
async function scrollPane(y) {
  pane.scrollTop = y;
  await frame();
  const p = pane.getBoundingClientRect();
  const left = p.left + pane.clientLeft, top = p.top + pane.clientTop;
  return { left, top, right: left + pane.clientWidth, bottom: top + pane.clientHeight };
}
const cut = (a, b) => ({ left: Math.max(a.left, b.left), top: Math.max(a.top, b.top),
                         right: Math.min(a.right, b.right), bottom: Math.min(a.bottom, b.bottom) });
const empty = (r) => r.right - r.left < 0.5 || r.bottom - r.top < 0.5;
const span = (r) => `${Math.round(r.left)}..${Math.round(r.right)} x ${Math.round(r.top)}..${Math.round(r.bottom)}`;
"""

# Walks the compose view from top to bottom: no button of the actions may lie over the part of
# the editor that the pane shows (a click meant for the text would land on "Avbryt"). A bar that
# stays at the bottom lies over whatever scrolls under it, the editor too, so while the bar stays
# its buttons are allowed in the pane's bottom third, and nowhere else. Leaves the view scrolled
# so that the editor's top is at the pane's top, for the picture.
COMPOSE_COVER_JS = PANE_JS + """
const done = arguments[arguments.length - 1];
(async () => {
  const editor = document.querySelector('.compose .editor');
  const bar = document.querySelector('.compose-actions');
  const buttons = Array.from(bar.querySelectorAll('button'));
  const range = pane.scrollHeight - pane.clientHeight, found = [];
  const steps = 16;
  for (let i = 0; i <= steps; i++) {
    const view = await scrollPane(Math.round(range * i / steps));
    if (getComputedStyle(bar).position === 'sticky') view.bottom = view.top + (view.bottom - view.top) * 2 / 3;
    const seen = cut(editor.getBoundingClientRect(), view);
    if (empty(seen)) continue;
    for (const b of buttons) {
      const over = cut(b.getBoundingClientRect(), seen);
      if (!empty(over))
        found.push(`at scroll ${pane.scrollTop} of ${range}, "${b.textContent.trim()}" (${span(b.getBoundingClientRect())}) ` +
                   `lies over the editor's visible ${span(seen)}`);
    }
  }
  const view = await scrollPane(0);
  await scrollPane(editor.getBoundingClientRect().top - view.top);
  done(found);
})();
"""

# Scrolls the reading pane so that the mail's top is at the pane's top (as far as it goes), and
# measures how much of the pane then shows the mail: points down the middle of the mail whose
# topmost element is the mail itself, not a bar over it.
READER_MAIL_JS = PANE_JS + """
const done = arguments[arguments.length - 1];
(async () => {
  const body = document.querySelector('.reader .mail-body');
  const start = await scrollPane(0);
  const view = await scrollPane(body.getBoundingClientRect().top - start.top);
  const b = body.getBoundingClientRect();
  const x = (Math.max(b.left, view.left) + Math.min(b.right, view.right)) / 2;
  let shown = 0;
  for (let y = view.top + 0.5; y < view.bottom; y += 1) {
    const hit = document.elementFromPoint(x, y);
    if (hit && body.contains(hit)) shown += 1;
  }
  done({ shown, pane: pane.clientHeight, body: Math.round(b.height), scroll: pane.scrollTop });
})();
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
    # Longer than the reading pane is high at every size: scrolled to it, the mail can fill the pane.
    points = "".join(f"§ {n}. Styrelsen beslutade att gå vidare med punkt {n}.\n" for n in range(1, 61))
    m.set_content("Hej alla!\n\nHär kommer protokollet. " + "Mycket text. " * 40 + "\n\n" + points)
    mb.imap.append("INBOX", "", imaplib.Time2Internaldate(base + timedelta(days=1)), m.as_bytes())


def update_key(folder):
    """A minisign public key of a throw-away pair, so this program counts as able to update itself."""
    return subprocess.run([os.path.join(SOURCE, "tools/publish-update"), "keygen", folder],
                          check=True, capture_output=True, text=True).stdout.strip()


def check_sizes(p, screen, shots, scrolled=None):
    """The no-spill rule at both windows and all six text sizes; pictures at two of them.
    `scrolled(p)`, when given, runs the screen's own checks at each size after that, leaves the
    view scrolled for a second picture and returns what it found."""
    problems = []
    for w, h in WINDOWS:
        set_window(p, w, h)
        for size in TEXT_SIZES:
            set_text_size(p, size)
            for found in p.js(SPILLS_JS):
                problems.append(f"{screen} {w}x{h} text size {size}: {found}")
            if size in PICTURED:
                shoot(p, f"{screen}-{w}x{h}-text{size}", shots)
            if scrolled:
                for found in scrolled(p):
                    problems.append(f"{screen} {w}x{h} text size {size}: {found}")
                if size in PICTURED:
                    shoot(p, f"{screen}-scrolled-{w}x{h}-text{size}", shots)
                p.js("document.querySelector('#main-pane').scrollTop = 0")
    set_text_size(p, 1)
    set_window(p, 1320, 860)
    assert not problems, "\n".join(problems)


def shoot(p, name, shots):
    p.js("document.querySelectorAll('#toasts .toast-close').forEach(b => b.click())")
    time.sleep(0.3)
    path = os.path.join(p.opts.out, f"page-layout-{name}.png")
    p.d.screenshot(path)
    shots.append(path)


def mail_in_view(p):
    """Scrolled to the mail, at least half of the reading pane shows it."""
    found = [f for f in [p.js(STAYING_BAR_JS, ".toolbar")] if f]
    p.js("document.querySelectorAll('#toasts .toast-close').forEach(b => b.click())")  # a notice is no bar
    m = p.js_async(READER_MAIL_JS)
    assert m["body"] >= m["pane"], f"the test mail is shorter than the pane: {m}"
    if m["shown"] < m["pane"] / 2:
        found.append(f"scrolled to the mail ({m['scroll']} px), {m['shown']} px of the {m['pane']} px pane show it")
    return found


def editor_uncovered(p):
    """At no scroll position does a button of the compose actions lie over the editor."""
    found = [f for f in [p.js(STAYING_BAR_JS, ".compose-actions")] if f]
    return found + p.js_async(COMPOSE_COVER_JS)


def check_inbox(p, shots):
    p.start()
    p.wait_idle()
    wait_for("the inbox", lambda: p.js("return S.messages.length") == 9, timeout=60)
    wait_for("the user folder", lambda: p.js("return S.userFolders.some(f => f.label === 'Egen mapp')"), timeout=60)
    p.d.screenshot(os.path.join(p.tmp, "first.png"))  # the first picture of a session can be stale
    # The address is one word too long for its line: cut with "…", not broken.
    # The address cuts itself, so that one in a right-to-left script is cut at its own end.
    label = p.js("const e = document.querySelector('#accounts .account-label .cut'); const s = getComputedStyle(e);"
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
    check_sizes(p, "reader", shots, scrolled=mail_in_view)


def check_compose(p, shots):
    p.click("#btn-compose")
    wait_for("the compose view", lambda: p.js("return S.mode") == "compose")
    p.type(".recip-box input", "inte en adress,")
    wait_for("the invalid pill", lambda: p.js("return document.querySelectorAll('.pill.invalid').length") == 1)
    assert p.js(DECORATION_JS, ".pill.invalid .pill-text") == ["underline", "wavy", DANGER, "3px"]
    check_sizes(p, "compose", shots, scrolled=editor_uncovered)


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
    sys.exit(run_page_test(main, renders_mail=True))
