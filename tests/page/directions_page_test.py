#!/usr/bin/python3
"""Mail as people receive it, in the real program and its real web view against the test Dovecot
and SMTP server (its own mailbox user, bidi1), driven through WebKitWebDriver:

- a notice never lies over the compose actions: at 1320 x 860 and 1000 x 620 and all six text
  sizes, with three notices shown, the point at the centre of each action button is that button,
  and a real click on "Skicka" while "Vrelet har skickats." shows reaches the button;
- a Hebrew or Arabic subject or name longer than its row shows its beginning at the row's right
  edge (the "…" on its left), in list rows, pills, chips and folder labels; Swedish as before;
- a plain-text body lays each paragraph out in its own direction: Hebrew and Arabic ones (quoted
  ones too) right-aligned, Swedish ones left-aligned;
- a new search, a cleared one and another folder show the list from the top; new mail keeps the
  place;
- a refused message says its first sentence once; a move notice keeps a folder name with a
  right-to-left override inside its own text.
Screenshots go to --out.
"""
import imaplib
import os
import sys
import time
from datetime import datetime, timedelta, timezone
from email.message import EmailMessage
from email.policy import default as default_policy
from email.utils import format_datetime

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_support import custom_account, page_test_options, run_page_test, wait_for  # noqa: E402
from page_mail_test import Mailbox, Page, run_steps, set_text_size, set_window  # noqa: E402
from compose_page_test import Compose  # noqa: E402

USER = "bidi1@example.test"
PASSWORD = "secret-bidi1"
WINDOWS = ((1320, 860), (1000, 620))
TEXT_SIZES = range(6)

# Longer than any row at any size; the first word is what must show.
HEBREW_SUBJECT = ("הפגישה נדחתה ל-14:00 (Örebro) ואנחנו נפגשים בחדר הישיבות הגדול בקומה השלישית של הבניין "
                  "החדש ליד התחנה המרכזית")
HEBREW_NAME = "רחל בת-שבע אברמוביץ-רוזנבלום מהמחלקה לקשרי לקוחות ושירות"
ARABIC_SUBJECT = ("اجتماع الفريق الأسبوعي تأجل إلى يوم الخميس القادم في قاعة الاجتماعات الكبرى بالطابق الثالث "
                  "من المبنى الجديد")
ARABIC_NAME = "عبد الرحمن بن محمد الهاشمي من قسم خدمة العملاء والعلاقات العامة"
SWEDISH_SUBJECT = ("Protokoll från styrelsemötet i bostadsrättsföreningen Solrosen med bilagor om "
                   "takrenoveringen och den nya tvättstugan")
HEBREW_FOLDER = "ארכיון חשבוניות וקבלות של המשפחה משנת אלפיים ועשרים וארבע והלאה"
OVERRIDE_FOLDER = "Kvitton \u202e2024"
OVERRIDE_FOLDER_IMAP = "Kvitton &IC4-2024"

HEBREW_PARAGRAPH = "שלום רב, הפגישה של מחר נדחתה לשעה שתיים. נא לאשר קבלה."
ARABIC_PARAGRAPH = "مرحبا، تم تأجيل الاجتماع إلى يوم الخميس. شكرا لكم."
SWEDISH_PARAGRAPH = "Hej! Mötet i morgon är flyttat till klockan två. Hälsningar, Rakel"
QUOTED_HEBREW = "> תודה, נתראה בשבוע הבא."
BODY = "\n\n".join([HEBREW_PARAGRAPH, ARABIC_PARAGRAPH, SWEDISH_PARAGRAPH, QUOTED_HEBREW]) + "\n"

UNFOLDED = default_policy.clone(max_line_length=998)
FILLER = 100         # plain Swedish messages, enough for a list many screens long
# The filler messages whose subject holds "Planering": hits enough for a list longer than the
# distance the inbox is scrolled before the search.
HITS = tuple(range(2, 81, 2))


def seed(mb):
    base = datetime(2025, 3, 3, 8, 0, tzinfo=timezone.utc)
    mb.reset()
    typ, boxes = mb.imap.list()
    for name in (OVERRIDE_FOLDER_IMAP, imap_utf7(HEBREW_FOLDER)):
        if any(name.encode() in line for line in boxes or []):
            mb.imap.delete('"%s"' % name)
        mb.imap.create('"%s"' % name)

    def put(box, n, frm, to, subject, text):
        # Unfolded: Python's folding of long encoded headers drops the space at a fold.
        m = EmailMessage(policy=UNFOLDED)
        m["From"] = frm
        m["To"] = to
        m["Subject"] = subject
        m["Date"] = format_datetime(base + timedelta(hours=n))
        m["Message-ID"] = f"<{n}.bidi@example.test>"
        m.set_content(text)
        mb.imap.append(box, "(\\Seen)", imaplib.Time2Internaldate(base + timedelta(hours=n)), m.as_bytes())

    for n in range(1, FILLER + 1):
        subject = f"Planering av vecka {n}" if n in HITS else f"Vrel nummer {n}"
        put("INBOX", n, f"Avsändare {n} <avs{n}@example.se>", USER, subject, f"Hej {n}!\n")
    put("INBOX", FILLER + 1, f"{SWEDISH_SUBJECT[:40]} <lang@example.se>", USER, SWEDISH_SUBJECT, "Hej!\n")
    put("INBOX", FILLER + 2, f"{ARABIC_NAME} <abd@example.se>", USER, ARABIC_SUBJECT, BODY)
    put("INBOX", FILLER + 3, f"{HEBREW_NAME} <rachel@example.se>", USER, HEBREW_SUBJECT, BODY)
    put("Sent", FILLER + 4, USER, f"{HEBREW_NAME} <rachel@example.se>", HEBREW_SUBJECT, "Tack!\n")


def imap_utf7(name):
    """A mailbox name in IMAP's modified UTF-7."""
    out, run = [], []

    def flush():
        if run:
            import base64
            b = base64.b64encode("".join(run).encode("utf-16-be")).decode().rstrip("=").replace("/", ",")
            out.append("&" + b + "-")
            run.clear()
    for ch in name:
        if 0x20 <= ord(ch) <= 0x7e:
            flush()
            out.append("&-" if ch == "&" else ch)
        else:
            run.append(ch)
    flush()
    return "".join(out)


def each_size(p, check):
    """check(label) at both windows and all six text sizes; back to the normal ones after."""
    problems = []
    for w, h in WINDOWS:
        set_window(p, w, h)
        for size in TEXT_SIZES:
            set_text_size(p, size)
            problems += [f"{w}x{h} text size {size}: {f}" for f in check(f"{w}x{h}-text{size}")]
    set_text_size(p, 1)
    set_window(p, 1320, 860)
    assert not problems, "\n".join(problems)


def shot(p, name):
    path = os.path.join(p.opts.out, f"page-directions-{name}.png")
    p.d.screenshot(path)


# Where the words of an isolated text cut with "…" are drawn, against the box that clips it: the
# first and the last word's boxes and the clipping box. `sel` names the text's bdi element.
WORDS_JS = """
const [sel, index] = arguments;
const bdi = document.querySelectorAll(sel)[index || 0];
if (!bdi) return null;
const text = bdi.firstChild;
const s = text.textContent;
const range = (a, b) => { const r = document.createRange(); r.setStart(text, a); r.setEnd(text, b); return r.getBoundingClientRect(); };
const first = s.search(/\\s/);
const last = s.search(/\\S+$/);
let clip = bdi;
const box = (e) => { const r = e.getBoundingClientRect(); return {left: r.left, right: r.right}; };
const word = (r) => ({left: r.left, right: r.right, width: r.width});
return {first: word(range(0, first)), last: word(range(last, s.length)), box: box(bdi),
        overflows: bdi.scrollWidth > bdi.clientWidth + 1, dir: getComputedStyle(bdi).direction};
"""


def rtl_cut(p, sel, index=0, what=None):
    """The text is right-to-left, longer than its box, and shows its first word at the box's
    right edge with the rest running out on the left; what is wrong, as a list."""
    w = p.js(WORDS_JS, sel, index)
    what = what or sel
    if w is None:
        return [f"{what}: nothing drawn"]
    found = []
    if w["dir"] != "rtl":
        found.append(f"{what}: runs {w['dir']}")
    if not w["overflows"]:
        found.append(f"{what}: not longer than its box ({w})")
    box, first, last = w["box"], w["first"], w["last"]
    # The first word whole inside the box, at its right edge (the cut is on the left).
    if not (first["left"] >= box["left"] - 0.5 and first["right"] <= box["right"] + 0.5):
        found.append(f"{what}: the first word is cut away ({w})")
    if box["right"] - first["right"] > 2:
        found.append(f"{what}: the first word is not at the right edge ({w})")
    # Cut: beyond the box's left edge, or left out for the "…" (the web view gives text it
    # leaves out no width).
    if last["left"] >= box["left"] and last["width"] > 0:
        found.append(f"{what}: the end is shown, not cut ({w})")
    return found


def ltr_cut(p, sel, index=0, what=None):
    w = p.js(WORDS_JS, sel, index)
    what = what or sel
    if w is None:
        return [f"{what}: nothing drawn"]
    found = []
    if w["dir"] != "ltr" or not w["overflows"]:
        found.append(f"{what}: {w['dir']}, overflows {w['overflows']}")
    if abs(w["first"]["left"] - w["box"]["left"]) > 2:
        found.append(f"{what}: the first word is not at the left edge ({w})")
    if w["last"]["right"] <= w["box"]["right"] and w["last"]["width"] > 0:
        found.append(f"{what}: the end is shown, not cut ({w})")
    return found


def row_index(p, subject):
    return p.js("return Array.from(document.querySelectorAll('#list .msg-row .subj')).findIndex(e => e.textContent === arguments[0])",
                subject)


def check_list_rows(p):
    """Hebrew and Arabic subjects and senders show their beginnings at the right edge; a long
    Swedish subject is cut at its end as before; in "Skickat", "Till: " then the name's
    beginning."""
    p.wait_idle()
    try:
        wait_for("the rows", lambda: row_index(p, ARABIC_SUBJECT) >= 0 and row_index(p, HEBREW_SUBJECT) >= 0, timeout=60)
    except AssertionError:
        raise AssertionError("rows: " + ascii(p.state("S.messages.slice(0, 4).map(m => [m.subject, m.from_name])"))) from None

    def rows(label):
        found = []
        for subject, name in ((HEBREW_SUBJECT, HEBREW_NAME), (ARABIC_SUBJECT, ARABIC_NAME)):
            i = row_index(p, subject)
            p.js("document.querySelectorAll('#list .msg-row')[arguments[0]].id = 'rtl-row'", i)
            found += rtl_cut(p, "#rtl-row .subj bdi", what=f"subject {subject[:12]}")
            found += rtl_cut(p, "#rtl-row .who bdi", what=f"sender {name[:12]}")
            # The subject's first word is the text drawn nearest the row's right edge.
            p.js("document.getElementById('rtl-row').removeAttribute('id')")
        i = row_index(p, SWEDISH_SUBJECT)
        p.js("document.querySelectorAll('#list .msg-row')[arguments[0]].id = 'ltr-row'", i)
        found += ltr_cut(p, "#ltr-row .subj bdi", what="Swedish subject")
        p.js("document.getElementById('ltr-row').removeAttribute('id')")
        if label in ("1320x860-text1", "1000x620-text5"):
            shot(p, f"list-{label}")
        return found
    each_size(p, rows)

    p.click('#folders .folder[data-folder="sent"]')
    p.wait_idle()
    wait_for("the sent row", lambda: row_index(p, HEBREW_SUBJECT) >= 0, timeout=60)
    till = p.js("const w = document.querySelector('#list .msg-row .who'); const t = w.firstChild;"
                "const r = document.createRange(); r.selectNodeContents(t); const a = r.getBoundingClientRect();"
                "const b = w.querySelector('bdi').getBoundingClientRect(); return [t.textContent, a.left, a.right, b.left]")
    assert till[0] == "Till: " and till[2] <= till[3] + 0.5, till
    assert not rtl_cut(p, "#list .msg-row .who bdi"), rtl_cut(p, "#list .msg-row .who bdi")
    shot(p, "sent")
    p.click('#folders .folder[data-folder="inbox"]')
    p.wait_idle()


def check_folder_label(p):
    """A Hebrew folder name two lines long: its beginning on the first line, at the right."""
    key = wait_for("the Hebrew folder", lambda: p.js("const f = S.userFolders.find(f => f.label === arguments[0]);"
                                                     "return f ? f.key : null", HEBREW_FOLDER), timeout=60)
    found = p.js("""
const bdi = document.querySelector(`#folders .folder[data-folder="${CSS.escape(arguments[0])}"] .label bdi`);
const t = bdi.firstChild; const s = t.textContent;
const r = document.createRange(); r.setStart(t, 0); r.setEnd(t, s.search(/\\s/));
const w = r.getBoundingClientRect(); const b = bdi.getBoundingClientRect();
const lines = Math.round(b.height / parseFloat(getComputedStyle(bdi).lineHeight));
return {dir: getComputedStyle(bdi).direction, top: w.top - b.top, right: b.right - w.right, lines,
        clamped: bdi.scrollHeight > bdi.clientHeight + 1};""", key)
    assert found["dir"] == "rtl" and found["lines"] == 2 and found["clamped"], found
    assert found["top"] < 2 and found["right"] < 2, found


def check_pills_and_chips(p, ui):
    """A recipient with a long Hebrew name and a file with one: each shows its beginning."""
    ui.new()
    p.type(".compose .recip-box input", f'"{HEBREW_NAME} {HEBREW_NAME}" <rachel@example.se>,')
    wait_for("the pill", lambda: p.js("return document.querySelectorAll('.compose .pill').length") == 1)
    # A file as pick_files gives it (the file dialog itself is another test's).
    p.js("S.compose.attachments.push({path: '/tmp/x.pdf', name: arguments[0] + ' ' + arguments[0] + '.pdf', size: 2048});"
         "renderMain()", HEBREW_NAME)
    wait_for("the chip", lambda: p.js("return document.querySelectorAll('.compose .chip').length") == 1)

    def cuts(label):
        found = rtl_cut(p, ".compose .pill-text > bdi", what="pill") + rtl_cut(p, ".compose .chip-name bdi", what="chip")
        if label in ("1320x860-text1", "1000x620-text5"):
            shot(p, f"compose-{label}")
        return found
    each_size(p, cuts)
    ui.button("Släng", ".compose-actions")
    wait_for("the view closed", lambda: p.js("return S.mode") != "compose")


def check_plain_body(p):
    """Each paragraph in its own direction: Hebrew, Arabic and the quoted Hebrew line drawn
    right-aligned, the Swedish one left-aligned."""
    i = row_index(p, HEBREW_SUBJECT)
    p.js("document.querySelectorAll('#list .msg-row')[arguments[0]].click()", i)
    wait_for("the message", lambda: p.js("return S.mode === 'read' && !!document.querySelector('.mail-body')"), timeout=60)
    lines = """
const plain = document.querySelector('.mail-body').shadowRoot.querySelector('.plain');
const t = plain.firstChild; const s = t.textContent; const box = plain.getBoundingClientRect();
return arguments[0].map((line) => {
  const at = s.indexOf(line); const r = document.createRange(); r.setStart(t, at); r.setEnd(t, at + line.length);
  const rects = Array.from(r.getClientRects()).filter(x => x.width > 0);
  return {left: Math.min(...rects.map(x => x.left)) - box.left, right: box.right - Math.max(...rects.map(x => x.right)),
          lines: rects.length};
});"""

    def paragraphs(label):
        found = []
        got = p.js(lines, [HEBREW_PARAGRAPH, ARABIC_PARAGRAPH, SWEDISH_PARAGRAPH, QUOTED_HEBREW])
        for name, g, rtl in zip(("Hebrew", "Arabic", "Swedish", "quoted Hebrew"), got, (True, True, False, True)):
            # Against its own side (a paragraph that fills its line reaches both).
            near = g["right"] if rtl else g["left"]
            if near > 1.5:
                found.append(f"{name} paragraph not {'right' if rtl else 'left'}-aligned: {g}")
        if label in ("1320x860-text1", "1000x620-text5"):
            shot(p, f"body-{label}")
        return found
    each_size(p, paragraphs)
    # The quote mark of the quoted Hebrew line stands at its right end, where the line begins
    # (the box the web view gives a line's first character also holds the line break before it:
    # only the glyph's own narrow box counts).
    mark = p.js("""
const plain = document.querySelector('.mail-body').shadowRoot.querySelector('.plain');
const t = plain.firstChild; const at = t.textContent.indexOf(arguments[0]);
const r = document.createRange(); r.setStart(t, at); r.setEnd(t, at + 1);
const m = Array.from(r.getClientRects()).filter(x => x.width > 0 && x.width < 40);
r.setStart(t, at + 2); r.setEnd(t, at + arguments[0].length); const rest = r.getBoundingClientRect();
return [m.length ? m[0].left : null, rest.right];""", QUOTED_HEBREW)
    assert mark[0] is not None and mark[0] >= mark[1] - 0.5, mark


def check_search_scroll(p):
    """Scrolled down, a search shows its hits from the top; so do a cleared search and another
    folder; new mail keeps the place."""
    p.click('#folders .folder[data-folder="inbox"]')
    p.wait_idle()
    p.js("document.getElementById('list').scrollTop = 2000")
    wait_for("the list scrolled", lambda: p.js("return document.getElementById('list').scrollTop") > 1000)
    p.type("#search", "Planering")
    wait_for("the hits", lambda: p.js("return S.searchResults !== null && !S.searchingServer"), timeout=60)
    hits = p.js("return S.searchResults.length")
    assert hits == len(HITS), hits
    assert p.js("const l = document.getElementById('list'); return l.scrollHeight - l.clientHeight") > 2000
    first = p.js("const l = document.getElementById('list'); const r = l.querySelector('.msg-row');"
                 "const a = r.getBoundingClientRect(), b = l.getBoundingClientRect();"
                 "return [l.scrollTop, r.querySelector('.subj').textContent, a.top >= b.top && a.bottom <= b.bottom]")
    assert first == [0, f"Planering av vecka {HITS[-1]}", True], first
    shot(p, "search")

    p.js("document.getElementById('list').scrollTop = 2000")
    p.click("#search-clear")
    wait_for("the search ended", lambda: p.js("return S.searchResults === null"))
    assert p.js("return document.getElementById('list').scrollTop") == 0

    p.js("document.getElementById('list').scrollTop = 1500")
    p.click('#folders .folder[data-folder="sent"]')
    p.wait_idle()
    p.click('#folders .folder[data-folder="inbox"]')
    p.wait_idle()
    assert p.js("return document.getElementById('list').scrollTop") == 0

    # New mail while the list is scrolled: the place is kept.
    p.js("document.getElementById('list').scrollTop = 1500")
    wait_for("the list scrolled", lambda: p.js("return document.getElementById('list').scrollTop") == 1500)
    count = p.js("return S.messages.length")
    mb = p.mailbox
    m = EmailMessage()
    m["From"] = "Ny Avsändare <ny@example.se>"
    m["To"] = USER
    m["Subject"] = "Alldeles nytt"
    m["Date"] = format_datetime(datetime.now(timezone.utc))
    m.set_content("Nytt!\n")
    mb.imap.append("INBOX", "", imaplib.Time2Internaldate(time.time()), m.as_bytes())
    p.js("syncNow()")
    wait_for("the new mail", lambda: p.js("return S.messages.length") == count + 1, timeout=60)
    p.wait_idle()
    assert p.js("return document.getElementById('list').scrollTop") == 1500


def action_buttons_clear(p, picture=None):
    """The point at the centre of each compose action button is that button (scrolled so that
    the actions are in view when they scroll along with the content)."""
    found = []
    for where in ("top", "end"):
        if where == "end":
            p.js("const m = document.getElementById('main-pane'); m.scrollTop = m.scrollHeight")
        p.js_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()))")
        got = p.js("""
return Array.from(document.querySelectorAll('.compose-actions .btn')).map((b) => {
  const r = b.getBoundingClientRect(); const x = r.left + r.width / 2, y = r.top + r.height / 2;
  if (y < 0 || y > innerHeight) return null;
  const e = document.elementFromPoint(x, y);
  return [b.textContent.trim(), !!e && (e === b || b.contains(e)), e ? (e.className || e.tagName) : null];
}).filter(Boolean);""")
        if picture:
            shot(p, f"{picture}-{where}")
        if where == "end" and len(got) != 3:
            found.append(f"scrolled to the end, only {got} in view")
        found += [f"scrolled to the {where}: a click at the centre of {name!r} lands on {what}" for name, ok, what in got if not ok]
        if any(not ok for name, ok, what in got):
            found.append("notices at %s, actions at %s" % tuple(p.js(
                "const b = (e) => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom].map(Math.round); };"
                "return [b(document.getElementById('toasts')), b(document.querySelector('.compose-actions'))]")))
    p.js("document.getElementById('main-pane').scrollTop = 0")
    return found


def check_notices_clear_actions(p, ui):
    """While writing, notices rise above the compose actions; a real click on "Skicka" while the
    notice of the message just sent shows reaches the button. Elsewhere they stay 26 px up."""
    ui.new()
    ui.fill(f"{USER},", "Till mig själv", "Hej!")
    ui.button("Skicka", ".compose-actions")
    wait_for("the view closed", lambda: p.js("return S.mode") != "compose")
    # The next message, opened while the first is on its way.
    p.click("#btn-compose")
    wait_for("the compose view", lambda: p.js("return S.mode === 'compose'"))
    ui.wait_toast("Vrelet har skickats.", timeout=60)
    assert not action_buttons_clear(p), action_buttons_clear(p)
    shot(p, "sent-notice")
    # A click where "Skicka" is: the button, which asks for a recipient (nothing is sent).
    p.js("document.querySelector('.compose-actions .send-btn').id = 'send-btn'")
    p.click("#send-btn")
    wait_for("the field error", lambda: ui.field_error(".compose .field") == ["Skriv vem vrelet ska skickas till.", True])

    p.js("toast('Vrelet sparades bland Utkast. Du hittar det där när du vill skriva vidare.', {kind: 'success', ms: 0});"
         "toast('Vrelet har skickats.', {kind: 'success', ms: 0});"
         "toast('Vrelet kunde inte skickas. Servern svarade: permanent error (550)', {kind: 'error', ms: 0})")

    def clear(label):
        pictured = label in ("1320x860-text1", "1000x620-text0", "1000x620-text5")
        return action_buttons_clear(p, f"notices-{label}" if pictured else None)
    each_size(p, clear)
    ui.button("Släng", ".compose-actions")
    wait_for("the view closed", lambda: p.js("return S.mode") != "compose")
    p.js("toast('Vrelet slängdes.', {ms: 0})")
    assert p.js("return [getComputedStyle(document.getElementById('toasts')).bottom, document.getElementById('toasts').style.bottom]") \
        == ["26px", ""]
    p.js("document.querySelectorAll('#toasts .toast-close').forEach(b => b.click())")


def check_refused_send(p, ui):
    """The server refuses the recipient: the notice says "Vrelet kunde inte skickas." once,
    followed by the server's words."""
    ui.new()
    ui.fill("ingen-sadan@example.test,", "Studsar", "Den här går inte fram.")
    ui.button("Skicka", ".compose-actions")
    text = wait_for("the failure notice", lambda: next((t for t in ui.toasts() if t.startswith("Vrelet kunde inte")), None),
                    timeout=60)
    assert text.count("Vrelet kunde inte skickas.") == 1, text
    assert text.startswith("Vrelet kunde inte skickas. Servern svarade: ") and "550" in text, text
    shot(p, "refused")
    # The message waits in the panel; it is thrown away from there.
    wait_for("the refused row", lambda: p.js("return document.querySelectorAll('#outbox .outbox-item.error').length") == 1)
    ui.button("Ändra", "#outbox")
    wait_for("the message back", lambda: p.js("return S.compose && S.compose.subject") == "Studsar")
    ui.button("Släng", ".compose-actions")
    wait_for("the view closed", lambda: p.js("return S.mode") != "compose")


def check_move_notice(p):
    """Moved into a folder whose name holds a right-to-left override: the full stop of the notice
    and of the pane's sentence comes after the name."""
    p.js("document.getElementById('list').scrollTop = 0; moveListWindow()")
    i = wait_for("the Arabic row", lambda: row_index(p, ARABIC_SUBJECT) + 1) - 1
    p.js("document.querySelectorAll('#list .msg-row')[arguments[0]].click()", i)
    wait_for("the message", lambda: p.js("return S.mode === 'read'"), timeout=60)
    p.js("document.querySelectorAll('#toasts .toast-close').forEach(b => b.click())")
    p.js("moveCurrent(S.userFolders.find(f => f.label === arguments[0]))", OVERRIDE_FOLDER)
    wait_for("the info view", lambda: p.js("return S.mode") == "info", timeout=30)
    order = """
const el = document.querySelector(arguments[0]);
const bdi = el.querySelector('bdi'); const stop = bdi.nextSibling;
const r = document.createRange(); r.selectNodeContents(stop); const s = r.getBoundingClientRect();
const b = bdi.getBoundingClientRect();
return [el.textContent, bdi.textContent, stop.textContent, s.left >= b.right - 0.5, Math.abs(s.top - b.top) < 4];"""
    want = ["Vrelet flyttades till " + OVERRIDE_FOLDER + ".", OVERRIDE_FOLDER, ".", True, True]
    assert p.js(order, "#main-pane .empty-main p") == want
    assert p.js(order, "#toasts .toast .toast-text") == want
    # The folder button's tooltip keeps the name in its own direction too.
    title = p.js("const f = S.userFolders.find(f => f.label === arguments[0]);"
                 "return document.querySelector(`#folders .folder[data-folder=\"${CSS.escape(f.key)}\"]`).title", OVERRIDE_FOLDER)
    assert title == "\u2068" + OVERRIDE_FOLDER + "\u2069", ascii(title)
    shot(p, "moved")


def main():
    opts = page_test_options(needs=("VREL_TEST_PAGE_USERS",))
    if opts is None:
        return 1
    if USER not in os.environ["VREL_TEST_PAGE_USERS"].split():
        print(f"{USER} is not among the test server's users", file=sys.stderr)
        return 1
    host, port = os.environ["VREL_TEST_IMAP_HOST"], int(os.environ["VREL_TEST_IMAP_TLS_PORT"])
    smtp_host, smtp_port = os.environ["VREL_TEST_SMTP_HOST"], int(os.environ["VREL_TEST_SMTP_TLS_PORT"])
    mb = Mailbox(host, port, USER, PASSWORD, os.environ["VREL_TEST_CA_FILE"])
    seed(mb)
    p = Page(opts, prefix="vrel-page-directions-")
    p.mailbox = mb
    ui = Compose(p)
    ok = False
    try:
        p.write_accounts([custom_account(USER, "Riktningar", host, port, smtp_host, smtp_port)])
        Page.store_password(USER, PASSWORD)
        p.start()
        p.wait_idle()
        p.d.screenshot(os.path.join(p.tmp, "first.png"))  # the first picture of a session can be stale
        run_steps([
            ("list rows", lambda: check_list_rows(p)),
            ("folder label", lambda: check_folder_label(p)),
            ("pills and chips", lambda: check_pills_and_chips(p, ui)),
            ("plain body", lambda: check_plain_body(p)),
            ("search scroll", lambda: check_search_scroll(p)),
            ("notices clear of the actions", lambda: check_notices_clear_actions(p, ui)),
            ("refused send", lambda: check_refused_send(p, ui)),
            ("move notice", lambda: check_move_notice(p)),
        ])
        p.end()
        ok = True
    finally:
        p.finish(ok)
        mb.close()
    return 0


if __name__ == "__main__":
    sys.exit(run_page_test(main, renders_mail=True))
