#!/usr/bin/python3
"""Mails full of pictures in the real program on a web view with the smallest memory limit
(1 GB, as on a machine of 4 GB or less), against the test Dovecot (its own mailbox user,
pictures1), driven through WebKitWebDriver: nine 12-megapixel photos inline, as a phone sends
them from a holiday, and one 1,000 x 1,000 picture that the HTML draws 2,000 times. Each opens
and stays open while WebKit measures the page's process every second: the process is never
ended, the pictures past the message's total are listed as attachments, and the picture drawn
2,000 times is listed, not drawn. Screenshots go to --out.
"""
import base64
import imaplib
import os
import struct
import sys
import time
import zlib
from datetime import datetime, timezone
from email.utils import format_datetime

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_mail_test import Page, run_steps, user_mailbox  # noqa: E402
from page_support import custom_account, page_test_options, run_page_test, wait_for, web_processes  # noqa: E402

USER = "pictures1@example.test"
PASSWORD = "secret-pictures1"
LIMIT_MB = 1024
PHOTOS = "Semesterbilder"
TILES = "En bild 2000 gånger"
PLAIN = "Ett vanligt vrel"
PHOTO_SIZE = (4000, 3000)
TILE_SIZE = (1000, 1000)
DRAWN = 2000
# How long a mail stays open: WebKit measures the page's process every second meanwhile.
HOLD_S = 8
# The listed attachments: a card, or a picture with its preview.
LISTED = "#main-pane .att-grid > .att-card, #main-pane .att-grid > .att-image"


def flat_png(width, height, rgb):
    """A PNG of one colour: megapixels in a few kilobytes."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    row = b"\0" + bytes(rgb) * width
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(row * height, 6)) + chunk(b"IEND", b""))


def b64_lines(data):
    text = base64.b64encode(data).decode()
    return "".join(text[i:i + 76] + "\r\n" for i in range(0, len(text), 76))


def related(subject, key, when, html, pictures):
    """A multipart/related mail: the HTML, then each (content id, PNG bytes)."""
    parts = [f"From: Anna Berg <anna@example.se>\r\nTo: {USER}\r\nSubject: =?utf-8?b?"
             f"{base64.b64encode(subject.encode()).decode()}?=\r\nDate: {format_datetime(when)}\r\n"
             f"Message-ID: <{key}.pictures@example.test>\r\nMIME-Version: 1.0\r\n"
             "Content-Type: multipart/related; boundary=grans\r\n\r\n"
             f"--grans\r\nContent-Type: text/html; charset=utf-8\r\n\r\n{html}\r\n"]
    for cid, png in pictures:
        parts.append(f"--grans\r\nContent-Type: image/png\r\nContent-ID: <{cid}>\r\n"
                     f"Content-Transfer-Encoding: base64\r\n\r\n{b64_lines(png)}")
    parts.append("--grans--\r\n")
    return "".join(parts).encode()


def photos_mail(when, size=PHOTO_SIZE, count=9):
    """`count` photos of `size`, each of its own colour, each drawn once."""
    colours = [(40 + 23 * i % 200, 200 - 17 * i % 180, 60 + 41 * i % 190) for i in range(count)]
    html = "<p>Hej! Här är bilderna från semestern.</p>" + "".join(
        f'<p><img src="cid:foto{i}@semester" alt="Foto {i + 1}"></p>' for i in range(count))
    return related(PHOTOS, "photos", when, html, [(f"foto{i}@semester", flat_png(*size, c)) for i, c in enumerate(colours)])


def tiles_mail(when):
    html = "<p>Rutor:</p>" + '<img src="cid:ruta@x" width="50" height="50">' * DRAWN
    return related(TILES, "tiles", when, html, [("ruta@x", flat_png(*TILE_SIZE, (70, 130, 90)))])


def seed(mb, photos=photos_mail):
    mb.reset()
    when = datetime(2025, 7, 20, 9, 0, tzinfo=timezone.utc)
    mb.append("INBOX", 1, PLAIN, when, seen=True)
    sizes = {}
    for subject, make, hour in ((PHOTOS, photos, 10), (TILES, tiles_mail, 11)):
        raw = make(when.replace(hour=hour))
        mb.imap.append("INBOX", "", imaplib.Time2Internaldate(when.replace(hour=hour)), raw)
        sizes[subject] = len(raw)
    return sizes


def web_memory_mb(p):
    """The resident memory of the program's largest web process (the page's), in MB, and what
    WebKit counts against the limit (its private dirty memory and swap)."""
    best = (0, 0)
    for pid in web_processes(p.pid()):
        fields = {}
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    name, _, rest = line.partition(":")
                    if rest.strip().endswith("kB"):
                        fields[name] = int(rest.split()[0])
        except OSError:
            continue
        rss = fields.get("Rss", 0) / 1024
        private = (fields.get("Private_Dirty", 0) + fields.get("Swap", 0)) / 1024
        best = max(best, (rss, private))
    return best


def open_row(p, subject):
    p.click_row(subject, timeout=60)
    wait_for(f"{subject!r} shown", lambda: p.js(
        "return S.mode === 'read' && S.view.subject === arguments[0] && "
        "!!document.querySelector('#main-pane .reader .mail-body')", subject), timeout=120)


# Every picture of the body scrolled into view in turn, so that the web view decodes and draws
# each; then the count of those drawn (loaded with a size) and of all picture elements.
DRAW_ALL_JS = """
const done = arguments[arguments.length - 1];
const root = document.querySelector('#main-pane .mail-body').shadowRoot;
const imgs = Array.from(root.querySelectorAll('img'));
const frame = () => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
(async () => {
  await Promise.all(imgs.map(i => i.decode ? i.decode().catch(() => null) : null));
  for (const i of imgs.slice(0, 40)) { i.scrollIntoView({block: 'center'}); await frame(); }
  const drawn = imgs.filter(i => i.complete && i.naturalWidth > 0).length;
  document.getElementById('main-pane').scrollTop = 0;
  await frame();
  done({drawn, all: imgs.length});
})();
"""


def draw_all(p, what):
    """DRAW_ALL_JS; a page process that ends meanwhile is named as the failure."""
    try:
        return p.js_async(DRAW_ALL_JS)
    except Exception:
        time.sleep(2)  # the watch notes an end within a poll
        ends = p.watch.ends()
        if ends:
            raise AssertionError(f"the page's process ended while {what} was drawn: {ends}") from None
        raise


def settled_memory(p):
    """The web process's memory once the mail before has been let go of: the lowest of a few
    seconds' readings."""
    readings = []
    for _ in range(6):
        readings.append(web_memory_mb(p))
        time.sleep(0.5)
    return min(readings)


def hold(p, what):
    """Keeps the mail open while WebKit measures the page's process; the process must stay (the
    session would end with it) and the watch must have seen no end of it."""
    peak = (0, 0)
    deadline = time.monotonic() + HOLD_S
    while time.monotonic() < deadline:
        peak = max(peak, web_memory_mb(p))
        assert p.js("return 1") == 1
        time.sleep(0.5)
    ends = p.watch.ends()
    assert not ends, f"the page's process ended with {what} open: {ends}"
    return peak


def listed(p):
    heading = p.text("#main-pane .attachments h2")
    return p.js(f"return document.querySelectorAll('{LISTED}').length"), heading


def check_photos(p):
    open_row(p, PLAIN)
    at_rest = settled_memory(p)
    open_row(p, PHOTOS)
    got = draw_all(p, PHOTOS)
    peak = hold(p, PHOTOS)
    cards, heading = listed(p)
    print(f"note: {PHOTOS!r}: {got['drawn']} of 9 photos drawn, {cards} listed ({heading}); web process "
          f"{at_rest[0]:.0f} MB resident ({at_rest[1]:.0f} MB private) at rest, at most {peak[0]:.0f} MB resident ({peak[1]:.0f} MB private) while open",
          flush=True)
    # Some photos drawn, the rest listed: each photo is either in the body or among the attachments.
    assert 1 <= got["drawn"] < 9, got
    assert cards == 9 - got["drawn"] and heading == f"Bilagor ({cards})", (cards, heading)
    # The listed photos past the total get no preview, so they draw nothing either.
    assert p.js("return document.querySelectorAll('#main-pane .att-image img').length") == 0
    p.screenshot("pictures-photos")
    p.js("document.querySelector('#main-pane .attachments').scrollIntoView({block: 'start'})")
    p.screenshot("pictures-photos-listed")


def check_tiles(p):
    open_row(p, PLAIN)
    at_rest = settled_memory(p)
    open_row(p, TILES)
    got = draw_all(p, TILES)
    peak = hold(p, TILES)
    cards, heading = listed(p)
    print(f"note: {TILES!r}: {got['drawn']} of {got['all']} pictures drawn, {cards} listed ({heading}); web process "
          f"{at_rest[0]:.0f} MB resident ({at_rest[1]:.0f} MB private) at rest, at most {peak[0]:.0f} MB resident ({peak[1]:.0f} MB private) while open",
          flush=True)
    # Its 2,000 drawings do not fit: nothing is drawn in the body and the picture is listed, with
    # its one preview.
    assert got["drawn"] == 0, got
    assert cards == 1 and heading == "Bilaga", (cards, heading)
    assert p.js("return document.querySelectorAll('#main-pane .att-image img').length") == 1
    p.screenshot("pictures-tiles")
    p.js("document.querySelector('#main-pane .attachments').scrollIntoView({block: 'start'})")
    p.screenshot("pictures-tiles-listed")


def main():
    opts = page_test_options(needs=("VREL_TEST_PAGE_USERS",))
    if opts is None:
        return 1
    host, port, mb = user_mailbox(USER, PASSWORD)
    sizes = seed(mb)
    print("note: " + ", ".join(f"{s!r} is {n / 1e3:.0f} kB" for s, n in sizes.items()), flush=True)
    p = Page(opts, env={"VREL_TEST_WEB_MEMORY_MB": str(LIMIT_MB), "VREL_TEST_WEB_MEMORY_POLL_S": "1"},
             prefix="vrel-page-pictures-")
    ok = False
    try:
        p.write_accounts([custom_account(USER, "Bilder", host, port)])
        Page.store_password(USER, PASSWORD)
        p.start()
        p.wait_idle()
        run_steps([
            ("one picture drawn 2,000 times", lambda: check_tiles(p)),
            ("nine photos", lambda: check_photos(p)),
        ])
        ok = True
    finally:
        p.finish(ok)
        mb.close()
    return 0


if __name__ == "__main__":
    sys.exit(run_page_test(main, renders_mail=True))
