#!/usr/bin/python3
"""Names and subjects from outside cannot turn the text around them: a sender whose name holds a
right-to-left override (U+202E), shown next to its address, keeps the address, the date and the
rest of the line in their places, in the list rows, the reading header, the recipient pills, the
suggestions, the person menu, the move dialog, the sidebar and the outbox panel; the text itself
stays as received. The real program in its real web view against the test Dovecot (its own
mailbox user, names1), driven through WebKitWebDriver; screenshots go to --out.
"""
import imaplib
import os
import struct
import sys
import zlib
from datetime import datetime, timedelta, timezone
from email.message import EmailMessage
from email.utils import format_datetime

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_support import custom_account, page_test_options, run_page_test, wait_for  # noqa: E402
from page_mail_test import Page, run_steps, user_mailbox  # noqa: E402

USER = "names1@example.test"
PASSWORD = "secret-names1"
RLO = "\u202e"
SENDER = "Anna " + RLO + "Berg"            # shows as "Anna greB"; what follows must not turn with it
SENDER_ADDR = "anna@example.se"
FRIEND = "Bo " + RLO + "Ek"                # a correspondent of the Sent folder, so a suggestion
FRIEND_ADDR = "bo@example.se"
SUBJECT = "Faktura " + RLO + "fdp.exe"     # shows as "Faktura exe.pdf"
PICTURE = "semester" + RLO + "gnp.exe.png"
FOLDER = "Kvitton " + RLO + "2024"
FOLDER_IMAP = "Kvitton &IC4-2024"          # the same name in IMAP's modified UTF-7

# What is drawn under `sel`, in document order: each bdi element as one part and each non-blank
# text node outside them (through a range), with its text, the class of the element holding it
# and its first and last box (a part may wrap onto more lines).
PARTS_JS = """
const [sel] = arguments;
const root = document.querySelector(sel);
if (!root) return null;
const out = [];
const edge = (r) => ({left: r.left, right: r.right, top: r.top, bottom: r.bottom});
const box = (n) => {
  let rects;
  if (n.nodeType === 3) { const range = document.createRange(); range.selectNodeContents(n); rects = range.getClientRects(); }
  else rects = n.getClientRects();
  rects = Array.from(rects).filter(r => r.width > 0);
  return {text: n.textContent, tag: n.nodeType === 3 ? '#text' : n.tagName.toLowerCase(),
          cls: n.parentElement.getAttribute('class') || '', first: edge(rects[0]), last: edge(rects[rects.length - 1])};
};
const walk = (el) => {
  for (const n of el.childNodes) {
    if (n.nodeType === 3 && n.textContent.trim()) out.push(box(n));
    else if (n.nodeType === 1 && n.tagName === 'BDI') out.push(box(n));
    else if (n.nodeType === 1) walk(n);
  }
};
walk(root);
return out;
"""

def png(w, h, rgb):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + bytes(rgb) * w for _ in range(h))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def seed(mb):
    base = datetime(2025, 6, 2, 9, 0, tzinfo=timezone.utc)
    mb.reset()
    typ, boxes = mb.imap.list()
    if any(FOLDER_IMAP.encode() in line for line in boxes or []):
        mb.imap.delete('"%s"' % FOLDER_IMAP)
    mb.imap.create('"%s"' % FOLDER_IMAP)

    def put(box, n, frm, to, subject, attachments=()):
        m = EmailMessage()
        m["From"] = frm
        m["To"] = to
        m["Subject"] = subject
        m["Date"] = format_datetime(base + timedelta(hours=n))
        m["Message-ID"] = f"<{n}.names@example.test>"
        m.set_content(f"Hej {n}!\n")
        for name, maintype, subtype, data in attachments:
            m.add_attachment(data, maintype=maintype, subtype=subtype, filename=name)
        mb.imap.append(box, "(\\Seen)", imaplib.Time2Internaldate(base), m.as_bytes())

    put("INBOX", 1, f"{SENDER} <{SENDER_ADDR}>", f"{FRIEND} <{FRIEND_ADDR}>, {USER}", SUBJECT,
        attachments=[(PICTURE, "image", "png", png(120, 60, (58, 135, 113)))])
    put("Sent", 2, USER, f"{FRIEND} <{FRIEND_ADDR}>", "Middag")


def parts(p, sel):
    found = p.js(PARTS_JS, sel)
    assert found, f"nothing drawn at {sel}"
    return found


def isolated(part, text):
    """The part is the text in an element of its own direction, as received."""
    assert part["tag"] == "bdi" and part["text"] == text, part


def name_then_address(p, sel, name, address, address_class):
    """A name and its address drawn at `sel`, each isolated, the name first."""
    who, addr = parts(p, sel)
    isolated(who, name)
    isolated(addr, address)
    assert addr["cls"] == address_class, addr
    in_order(who, addr)


def in_order(*parts):
    """Each part ends (within half a pixel) before the next one starts, on the same line."""
    for a, b in zip(parts, parts[1:]):
        end, start = a["last"], b["first"]
        assert end["right"] <= start["left"] + 0.5, (a, b)
        assert end["top"] < start["bottom"] and start["top"] < end["bottom"], ("not on one line", a, b)


def folder(p, key):
    p.click(f'#folders .folder[data-folder="{key}"]')
    p.wait_idle()
    wait_for(f"the folder {key}", lambda: p.js("return S.folder === arguments[0] && !S.listLoading", key))


def check_list_rows(p):
    """Inbox: the sender and the subject each isolated, the date after the sender. Sent: "Till: ",
    then the recipient, then the date."""
    folder(p, "inbox")
    wait_for("the row", lambda: p.js("return document.querySelectorAll('#list .msg-row').length") == 1, timeout=60)
    who, = parts(p, "#list .msg-row .who")
    isolated(who, SENDER)
    subj, = parts(p, "#list .msg-row .subj")
    isolated(subj, SUBJECT)
    date, = parts(p, "#list .msg-row .date")
    in_order(who, date)

    folder(p, "sent")
    wait_for("the sent row", lambda: p.js("return document.querySelectorAll('#list .msg-row').length") == 1, timeout=60)
    till, name = parts(p, "#list .msg-row .who")
    assert till["text"] == "Till: ", till
    isolated(name, FRIEND)
    date, = parts(p, "#list .msg-row .date")
    in_order(till, name, date)
    folder(p, "inbox")


def check_reading_header(p):
    """The sender's name, then its address, on one line; the subject and the recipients as
    received; the picture's name before its size."""
    p.click("#list .msg-row")
    wait_for("the message open", lambda: p.js("return S.mode === 'read' && !!document.querySelector('#main-pane .reader .mail-body')"),
             timeout=60)
    h1, = parts(p, "#main-pane .reader h1")
    isolated(h1, SUBJECT)
    name_then_address(p, "#main-pane .meta .person", SENDER, SENDER_ADDR, "addr")
    # To: the first recipient's override stays inside its own name.
    p.js("document.querySelectorAll('#main-pane .meta dd')[1].id = 'to-line'")
    friend, comma, me = parts(p, "#to-line")
    isolated(friend, FRIEND)
    assert comma["text"] == ", ", comma
    isolated(me, USER)
    in_order(friend, comma, me)
    # The picture's card: "{name} · {size}" (the core takes direction controls out of file names).
    name, size = parts(p, ".att-image .att-name")
    isolated(name, PICTURE.replace(RLO, ""))
    assert size["text"].startswith(" · "), size
    in_order(name, size)
    p.screenshot("names-reader")


def check_menus(p):
    """The person menu, the move dialog and the sidebar."""
    p.click("#main-pane .meta .person")
    wait_for("the person menu", lambda: p.visible("#pop-menu"))
    lead, name = parts(p, "#pop-menu .pop-item")
    assert lead["text"] == "Skriv ett vrel till ", lead
    isolated(name, SENDER)
    in_order(lead, name)
    p.js("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}))")
    assert p.js("return document.getElementById('pop-menu')") is None

    folders = wait_for("the user folder", lambda: [f["label"] for f in p.state("S.userFolders")], timeout=60)
    assert FOLDER in folders, folders
    key = p.js("return S.userFolders.find(f => f.label === arguments[0]).key", FOLDER)
    isolated(parts(p, f'#folders .folder[data-folder="{key}"] .label')[0], FOLDER)
    p.js("Array.from(document.querySelectorAll('#main-pane .toolbar .btn')).find(b => b.textContent === 'Flytta till mapp')"
         ".id = 'move-btn'")
    p.click("#move-btn")
    wait_for("the move dialog", lambda: p.visible("#modal .modal"))
    isolated(parts(p, "#modal .modal-sub")[0], SUBJECT)
    p.js("Array.from(document.querySelectorAll('#modal .folder-choice')).find(b => b.textContent === arguments[0])"
         ".id = 'folder-choice'", FOLDER)
    isolated(parts(p, "#folder-choice")[0], FOLDER)
    p.js("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}))")
    wait_for("the dialog closed", lambda: p.js("return document.getElementById('modal')") is None)


def check_pills_and_outbox(p):
    """A reply puts the sender into a pill; a suggestion adds the friend; the message, sent while
    the outgoing server is out of reach, waits in the panel under its subject."""
    p.js("Array.from(document.querySelectorAll('#main-pane .toolbar .btn')).find(b => b.textContent === 'Svara')"
         ".id = 'reply-btn'")
    p.click("#reply-btn")
    wait_for("the reply", lambda: p.js("return S.mode === 'compose' && !!document.querySelector('.compose .pill')"))
    assert p.state("S.compose.toList") == [{"name": SENDER, "addr": SENDER_ADDR, "valid": True}]
    name_then_address(p, ".compose .pill .pill-text", SENDER, SENDER_ADDR, "pill-addr")

    p.type(".compose .recip-box input", "bo@")
    wait_for("the suggestion", lambda: p.visible(".compose .suggest button"), timeout=30)
    name_then_address(p, ".compose .suggest button", FRIEND, FRIEND_ADDR, "s-addr")
    p.js("document.querySelector('.compose .suggest button').dispatchEvent(new MouseEvent('mousedown', {bubbles: true, cancelable: true}))")
    wait_for("the second pill", lambda: p.js("return document.querySelectorAll('.compose .pill').length") == 2)
    p.js("document.querySelectorAll('.compose .pill .pill-text')[1].id = 'friend-pill'")
    who, addr = parts(p, "#friend-pill")
    isolated(who, FRIEND)
    in_order(who, addr)
    p.screenshot("names-compose")

    p.js("Array.from(document.querySelectorAll('.compose-actions .btn')).find(b => b.textContent === 'Skicka').id = 'send-btn'")
    p.click("#send-btn")
    wait_for("the waiting row", lambda: "Väntar på internet: " in (p.text("#outbox") or ""), timeout=90)
    lead, open_quote, subject, close_quote = parts(p, "#outbox .outbox-item div")
    assert [lead["text"], open_quote["text"], close_quote["text"]] == ["Väntar på internet: ", "”", "”"]
    isolated(subject, "Sv: " + SUBJECT)
    in_order(lead, open_quote, subject, close_quote)
    p.screenshot("names-outbox")


def main():
    opts = page_test_options(needs=("VREL_TEST_PAGE_USERS",))
    if opts is None:
        return 1
    host, port, mb = user_mailbox(USER, PASSWORD)
    seed(mb)
    p = Page(opts, prefix="vrel-page-names-")
    ok = False
    try:
        # No server listens on the outgoing port: a sent message waits for the network.
        p.write_accounts([custom_account(USER, "Namnen", host, port)])
        Page.store_password(USER, PASSWORD)
        p.start()
        p.wait_idle()
        steps = [
            ("list rows", lambda: check_list_rows(p)),
            ("reading header", lambda: check_reading_header(p)),
            ("menus", lambda: check_menus(p)),
            ("pills and outbox", lambda: check_pills_and_outbox(p)),
        ]
        run_steps(steps)
        p.end()
        ok = True
    finally:
        p.finish(ok)
        mb.close()
    return 0


if __name__ == "__main__":
    sys.exit(run_page_test(main, renders_mail=True))
