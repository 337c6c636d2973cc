#!/usr/bin/python3
"""Mail whose body is more than one part, in the real program against the test Dovecot (its own
mailbox user, bodies1), driven through WebKitWebDriver: a phone's photos sent inline between two
texts show both texts and the three photos as cards with previews, and a photo saves with its
bytes; a rich text with a photo between two HTML parts shows both parts, draws the photo in its place
and lists it as a file; a list's footer shows after the mail's own HTML, and outside a link the
HTML before it left open. Screenshots go to --out.
"""
import base64
import imaplib
import os
import subprocess
import sys
from datetime import datetime, timedelta, timezone
from email.utils import format_datetime

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_mail_test import Page, run_steps, set_text_size, user_mailbox  # noqa: E402
from page_support import custom_account, page_test_options, run_page_test, wait_for  # noqa: E402

USER = "bodies1@example.test"
PASSWORD = "secret-bodies1"
PHONE = "Bilder från utflykten"
RICH = "Kontraktet"
LIST = "Veckobrevet"
OPEN_LINK = "Läs mer"
PHOTO_NAMES = ["IMG_1001.jpeg", "IMG_1002.jpeg", "IMG_1003.jpeg"]
LARGEST_TEXT = 5  # the last of the six text sizes


def photo(colour, width=640, height=480):
    """A real JPEG photo-sized picture, made by ImageMagick."""
    return subprocess.run(["convert", "-size", f"{width}x{height}", f"gradient:{colour}-white", "jpg:-"],
                          check=True, capture_output=True).stdout


def b64_lines(data):
    flat = base64.b64encode(data).decode()
    return "\r\n".join(flat[i:i + 76] for i in range(0, len(flat), 76))


def headers(subject, when, boundary, kind="mixed"):
    return (f"From: Anna Berg <anna@example.se>\r\nTo: {USER}\r\nSubject: {subject}\r\n"
            f"Date: {format_datetime(when)}\r\nMIME-Version: 1.0\r\n"
            f"Content-Type: multipart/{kind}; boundary=\"{boundary}\"\r\n\r\n")


def text_part(b, text):
    return f"--{b}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n{text}\r\n"


def html_part(b, html):
    return f"--{b}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n{html}\r\n"


def jpeg_part(b, name, data):
    return (f"--{b}\r\nContent-Type: image/jpeg; name=\"{name}\"\r\nContent-Disposition: inline; filename={name}\r\n"
            f"Content-Transfer-Encoding: base64\r\n\r\n{b64_lines(data)}\r\n")


def phone_mail(when, photos):
    """What a phone's mail app without rich text sends: a text, the photos inline, a second text."""
    body = text_part("Apple-Mail-1", "Här är bilderna från utflykten!")
    for name, data in zip(PHOTO_NAMES, photos):
        body += jpeg_part("Apple-Mail-1", name, data)
    body += text_part("Apple-Mail-1", "Skickat från min iPhone") + "--Apple-Mail-1--\r\n"
    return (headers(PHONE, when, "Apple-Mail-1") + body).encode()


def rich_mail(when, data):
    """A desktop mailer's rich text with a photo placed in the middle of it."""
    inner = (html_part("m", "<html><body><p style=\"color:#1d5d8a\">Hej! Här är kontraktet och en bild på huset.</p>"
                            "</body></html>")
             + jpeg_part("m", "huset.jpg", data)
             + html_part("m", "<html><body><p><b>Skriv under och skicka tillbaka senast fredag.</b></p></body></html>")
             + "--m--")
    body = (text_part("a", "Hej! Här är kontraktet och en bild på huset.\r\n\r\n"
                           "Skriv under och skicka tillbaka senast fredag.")
            + f"--a\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n\r\n{inner}\r\n--a--\r\n")
    return (headers(RICH, when, "a", "alternative") + body).encode()


def list_mail(when):
    """A list's footer after the mail's own alternative, as mailing-list software adds it."""
    alt = (text_part("a", "Veckans nyheter: vi ses på torsdag.")
           + html_part("a", "<html><body><h2>Veckans nyheter</h2><p>Vi ses på torsdag.</p></body></html>") + "--a--")
    body = (f"--l\r\nContent-Type: multipart/alternative; boundary=\"a\"\r\n\r\n{alt}\r\n"
            + text_part("l", "_______________\r\nFöreningens lista\r\nAvregistrera: https://lista.example.se/av")
            + "--l--\r\n")
    return (headers(LIST, when, "l") + body).encode()


def open_link_mail(when):
    """HTML whose link is never closed, then a list's footer: the footer must not become the link."""
    body = (html_part("b", "<html><body><p>Läs mer <a href=\"https://example.se/las\">här</p></body></html>")
            + text_part("b", "-- \r\nAvregistrera: https://lista.example.se/av") + "--b--\r\n")
    return (headers(OPEN_LINK, when, "b") + body).encode()


def seed(mb, photos, house):
    mb.reset()
    when = datetime(2025, 6, 2, 9, 0, tzinfo=timezone.utc)
    for n, raw in enumerate([open_link_mail(when - timedelta(hours=1)), list_mail(when),
                             rich_mail(when + timedelta(hours=1), house), phone_mail(when + timedelta(hours=2), photos)]):
        mb.imap.append("INBOX", "", imaplib.Time2Internaldate(when + timedelta(hours=n)), raw)


def body_js(p, script, *args):
    return p.js("const root = document.querySelector('#main-pane .mail-body').shadowRoot;" + script, *args)


def open_mail(p, subject):
    p.click_row(subject)
    wait_for(f"{subject!r} shown", lambda: p.js(
        "return S.mode === 'read' && S.view.subject === arguments[0] && "
        "!!document.querySelector('#main-pane .reader .mail-body')", subject), timeout=30)


def check_phone(p, photos):
    open_mail(p, PHONE)
    # No HTML: the two texts one after the other, and each photo as a card with its preview.
    text = wait_for("the text", lambda: body_js(p, "const t = root.querySelector('.plain'); return t && t.textContent"))
    assert text == "Här är bilderna från utflykten!\r\n\r\nSkickat från min iPhone", repr(text)
    assert p.text("#main-pane .attachments h2") == "Bilagor (3)"
    alts = p.state("Array.from(document.querySelectorAll('#main-pane .att-image img')).map(i => i.alt)")
    assert alts == PHOTO_NAMES, alts
    wait_for("the previews drawn", lambda: p.js(
        "return Array.from(document.querySelectorAll('#main-pane .att-image img')).every(i => i.complete && i.naturalWidth === 640)"))
    p.screenshot("body-parts-phone")
    p.js("document.querySelector('#main-pane .attachments').scrollIntoView({block: 'start'})")
    p.screenshot("body-parts-phone-photos")

    # The second photo saves with the bytes that were sent.
    saved = os.path.join(os.environ["HOME"], "Downloads", PHOTO_NAMES[1])
    if os.path.exists(saved):
        os.remove(saved)
    p.js("Array.from(document.querySelectorAll('#main-pane .att-image')[1].querySelectorAll('.btn'))"
         ".find(b => b.textContent === 'Spara').id = 'save-second'")
    p.click("#save-second")
    wait_for("the saved notice", lambda: f"Sparad i mappen Hämtade filer som ”{PHOTO_NAMES[1]}”."
             in (p.text("#toasts") or ""), timeout=30)
    with open(saved, "rb") as f:
        assert f.read() == photos[1]


def check_rich(p):
    open_mail(p, RICH)
    # Both HTML parts, and the photo drawn between them.
    texts = wait_for("the two parts", lambda: body_js(
        p, "const ps = Array.from(root.querySelectorAll('.wrap p')); return ps.length === 2 && ps.map(e => e.textContent)"))
    assert texts == ["Hej! Här är kontraktet och en bild på huset.", "Skriv under och skicka tillbaka senast fredag."], texts
    wait_for("the photo drawn", lambda: body_js(
        p, "const i = root.querySelector('.wrap img'); return !!i && i.complete && i.naturalWidth === 800"))
    order = body_js(p, "const [a, b] = root.querySelectorAll('.wrap p'); const i = root.querySelector('.wrap img');"
                       "return [a.compareDocumentPosition(i) & 4, i.compareDocumentPosition(b) & 4]")
    assert order == [4, 4], order
    # It is listed too, without a second picture, so that it can be saved and forwarded.
    assert p.state("Array.from(document.querySelectorAll('#main-pane .attachments .att-card .att-name > div:first-child'))"
                   ".map(e => e.textContent)") == ["huset.jpg"]
    assert p.js("return document.querySelectorAll('#main-pane .attachments .att-image').length") == 0
    p.screenshot("body-parts-rich")
    set_text_size(p, LARGEST_TEXT)
    p.js("document.querySelector('#main-pane .mail-body').scrollIntoView({block: 'start'})")
    p.screenshot("body-parts-rich-largest-text")
    set_text_size(p, 1)


def check_list(p):
    open_mail(p, LIST)
    footer = wait_for("the footer", lambda: body_js(
        p, "const d = Array.from(root.querySelectorAll('.wrap div')).find(e => e.textContent.includes('Avregistrera'));"
           "return d && [d.textContent, getComputedStyle(d).whiteSpace]"))
    assert footer[0].replace("\r\n", "\n") == "_______________\nFöreningens lista\nAvregistrera: https://lista.example.se/av", footer
    assert footer[1] == "pre-wrap", footer
    assert body_js(p, "return root.querySelector('.wrap h2').textContent") == "Veckans nyheter"
    p.screenshot("body-parts-list")
    set_text_size(p, LARGEST_TEXT)
    p.js("document.querySelector('#main-pane .mail-body').scrollIntoView({block: 'start'})")
    p.screenshot("body-parts-list-largest-text")
    set_text_size(p, 1)


def check_open_link(p):
    open_mail(p, OPEN_LINK)
    # Each part is read on its own: the link the first part leaves open ends with it.
    got = wait_for("the footer", lambda: body_js(
        p, "const d = Array.from(root.querySelectorAll('.wrap div')).find(e => e.textContent.includes('Avregistrera'));"
           "return d && [!!d.closest('a'), Array.from(root.querySelectorAll('.wrap a')).map(a => [a.textContent, a.href])]"))
    # The footer's own address is a link of its own, as in a mail of plain text.
    assert got == [False, [["här", "https://example.se/las"],
                           ["https://lista.example.se/av", "https://lista.example.se/av"]]], got
    p.screenshot("body-parts-open-link")


def main():
    opts = page_test_options(needs=("VREL_TEST_PAGE_USERS",))
    if opts is None:
        return 1
    photos = [photo(c) for c in ("steelblue", "darkorange", "seagreen")]
    house = photo("firebrick", 800, 500)
    host, port, mb = user_mailbox(USER, PASSWORD)
    seed(mb, photos, house)
    p = Page(opts, prefix="vrel-page-bodies-")
    ok = False
    try:
        p.write_accounts([custom_account(USER, "Brödtexter", host, port)])
        Page.store_password(USER, PASSWORD)
        p.start()
        p.wait_idle()
        run_steps([
            ("a phone's photos between two texts", lambda: check_phone(p, photos)),
            ("a photo between two HTML parts", lambda: check_rich(p)),
            ("a list's footer", lambda: check_list(p)),
            ("a link left open before a footer", lambda: check_open_link(p)),
        ])
        ok = True
    finally:
        p.finish(ok)
        mb.close()
    return 0


if __name__ == "__main__":
    sys.exit(run_page_test(main, renders_mail=True))
