#!/usr/bin/python3
"""The reading view with real mail: the real program in its real web view against the test
Dovecot (its own mailbox user, reader1), driven through WebKitWebDriver. Opening messages with
pictures and attachments, words and links about data: addresses, the dangerous attachment, the toolbar of each folder, the answered
note, the link check and the menus of names, moving and deleting with undo, printing.
Screenshots go to --out at 1320 x 860 and 1000 x 620.
"""
import base64
import imaplib
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
import zlib
from datetime import datetime, timedelta, timezone
from email.header import Header
from email.message import EmailMessage
from email.utils import format_datetime

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_test import wait_for  # noqa: E402
from page_support import custom_account, install_opener, opened, page_test_options, run_page_test  # noqa: E402
from page_mail_test import Page, run_steps, user_mailbox  # noqa: E402

USER = "reader1@example.test"
PASSWORD = "secret-reader1"


def png(w, h, rgb):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + bytes(rgb) * w for _ in range(h))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


PDF = (b"%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[]/Count 0>>endobj\n"
       b"trailer<</Root 1 0 R>>\n%%EOF\n")

HTML = """<html><head><style>@import url(https://example.invalid/a.css); h2 { color: #7a3b1d; }</style></head>
<body style="background: #fffdf6"><h2>Välkommen till sommarfesten</h2>
<p>Hej! Här kommer bilder och programmet som PDF.</p>
<p>Anmäl dig på <a href="https://evilbank.example/anmalan">bank.se</a> eller på
<a href="https://fest.example.se/anmalan">fest.example.se</a>.</p>
<p>Frågor? Skriv till <a href="mailto:bo%40example.se?subject=Fest">Bo</a>.</p>
<blockquote>Förra året kom alla.</blockquote>
<img src="https://example.invalid/spårning.png" alt="">
</body></html>"""


# A mail that restyles its own host to cover the whole window, as a fake of the program's own face.
COVER_HTML = ("<style>:host { position: fixed !important; top: 0 !important; left: 0 !important; "
              "width: 100vw !important; height: 100vh !important; z-index: 999 !important; contain: none !important; "
              "overflow: visible !important; margin: 0 !important; }</style>"
              "<div style='position: fixed; top: 0; left: 0; width: 100vw; height: 100vh; z-index: 999; "
              "background: #c00'>Lösenordet behövs. Klicka här.</div>")


def message(n, subject, when, frm="Anna Berg <anna@example.se>", to=USER, cc=None, text=None, html=None,
            attachments=()):
    m = EmailMessage()
    m["From"] = frm
    m["To"] = to
    if cc:
        m["Cc"] = cc
    m["Subject"] = subject
    m["Date"] = format_datetime(when)
    m["Message-ID"] = f"<{n}.reader@example.test>"
    m.set_content(text or f"Hej {n}!\n")
    if html:
        m.add_alternative(html, subtype="html")
    for name, maintype, subtype, data in attachments:
        m.add_attachment(data, maintype=maintype, subtype=subtype, filename=name)
    return m.as_bytes()


# A long subject as Python's email package folds it with its Header class: base64 words, padded
# ones before the last. Names and the file name likewise, the contents in base64 pieces padded
# one by one. The GMime of Debian 12 cuts all of these at the first padding.
ENCODED_SUBJECT = ("Återträff för årskursen på Ängsö slott: ändrade tider, nya vägbeskrivningar och önskemål om mat. "
                   "Svara gärna före fredag så att köket hinner beställa råvaror åt alla gäster, även de som äter grönt!!!!")
ENCODED_TEXT = "Hej!\nHär är räkningen för maj, och programmet för återträffen.\n"


def padded_pieces(data, piece):
    return b"".join(base64.b64encode(data[i:i + piece]) + b"\r\n" for i in range(0, len(data), piece))


def encoded_message(when):
    def word(text):
        return "=?utf-8?b?%s?=" % base64.b64encode(text.encode()).decode()
    head = (f"From: {word('Anna ')} {word('Berg')} <anna@example.se>\r\n"
            f"To: {USER}\r\n"
            f"Subject: {Header(ENCODED_SUBJECT, 'utf-8').encode(linesep=chr(13) + chr(10))}\r\n"
            f"Date: {format_datetime(when)}\r\n"
            "Message-ID: <encoded.reader@example.test>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=yttre\r\n\r\n"
            "--yttre\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n")
    attachment = ("--yttre\r\nContent-Type: application/pdf\r\n"
                  f"Content-Disposition: attachment; filename=\"{word('Räkning')} {word(' maj.pdf')}\"\r\n"
                  "Content-Transfer-Encoding: base64\r\n\r\n")
    return (head.encode() + padded_pieces(ENCODED_TEXT.replace("\n", "\r\n").encode(), 5) + attachment.encode() +
            padded_pieces(PDF, 7) + b"--yttre--\r\n")


# Words, a code sample and a link that speak of data: addresses, beside two real ones: a small
# picture that is drawn and one cut short that is not. Only the pictures' addresses may change.
DATA_WORDS = "Bilden skickas som data: image/png, inte som bilaga."
DATA_CODE = "data:image/png;base64,iVBORw0KGgo="
DATA_LINK = "https://example.test/files/data:image/png,logo"
DATA_WORDS_HTML = (f'<p id="words">{DATA_WORDS}</p><p><code id="code">{DATA_CODE}</code></p>'
                   f'<p><a id="logo" href="{DATA_LINK}">Loggan</a> <span title="data:image/png,x">och data:image/png,x</span></p>'
                   '<img id="small" alt="" src="data:image/png;base64,' + base64.b64encode(png(40, 30, (196, 98, 45))).decode() + '">'
                   f'<img id="cut" alt="" src="{DATA_CODE}">')


def seed(mb):
    base = datetime(2025, 6, 2, 9, 0, tzinfo=timezone.utc)
    mb.reset()
    for box in ("Egen A", "Egen B"):
        mb.create(box)

    def put(box, n, subject, flags="", **kw):
        raw = message(n, subject, base + timedelta(hours=n), **kw)
        mb.imap.append(box if box == "INBOX" else '"%s"' % box, flags, imaplib.Time2Internaldate(base), raw)

    put("INBOX", 1, "Sommarfesten", to=f"{USER}, Bo Ek <bo@example.se>", cc="cilla@example.se", html=HTML,
        attachments=[("festen.png", "image", "png", png(160, 90, (58, 135, 113))),
                     ("program.pdf", "application", "pdf", PDF)])
    put("INBOX", 2, "Fakturan", frm="Okänd <faktura@example.invalid>",
        text="Se fakturan i bilagan eller på https://exempel.se/faktura. Tack!\n",
        attachments=[("faktura.exe", "application", "octet-stream", b"MZ\x90\x00" * 64)])
    put("INBOX", 3, "Redan besvarad", flags="(\\Seen \\Answered)", to=USER.upper())
    put("INBOX", 4, "Flytta mig", flags="(\\Seen)")
    put("INBOX", 5, "Ta bort mig", flags="(\\Seen)")
    put("INBOX", 10, "Falsk ram", flags="(\\Seen)", html=COVER_HTML)
    put("INBOX", 11, "Långt vrel", flags="(\\Seen)",
        html="".join(f"<p>Stycke {i} av ett långt vrel om allt som hände i somras.</p>" for i in range(1, 121)) +
        "<p>Sista stycket.</p>")
    put("INBOX", 13, "Bilder i texten", flags="(\\Seen)", html=DATA_WORDS_HTML)
    mb.imap.append("INBOX", "(\\Seen)", imaplib.Time2Internaldate(base + timedelta(hours=12)),
                   encoded_message(base + timedelta(hours=12)))
    put("Sent", 6, "Skickat vrel", flags="(\\Seen)", frm=USER, to="Anna Berg <anna@example.se>")
    put("Trash", 7, "I papperskorgen", flags="(\\Seen)")
    put("Junk", 8, "Vinn en resa", flags="(\\Seen)")
    put("Egen B", 9, "I min mapp", flags="(\\Seen)")


def toolbar(p):
    return p.state("Array.from(document.querySelectorAll('#main-pane .toolbar .btn')).map(b => b.textContent)")


def open_row(p, subject):
    p.click_row(subject)
    wait_for(f"{subject!r} open", lambda: p.js("return S.mode === 'read' && S.view.subject === arguments[0] && "
                                               "!!document.querySelector('#main-pane .reader .mail-body')", subject),
             timeout=60)


def folder(p, key):
    p.click(f'#folders .folder[data-folder="{key}"]')
    p.wait_idle()
    wait_for(f"the folder {key}", lambda: p.js("return S.folder === arguments[0] && !S.listLoading", key))


def toast_text(p):
    return p.text("#toasts") or ""


def click_toolbar(p, label):
    p.js("const b = Array.from(document.querySelectorAll('#main-pane .toolbar .btn'))"
         ".find(b => b.textContent === arguments[0]); b.id = 'tool-target';", label)
    p.click("#tool-target")


def body_js(p, script, *args):
    """Runs script with `root`, the open mail body's shadow root."""
    return p.js("const root = document.querySelector('#main-pane .mail-body').shadowRoot;" + script, *args)


def check_open_with_attachments(p, log):
    folder(p, "inbox")
    unread = p.js("return S.folderCounts.inbox")
    open_row(p, "Sommarfesten")
    # The unread counts go down at once.
    assert p.js("return S.folderCounts.inbox") == unread - 1
    assert toolbar(p) == ["Svara", "Svara alla", "Vidarebefordra", "Skriv ut", "Flytta till mapp", "Ta bort"]
    assert p.text("#main-pane .reader h1") == "Sommarfesten"
    meta = p.state("Array.from(document.querySelectorAll('#main-pane .meta dt, #main-pane .meta dd'))"
                   ".map(e => e.textContent)")
    assert meta[:5] == ["Från:", "Anna Berganna@example.se", "Till:", f"{USER}, Bo Ek, cilla@example.se", "Datum:"], meta
    assert p.js("return document.querySelectorAll('#main-pane .meta .person').length") == 4

    # The body: in an open shadow root, the mail's own style kept but not its @import.
    assert p.js("return document.querySelector('#main-pane .mail-body').classList.contains('html-mail')") is True
    styles = body_js(p, "return Array.from(root.querySelectorAll('style')).map(s => s.textContent)")
    assert len(styles) == 2 and "@import" not in styles[1] and "#7a3b1d" in styles[1], styles
    assert body_js(p, "return root.querySelector('.wrap').getAttribute('style')") == "background: #fffdf6"
    assert body_js(p, "return root.querySelector('.wrap h2').textContent") == "Välkommen till sommarfesten"
    assert body_js(p, "return getComputedStyle(root.querySelector('.wrap h2')).color") == "rgb(122, 59, 29)"

    # Attachments: the picture with its preview, the PDF as a file card.
    assert p.text("#main-pane .attachments h2") == "Bilagor (2)"
    assert p.js("return document.querySelector('.att-image img').src.startsWith('data:image/png')") is True
    assert p.js("return document.querySelector('.att-image img').naturalWidth") == 160
    assert p.js("return document.querySelector('.att-image img').alt") == "festen.png"
    assert p.text(".att-image .att-name").startswith("festen.png · ")
    assert p.text(".att-card .att-name") == "program.pdf" + p.text(".att-card .att-size")
    assert p.state("Array.from(document.querySelectorAll('.att-card .btn')).map(b => b.textContent)") == ["Öppna", "Spara"]
    p.screenshot("reader")

    p.click(".att-card .btn:last-child")
    wait_for("the saved notice", lambda: "Sparad i mappen Hämtade filer som ”program.pdf”." in toast_text(p), timeout=30)

    # "Öppna" hands a copy of the PDF, as one argument, to the desktop's opener.
    p.js("Array.from(document.querySelectorAll('.att-card .btn')).find(b => b.textContent === 'Öppna').id = 'att-open'")
    p.click("#att-open")
    line = wait_for("the opener", lambda: next((l for l in opened(log) if l.endswith("program.pdf")), None), timeout=30)
    count, path = line.split("|", 1)
    assert count == "1" and os.path.isfile(path), line
    with open(path, "rb") as f:
        assert f.read(5) == b"%PDF-", path


def check_data_words(p):
    open_row(p, "Bilder i texten")
    got = body_js(p, "return ['#words', '#code', '#logo', 'span'].map(s => root.querySelector(s).textContent)")
    assert got == [DATA_WORDS, DATA_CODE, "Loggan", "och data:image/png,x"], got
    assert body_js(p, "return root.querySelector('#logo').getAttribute('href')") == DATA_LINK
    assert body_js(p, "return root.querySelector('span').title") == "data:image/png,x"
    wait_for("the small picture", lambda: body_js(p, "return root.querySelector('#small').naturalWidth") == 40)
    assert body_js(p, "return root.querySelector('#small').src.startsWith('data:image/png;base64,')") is True
    # The picture cut short loses its data: and is not drawn.
    assert body_js(p, "return root.querySelector('#cut').getAttribute('src')") == "about:invalid#" + DATA_CODE[5:]
    assert body_js(p, "return root.querySelector('#cut').naturalWidth") == 0
    p.screenshot("reader-data-words")


def check_links_and_people(p, log):
    # A link whose text names another site: the check dialog, "Öppna inte" focused, Escape closes.
    body_js(p, "root.querySelector('a[href^=\"https://evilbank\"]').click()")
    wait_for("the check dialog", lambda: p.visible("#modal .modal"))
    assert p.js("return document.querySelector('#modal .modal').getAttribute('role')") == "alertdialog"
    assert p.text("#modal h2") == "Kontrollera länken först"
    assert p.text("#modal p") == "I vrelet står det bank.se, men länken leder egentligen till evilbank.example."
    assert p.text("#modal .odd-host") == "evilbank.example"
    assert p.js("return document.activeElement.textContent") == "Öppna inte"
    p.screenshot("reader-link-check")
    p.js("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))")
    assert p.js("return document.getElementById('modal')") is None
    assert p.js("return location.href") == "vrel://main/index.html"
    assert not any("evilbank" in l for l in opened(log))

    # "Öppna ändå" opens the link in the browser after all; a link that leads where its text
    # says opens at once. Each goes to the opener as one argument; the page stays where it is.
    body_js(p, "root.querySelector('a[href^=\"https://evilbank\"]').click()")
    wait_for("the check dialog", lambda: p.visible("#modal .modal"))
    p.js("Array.from(document.querySelectorAll('#modal .btn')).find(b => b.textContent === 'Öppna ändå').id = 'open-anyway'")
    p.click("#open-anyway")
    assert p.js("return document.getElementById('modal')") is None
    wait_for("the opened link", lambda: "1|https://evilbank.example/anmalan" in opened(log), timeout=10)
    assert "Öppnar evilbank.example i webbläsaren…" in toast_text(p), toast_text(p)
    body_js(p, "root.querySelector('a[href^=\"https://fest\"]').click()")
    wait_for("the second link", lambda: "1|https://fest.example.se/anmalan" in opened(log), timeout=10)
    assert p.js("return document.getElementById('modal')") is None
    assert "Öppnar fest.example.se i webbläsaren…" in toast_text(p), toast_text(p)
    assert p.js("return location.href") == "vrel://main/index.html"

    # Right-click on a link: the page's own menu at the pointer.
    body_js(p, "const a = root.querySelector('a[href^=\"https://fest\"]'); const r = a.getBoundingClientRect();"
               "a.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, composed: true, "
               "clientX: r.left + 5, clientY: r.top + 5}))")
    wait_for("the link menu", lambda: p.visible("#pop-menu"))
    assert p.text("#pop-menu .pop-title") == "https://fest.example.se/anmalan"
    assert p.state("Array.from(document.querySelectorAll('#pop-menu .pop-item')).map(b => b.textContent)") == [
        "Öppna i webbläsaren", "Kopiera länken"]
    p.js("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}))")
    assert p.js("return document.getElementById('pop-menu')") is None

    # The sender's name: the person menu under it; copying the address.
    p.click("#main-pane .meta .person")
    wait_for("the person menu", lambda: p.visible("#pop-menu"))
    assert p.text("#pop-menu .pop-title") == "anna@example.se"
    items = p.state("Array.from(document.querySelectorAll('#pop-menu .pop-item')).map(b => b.textContent)")
    assert items == ["Skriv ett vrel till Anna Berg", "Kopiera adressen"], items
    assert p.js("return document.activeElement.textContent") == "Skriv ett vrel till Anna Berg"
    p.js("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'ArrowDown'}))")
    assert p.js("return document.activeElement.textContent") == "Kopiera adressen"
    p.js("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'ArrowDown'}))")
    assert p.js("return document.activeElement.textContent") == "Skriv ett vrel till Anna Berg"
    p.screenshot("reader-person-menu")
    # A resize of the window closes the menu.
    assert p.js("return document.getElementById('pop-menu')") is None
    p.click("#main-pane .meta .person")
    wait_for("the person menu", lambda: p.visible("#pop-menu"))
    p.click("#pop-menu .pop-item:last-child")
    wait_for("the copy notice", lambda: toast_text(p), timeout=10)
    assert "Adressen är kopierad. Högerklicka där du vill ha den och välj Klistra in." in toast_text(p), toast_text(p)

    # A mailto link writes a new message to the address alone.
    body_js(p, "root.querySelector('a[href^=\"mailto:\"]').click()")
    wait_for("the compose view", lambda: p.js("return S.mode") == "compose")
    assert p.state("S.compose.toList.map(r => r.addr)") == ["bo@example.se"]
    assert p.js("return S.compose.subject") == ""
    assert p.js("return S.compose.title") == "Nytt vrel"


def check_dangerous(p):
    open_row(p, "Fakturan")
    # Only the account itself is a recipient: "Svara" but no "Svara alla".
    assert toolbar(p) == ["Svara", "Vidarebefordra", "Skriv ut", "Flytta till mapp", "Ta bort"]
    assert p.text("#main-pane .attachments h2") == "Bilaga"
    assert p.js("return document.querySelectorAll('.att-card.att-danger').length") == 1
    assert p.text(".att-danger .att-warn") == (
        "Den här bilagan är ett program eller liknande som kan skada datorn. Vrel öppnar den inte.")
    assert p.js("return document.querySelectorAll('.att-danger button').length") == 0
    # Plain text: the address is a link, the full stop after it is not.
    assert body_js(p, "return Array.from(root.querySelectorAll('.plain a')).map(a => a.getAttribute('href'))") == [
        "https://exempel.se/faktura"]
    plain = body_js(p, "return root.querySelector('.plain').textContent")
    assert plain.strip() == "Se fakturan i bilagan eller på https://exempel.se/faktura. Tack!", repr(plain)
    p.screenshot("reader-danger")


def check_confined(p):
    """A mail whose style restyles its host and places a box over the whole window draws only
    inside the body's own area: the lists, the toolbar and the header stay the program's."""
    open_row(p, "Falsk ram")
    hits = p.state("""(() => {
      const host = document.querySelector('#main-pane .mail-body');
      const centre = (sel) => { const r = document.querySelector(sel).getBoundingClientRect();
                                return [r.left + r.width / 2, r.top + r.height / 2]; };
      return [centre('#btn-compose'), centre('#list .msg-row'), centre('#main-pane .toolbar .btn'),
              centre('#main-pane .reader h1'), centre('#main-pane .meta dd')].map(([x, y]) => {
        const el = document.elementFromPoint(x, y);
        return el === host || host.contains(el);
      });
    })()""")
    assert hits == [False] * 5, hits
    p.screenshot("reader-confined")


def check_reply_and_forward(p):
    """The reply and forward buttons open the compose view with the message (its prefill is the
    compose view's)."""
    open_row(p, "Sommarfesten")
    click_toolbar(p, "Svara alla")
    wait_for("the reply", lambda: p.js("return S.mode") == "compose")
    c = p.state("{title: S.compose.title, to: S.compose.toList.map(r => r.addr), cc: S.compose.ccList.map(r => r.addr),"
                " reply: S.compose.reply_to && S.compose.reply_to.folder}")
    assert c["title"] == "Svara alla" and "anna@example.se" in c["to"] and c["reply"] == "inbox", c
    open_row(p, "Sommarfesten")
    click_toolbar(p, "Vidarebefordra")
    wait_for("the forward", lambda: p.js("return S.mode") == "compose")
    c = p.state("{title: S.compose.title, to: S.compose.toList.length, atts: S.compose.forward_atts.map(a => a.name)}")
    assert c == {"title": "Vidarebefordra", "to": 0, "atts": ["festen.png", "program.pdf"]}, c


def check_encoded_words(p):
    """A subject, a sender and a file name folded into padded encoded words, contents in padded
    base64 pieces: the list, the open message, the saved file and the reply all have them whole."""
    folder(p, "inbox")
    assert ENCODED_SUBJECT in [r["subj"] for r in p.rows()]
    open_row(p, ENCODED_SUBJECT)
    assert p.text("#main-pane .reader h1") == ENCODED_SUBJECT
    meta = p.state("Array.from(document.querySelectorAll('#main-pane .meta dt, #main-pane .meta dd'))"
                   ".map(e => e.textContent)")
    assert meta[:2] == ["Från:", "Anna Berganna@example.se"], meta
    plain = body_js(p, "return root.querySelector('.plain').textContent")
    assert plain.replace("\r\n", "\n").strip() == ENCODED_TEXT.strip(), repr(plain)
    assert p.text(".att-card .att-name") == "Räkning maj.pdf" + p.text(".att-card .att-size")
    p.screenshot("reader-encoded")
    p.js("Array.from(document.querySelectorAll('.att-card .btn')).find(b => b.textContent === 'Spara').id = 'att-save'")
    p.click("#att-save")
    saved = wait_for("the saved notice", lambda: next(
        (t.split("som ”", 1)[1].split("”", 1)[0] for t in [toast_text(p)] if "Sparad i mappen Hämtade filer som ”" in t),
        None), timeout=30)
    assert saved.startswith("Räkning maj") and saved.endswith(".pdf"), saved
    with open(os.path.join(os.environ["HOME"], "Downloads", saved), "rb") as f:
        assert f.read() == PDF
    click_toolbar(p, "Svara")
    wait_for("the reply", lambda: p.js("return S.mode") == "compose")
    assert p.js("return S.compose.subject") == "Sv: " + ENCODED_SUBJECT
    assert p.state("S.compose.toList.map(r => [r.name, r.addr])") == [["Anna Berg", "anna@example.se"]]
    p.screenshot("reader-encoded-reply")


def check_answered(p, mb):
    open_row(p, "Redan besvarad")
    assert p.text("#main-pane .answered-note") == "Du har svarat på det här vrelet."
    assert toolbar(p)[:2] == ["Svara", "Vidarebefordra"]  # the To list holds only the account (other case)

    # Answered elsewhere while it is open: the note comes after the next reload, the body stays.
    open_row(p, "Flytta mig")
    assert p.js("return document.querySelector('#main-pane .answered-note')") is None
    p.js("document.querySelector('#main-pane .mail-body').__kept = 1")
    mb.imap.select("INBOX")
    typ, data = mb.imap.uid("SEARCH", "SUBJECT", '"Flytta mig"')
    mb.imap.uid("STORE", data[0].split()[0], "+FLAGS", "(\\Answered)")
    p.click("#btn-refresh")
    wait_for("the answered note", lambda: p.text("#main-pane .answered-note") == "Du har svarat på det här vrelet.",
             timeout=60)
    assert p.js("return document.querySelector('#main-pane .mail-body').__kept") == 1
    assert p.js("return document.querySelector('#main-pane .meta').nextElementSibling.className") == "answered-note"


def check_move_with_undo(p):
    open_row(p, "Flytta mig")
    click_toolbar(p, "Flytta till mapp")
    wait_for("the move dialog", lambda: p.visible("#modal .modal"))
    assert p.js("return document.querySelector('#modal .modal').getAttribute('aria-label')") == "Flytta vrelet"
    assert p.text("#modal h2") == "Flytta vrelet till…"
    assert p.text("#modal .modal-sub") == "Flytta mig"
    choices = p.state("Array.from(document.querySelectorAll('#modal .folder-choice')).map(b => b.textContent)")
    assert choices == ["Archive", "Egen A", "Egen B"], choices
    assert p.js("return document.activeElement.textContent") == "Archive"
    p.screenshot("reader-move")
    p.click("#modal .folder-choice:nth-child(2)")
    wait_for("the info view", lambda: p.js("return S.mode") == "info")
    assert p.text("#main-pane .empty-main p") == "Vrelet flyttades till Egen A."
    assert "Flytta mig" not in [r["subj"] for r in p.rows()]
    assert "Vrelet flyttades till Egen A." in toast_text(p)
    assert p.js("return !!document.querySelector('#toasts .toast .progress')") is True
    p.click("#toasts .undo")
    wait_for("the undo", lambda: "Vrelet ligger kvar där det låg." in toast_text(p), timeout=30)
    wait_for("the message open again", lambda: p.js("return S.mode === 'read' && S.view.subject === 'Flytta mig'"),
             timeout=30)
    assert "Flytta mig" in [r["subj"] for r in p.rows()]


def check_delete_with_undo(p):
    open_row(p, "Ta bort mig")
    click_toolbar(p, "Ta bort")
    wait_for("the info view", lambda: p.js("return S.mode") == "info")
    assert p.text("#main-pane .empty-main p") == "Vrelet flyttades till papperskorgen."
    assert "Vrelet flyttades till papperskorgen." in toast_text(p)
    p.click("#toasts .undo")
    wait_for("the undo", lambda: "Vrelet är tillbaka." in toast_text(p), timeout=30)
    wait_for("the message open again", lambda: p.js("return S.mode === 'read' && S.view.subject === 'Ta bort mig'"),
             timeout=30)

    # Without undo the message goes to the trash for good after its window.
    click_toolbar(p, "Ta bort")
    wait_for("the info view", lambda: p.js("return S.mode") == "info")
    p.screenshot("reader-deleted")


def check_toolbars(p):
    folder(p, "sent")
    open_row(p, "Skickat vrel")
    assert toolbar(p) == ["Vidarebefordra", "Skriv ut", "Flytta till mapp", "Ta bort"]

    folder(p, "trash")
    wait_for("the deleted message in the trash", lambda: (p.click("#btn-refresh"), p.wait_idle(),
             "Ta bort mig" in [r["subj"] for r in p.rows()])[-1], timeout=90, interval=2)
    open_row(p, "I papperskorgen")
    assert toolbar(p) == ["Flytta tillbaka till Inkorgen", "Skriv ut", "Flytta till mapp", "Ta bort för alltid"]
    p.screenshot("reader-trash")
    click_toolbar(p, "Flytta tillbaka till Inkorgen")
    wait_for("the info view", lambda: p.js("return S.mode") == "info")
    assert p.text("#main-pane .empty-main p") == "Vrelet ligger nu i Inkorgen igen."
    assert "Vrelet ligger nu i Inkorgen igen." in toast_text(p)

    folder(p, "spam")
    open_row(p, "Vinn en resa")
    assert toolbar(p) == ["Inte skräppost – flytta till Inkorgen", "Skriv ut", "Flytta till mapp", "Ta bort"]

    folder(p, "u:Egen B")
    open_row(p, "I min mapp")
    assert toolbar(p) == ["Svara", "Vidarebefordra", "Skriv ut", "Flytta till mapp", "Ta bort"]
    click_toolbar(p, "Flytta till mapp")
    wait_for("the move dialog", lambda: p.visible("#modal .modal"))
    choices = p.state("Array.from(document.querySelectorAll('#modal .folder-choice')).map(b => b.textContent)")
    assert choices == ["Inkorg", "Archive", "Egen A"], choices
    p.click("#modal .modal-actions .btn")
    assert p.js("return document.getElementById('modal')") is None


def check_print(p, pdf):
    """Printing shows only the open mail, on numbered pages (the program writes the print into
    a PDF file under the test switch instead of opening the print dialog)."""
    folder(p, "inbox")
    open_row(p, "Långt vrel")
    p.js("window.__labels = []; const b = document.querySelector('.print-btn');"
         "new MutationObserver(() => window.__labels.push(b.textContent)).observe(b, {childList: true, subtree: true});")
    # Ctrl+P clicks the print button.
    p.js("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'p', ctrlKey: true, bubbles: true}))")
    wait_for("the print button back", lambda: p.js("return !document.querySelector('.print-btn').disabled && "
                                                   "window.__labels.length >= 2"), timeout=30)
    assert p.state("window.__labels")[0] == "Öppnar utskrift…"
    assert p.js("return document.querySelector('#toasts .toast.error')") is None
    wait_for("the printed file", lambda: os.path.exists(pdf) and os.path.getsize(pdf) > 0 and
             subprocess.run(["pdfinfo", pdf], capture_output=True).returncode == 0, timeout=60)
    text = subprocess.run(["pdftotext", "-layout", pdf, "-"], capture_output=True, text=True, check=True).stdout
    info = subprocess.run(["pdfinfo", pdf], capture_output=True, text=True, check=True).stdout
    pages = int(next(line.split()[-1] for line in info.splitlines() if line.startswith("Pages:")))
    # The whole mail, over several pages: the body's box does not stop at the first page.
    assert pages >= 2, info
    assert "Långt vrel" in text and "Stycke 1 av" in text and "Sista stycket." in text, text
    for absent in ("Svara", "Inkorg", "Skriv nytt", "Öppna", "Spara"):
        assert absent not in text, (absent, text)
    shutil.copy(pdf, os.path.join(p.opts.out, "reader-print.pdf"))
    # Every page carries its number at the bottom right, in the bottom margin of 15 mm, and the
    # mail's text stays above that margin.
    for n, page in enumerate(pdf_pages(pdf), 1):
        words = page["words"]
        number = [w for w in words if w["y"] > page["height"] - MARGIN_PT]
        assert " ".join(w["text"] for w in number) == f"Sida {n} av {pages}", (n, number)
        assert all(w["x2"] > page["width"] - MARGIN_PT - 80 and w["x2"] <= page["width"] - MARGIN_PT + 1 for w in number), number
        body = [w for w in words if w not in number]
        assert body and all(MARGIN_PT - 1 <= w["y"] and w["x"] >= MARGIN_PT - 1 for w in body), (n, body[:5])


MARGIN_PT = 15 * 72 / 25.4


def pdf_pages(pdf):
    """The words of each page of a PDF with their boxes (points from the top left)."""
    out = subprocess.run(["pdftotext", "-bbox", pdf, "-"], capture_output=True, text=True, check=True).stdout
    root = ET.fromstring(out.replace('xmlns="http://www.w3.org/1999/xhtml"', ""))
    pages = []
    for page in root.iter("page"):
        words = [{"text": w.text or "", "x": float(w.get("xMin")), "x2": float(w.get("xMax")),
                  "y": float(w.get("yMin"))} for w in page.iter("word")]
        pages.append({"width": float(page.get("width")), "height": float(page.get("height")), "words": words})
    return pages


def main():
    opts = page_test_options(needs=("VREL_TEST_PAGE_USERS",))
    if opts is None:
        return 1
    host, port, mb = user_mailbox(USER, PASSWORD)
    seed(mb)
    pdf_dir = tempfile.mkdtemp(prefix="vrel-print-")
    pdf = os.path.join(pdf_dir, "utskrift.pdf")
    os.environ["VREL_TEST_PRINT_PDF"] = pdf  # the program gets it through the driver's environment
    log = install_opener(pdf_dir)
    try:
        p = Page(opts)
    except BaseException:
        shutil.rmtree(pdf_dir, ignore_errors=True)
        raise
    ok = False
    try:
        p.write_accounts([custom_account(USER, "Läsaren", host, port, signature="Hälsningar\nLäsaren")])
        Page.store_password(USER, PASSWORD)
        p.start()
        p.wait_idle()
        steps = [
            ("attachments", lambda: check_open_with_attachments(p, log)),
            ("links and people", lambda: check_links_and_people(p, log)),
            ("words about data: addresses", lambda: check_data_words(p)),
            ("dangerous attachment", lambda: check_dangerous(p)),
            ("confined", lambda: check_confined(p)),
            ("reply and forward", lambda: check_reply_and_forward(p)),
            ("encoded words", lambda: check_encoded_words(p)),
            ("answered", lambda: check_answered(p, mb)),
            ("move with undo", lambda: check_move_with_undo(p)),
            ("delete with undo", lambda: check_delete_with_undo(p)),
            ("toolbars", lambda: check_toolbars(p)),
            ("print", lambda: check_print(p, pdf)),
        ]
        run_steps(steps)
        ok = True
    finally:
        p.finish(ok)
        mb.close()
        shutil.rmtree(pdf_dir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(run_page_test(main, renders_mail=True))
