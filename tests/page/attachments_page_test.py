#!/usr/bin/python3
"""A mail with 50,000 attachments in the real program, against the test Dovecot (its own mailbox
user, attach1), driven through WebKitWebDriver. The reading view shows with the first cards and
offers the rest; another row answers a click while the view is new and while the whole list is
shown; shown in full, the page holds only the cards near the view, each in its place and order,
and the last attachment saves with its bytes. Forwarded, the compose view shows with the first
chips and answers at once; the last chip is removed by itself, and the recipient gets the forward
with every other attachment. Screenshots go to --out at 1320 x 860 and 1000 x 620.
"""
import base64
import imaplib
import os
import sys
import time
from datetime import datetime, timezone
from email import message_from_bytes, policy
from email.utils import format_datetime

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_mail_test import Page, run_steps, user_mailbox  # noqa: E402
from page_support import custom_account, page_test_options, run_page_test, wait_for  # noqa: E402

USER = "attach1@example.test"
PASSWORD = "secret-attach1"
COUNT = 50_000
BIG = "Femtiotusen bilagor"
SMALL = "Ett vanligt vrel"
# Cards with the message; the page's own constant, checked against it below.
FIRST = 100
CARDS = "#main-pane .att-grid .att-card"
CHIPS = "#main-pane .compose .chips .chip"
FORWARD = "Vb: " + BIG


def name_of(i):
    return f"fil-{i:05}.txt"


def content_of(i):
    # Bytes that only this attachment has, a line break and a byte outside ASCII among them.
    return f"Bilaga nummer {i}\n".encode() + bytes([i % 251, 0xE5])


def many_attachments(count, when):
    parts = [f"From: Anna Berg <anna@example.se>\r\nTo: {USER}\r\nSubject: {BIG}\r\n"
             f"Date: {format_datetime(when)}\r\nMessage-ID: <many.attach@example.test>\r\nMIME-Version: 1.0\r\n"
             "Content-Type: multipart/mixed; boundary=grans\r\n\r\n"
             "--grans\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHär är alla filerna.\r\n"]
    for i in range(1, count + 1):
        parts.append(f"--grans\r\nContent-Type: application/octet-stream; name=\"{name_of(i)}\"\r\n"
                     f"Content-Disposition: attachment; filename=\"{name_of(i)}\"\r\n"
                     f"Content-Transfer-Encoding: base64\r\n\r\n{base64.b64encode(content_of(i)).decode()}\r\n")
    parts.append("--grans--\r\n")
    return "".join(parts).encode()


def seed(mb):
    mb.reset()
    when = datetime(2025, 6, 2, 9, 0, tzinfo=timezone.utc)
    mb.append("INBOX", 1, SMALL, when, seen=True)
    raw = many_attachments(COUNT, when.replace(hour=10))
    mb.imap.append("INBOX", "", imaplib.Time2Internaldate(when), raw)
    return len(raw)


def wait_read(p, subject, timeout):
    wait_for(f"{subject!r} shown", lambda: p.js(
        "return S.mode === 'read' && S.view.subject === arguments[0] && "
        "!!document.querySelector('#main-pane .reader .mail-body')", subject), timeout=timeout)


def card_names(p, css=CARDS):
    return p.state(f"Array.from(document.querySelectorAll('{css}')).map(c => c.querySelector('.att-name div').textContent)")


def check_first_view(p):
    t = p.click_row(BIG)
    # The mail comes from the server first (several MB); the view then shows at once.
    wait_read(p, BIG, timeout=120)
    print(f"note: {BIG!r} shown {time.monotonic() - t:.1f} s after the click (fetched from the server)", flush=True)
    assert p.js("return ATT_FIRST") == FIRST
    assert p.text("#main-pane .attachments h2") == f"Bilagor ({COUNT})"
    assert card_names(p) == [name_of(i) for i in range(1, FIRST + 1)]
    assert p.text("#main-pane .attachments .att-more") == f"Visa alla {COUNT} bilagor"
    # Every card has its two buttons; the list keeps the core's numbers.
    assert p.js(f"return Array.from(document.querySelectorAll('{CARDS}')).every(c => c.querySelectorAll('.btn').length === 2)")
    p.screenshot("attachments-first")

    # Another row answers at once.
    t = p.click_row(SMALL)
    wait_read(p, SMALL, timeout=5)
    print(f"note: {SMALL!r} shown {time.monotonic() - t:.2f} s after the click", flush=True)
    assert p.js("return document.querySelector('#main-pane .attachments')") is None


# Scrolls the reading pane as a user does and waits until the page has seen it and drawn.
SCROLL_JS = """
const [to, done] = arguments;
const pane = document.getElementById('main-pane');
const settled = () => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => done(pane.scrollTop), 0)));
const at = pane.scrollTop;
pane.addEventListener('scroll', settled, {once: true});
pane.scrollTop = to;
if (pane.scrollTop === at) { pane.removeEventListener('scroll', settled); settled(); }
"""

# The cards in the view: their names, and how many cards the page holds in all.
IN_VIEW_JS = f"""
const pane = document.getElementById('main-pane').getBoundingClientRect();
const cards = Array.from(document.querySelectorAll('{CARDS}'));
const seen = cards.filter(c => {{ const r = c.getBoundingClientRect(); return r.bottom > pane.top && r.top < pane.bottom; }});
return {{names: seen.map(c => c.querySelector('.att-name div').textContent), held: cards.length}};
"""


def scroll_to(p, top):
    return p.js_async(SCROLL_JS, top)


def in_view(p):
    got = p.js(IN_VIEW_JS)
    # Wherever the view is, the page holds the first cards and a few boxes, not the whole list.
    assert got["held"] <= FIRST + 8 * 50, got["held"]
    return got["names"]


def scroll_to_end(p, names_in_view):
    """Scrolls to the end until the last attachment is in view, and gives the names in view there.
    The end moves while boxes near it are laid out and when a screenshot has changed the window's
    size, so one scroll may stop short of it on a busy machine."""
    names = []

    def at_end():
        nonlocal names
        scroll_to(p, p.js("return document.getElementById('main-pane').scrollHeight"))
        names = names_in_view(p)
        return names[-1:] == [name_of(COUNT)]
    try:
        wait_for("the last attachment in view", at_end, timeout=15)
    except AssertionError as e:
        raise AssertionError(f"{e}; in view: {names[-3:]}") from None
    return names


def check_in_order(names):
    first = int(names[0][4:9])
    assert names == [name_of(i) for i in range(first, first + len(names))], names[:3]
    return first


def check_all_and_save_last(p):
    p.click_row(BIG)
    wait_read(p, BIG, timeout=30)
    # The button by keyboard: the focus goes on to the first card it brought.
    p.js("document.querySelector('#main-pane .att-more').focus()")
    t = time.monotonic()
    p.d.s("POST", "/actions", {"actions": [{"type": "key", "id": "kb", "actions": [
        {"type": "keyDown", "value": "\ue007"}, {"type": "keyUp", "value": "\ue007"}]}]})
    p.d.s("DELETE", "/actions")
    wait_for("the rest laid out", lambda: p.js("return !!document.querySelector('#main-pane .att-step')"), timeout=5)
    print(f"note: the rest laid out {time.monotonic() - t:.2f} s after the button", flush=True)
    assert p.js("return document.querySelector('#main-pane .att-more')") is None
    assert p.js(f"return document.querySelectorAll('{CARDS}')[{FIRST}].contains(document.activeElement) && "
                "document.activeElement.textContent") == "Öppna"
    # The boxes stand for every further attachment, in order.
    ranges = p.state("Array.from(document.querySelectorAll('#main-pane .att-step')).map(b => [+b.dataset.start, +b.dataset.end])")
    assert ranges[0][0] == FIRST and ranges[-1][1] == COUNT
    assert all(a[1] == b[0] for a, b in zip(ranges, ranges[1:]))
    assert in_view(p)

    # Anywhere in the list the cards in view are there, in order.
    height = p.js("return document.getElementById('main-pane').scrollHeight")
    for frac in (0.5, 0.25, 0.9):
        scroll_to(p, int(height * frac))
        names = in_view(p)
        assert names, frac
        check_in_order(names)
    p.screenshot("attachments-middle")

    # The end: the last card, which saves with its own bytes.
    check_in_order(scroll_to_end(p, in_view))
    p.screenshot("attachments-last")
    scroll_to_end(p, in_view)
    p.js(f"const c = Array.from(document.querySelectorAll('{CARDS}')).pop();"
         "Array.from(c.querySelectorAll('.btn')).find(b => b.textContent === 'Spara').id = 'save-last'")
    assert p.visible("#save-last")
    p.click("#save-last")
    wait_for("the saved notice", lambda: f"Sparad i mappen Hämtade filer som ”{name_of(COUNT)}”."
             in (p.text("#toasts") or ""), timeout=60)
    with open(os.path.join(os.environ["HOME"], "Downloads", name_of(COUNT)), "rb") as f:
        assert f.read() == content_of(COUNT)

    # Back at the top, the first cards are where they were.
    scroll_to(p, 0)
    assert in_view(p)

    # Another row answers at once, and nothing keeps watching the cards left behind.
    t = p.click_row(SMALL)
    wait_read(p, SMALL, timeout=5)
    print(f"note: {SMALL!r} shown {time.monotonic() - t:.2f} s after the click, from the whole list", flush=True)
    wait_for("the boxes left alone", lambda: p.js("return attBoxWatch === null"), timeout=5)


def chip_names(p):
    return p.state(f"Array.from(document.querySelectorAll('{CHIPS}')).map(c => c.querySelector('.chip-name').textContent)")


def click_button(p, root, text):
    p.js("const [root, text] = arguments; document.querySelectorAll('[data-t]').forEach(e => e.removeAttribute('data-t'));"
         "const b = Array.from(document.querySelectorAll(root + ' button')).find(b => b.textContent.trim() === text);"
         "if (b) b.setAttribute('data-t', '1');", root, text)
    assert p.js("return !!document.querySelector('[data-t]')"), f"no button {text!r} in {root}"
    p.click("[data-t='1']")


# The chips in the view: their names, and how many chips the page holds in all.
CHIPS_IN_VIEW_JS = f"""
const pane = document.getElementById('main-pane').getBoundingClientRect();
const chips = Array.from(document.querySelectorAll('{CHIPS}'));
const seen = chips.filter(c => {{ const r = c.getBoundingClientRect(); return r.bottom > pane.top && r.top < pane.bottom; }});
return {{names: seen.map(c => c.querySelector('.chip-name').textContent), held: chips.length}};
"""


def chips_in_view(p):
    got = p.js(CHIPS_IN_VIEW_JS)
    # Wherever the view is, the page holds the first chips and the boxes near the view, not all.
    assert got["held"] <= FIRST + 16 * 50, got["held"]
    return got["names"]


def received_forward(mb):
    """The forward as the recipient's INBOX holds it, or None while it has not come."""
    mb.imap.select("INBOX")
    typ, data = mb.imap.uid("SEARCH", None, "HEADER", "Subject", f'"{FORWARD}"')
    uids = data[0].split() if typ == "OK" and data and data[0] else []
    if not uids:
        return None
    typ, data = mb.imap.uid("FETCH", uids[-1], "(BODY.PEEK[])")
    return message_from_bytes(data[0][1], policy=policy.default)


def check_forward(p, mb):
    p.click_row(BIG)
    wait_read(p, BIG, timeout=30)
    t = time.monotonic()
    click_button(p, "#main-pane .toolbar", "Vidarebefordra")
    # The view shows at once with the first chips, however many attachments travel along.
    wait_for("the compose view", lambda: p.js(
        f"return S.mode === 'compose' && document.querySelectorAll('{CHIPS}').length > 0"), timeout=5)
    print(f"note: the forward's compose view shown {time.monotonic() - t:.2f} s after the click", flush=True)
    assert p.js("return S.compose.forward_atts.length") == COUNT
    assert chip_names(p) == [name_of(i) for i in range(1, FIRST + 1)]
    assert p.text("#main-pane .compose .chips .att-more") == f"Visa alla {COUNT} bilagor"
    # Each chip as ever: the full name as its title, the size, and its own "×".
    got = p.js(f"const c = document.querySelector('{CHIPS}'); return [c.querySelector('.chip-name').title,"
               "c.querySelector('.chip-size').textContent, c.querySelector('button').title]")
    assert got == [p.js("return isolateText(arguments[0])", name_of(1)),
                   p.js("return fmtSize(arguments[0])", len(content_of(1))), "Ta bort bilagan"], got
    p.screenshot("attachments-forward")
    p.js("document.querySelector('#main-pane .compose .chips .att-more').scrollIntoView({block: 'center'})")
    p.screenshot("attachments-forward-more")

    # Another action answers at once: the Cc field comes, and the To field takes a recipient.
    t = time.monotonic()
    click_button(p, "#main-pane .compose", "Lägg till kopia")
    wait_for("the Cc field", lambda: p.js("return composeFields.length === 2"), timeout=5)
    print(f"note: the Cc field shown {time.monotonic() - t:.2f} s after the click", flush=True)
    # The view puts the focus in the new field at its next frame; typing goes to To after that.
    wait_for("the focus in Cc", lambda: p.js("return document.activeElement === composeFields[1].input"), timeout=30)
    p.js("composeFields[0].input.id = 'to-input'")
    t = time.monotonic()
    p.type("#to-input", USER + ",")
    wait_for("the recipient", lambda: p.state("S.compose.toList.map(r => r.addr)") == [USER], timeout=30)
    print(f"note: the recipient taken {time.monotonic() - t:.2f} s after typing began", flush=True)

    # Shown in full, the chips near the view are there, in order, down to the last.
    p.js("document.querySelector('#main-pane .compose .chips .att-more').focus()")
    click_button(p, "#main-pane .compose .chips", f"Visa alla {COUNT} bilagor")
    wait_for("the rest laid out", lambda: p.js("return !!document.querySelector('#main-pane .chip-step')"), timeout=5)
    ranges = p.state("Array.from(document.querySelectorAll('#main-pane .chip-step')).map(b => [+b.dataset.start, +b.dataset.end])")
    assert ranges[0][0] == FIRST and ranges[-1][1] == COUNT
    assert all(a[1] == b[0] for a, b in zip(ranges, ranges[1:]))
    height = p.js("return document.getElementById('main-pane').scrollHeight")
    scroll_to(p, height // 2)
    check_in_order(chips_in_view(p))
    check_in_order(scroll_to_end(p, chips_in_view))
    p.screenshot("attachments-forward-last")
    scroll_to_end(p, chips_in_view)

    # The last chip goes by itself: the others are the same elements as before.
    p.js(f"document.querySelectorAll('{CHIPS}').forEach(c => {{ c.dataset.kept = '1'; }});"
         f"const c = Array.from(document.querySelectorAll('{CHIPS}')).pop(); c.removeAttribute('data-kept');"
         "c.querySelector('button').id = 'remove-last'")
    p.click("#remove-last")
    assert p.js("return S.compose.forward_atts.length") == COUNT - 1
    assert p.js("return S.compose.forward_atts.some(f => f.name === arguments[0])", name_of(COUNT)) is False
    assert p.js(f"return document.querySelectorAll('{CHIPS}:not([data-kept])').length") == 0
    assert chips_in_view(p)[-1] == name_of(COUNT - 1)
    assert p.js("return S.compose.dirty") is True

    # Sent, the recipient gets every attachment but the one taken away, in order.
    t = time.monotonic()
    p.js("document.querySelectorAll('#toasts .toast-close').forEach(b => b.click())")
    click_button(p, "#main-pane .compose-actions", "Skicka")
    wait_for("the sent notice", lambda: "Vrelet har skickats." in (p.text("#toasts") or ""), timeout=240)
    print(f"note: the forward sent {time.monotonic() - t:.1f} s after the click", flush=True)
    got = wait_for("the forward at the recipient", lambda: received_forward(mb), timeout=60)
    names = [part.get_filename() for part in got.iter_attachments()]
    assert len(names) == COUNT - 1, len(names)
    assert names == [name_of(i) for i in range(1, COUNT)], (names[:2], names[-2:])
    last = [part for part in got.iter_attachments()][-1]
    assert last.get_content() == content_of(COUNT - 1) or bytes(last.get_payload(decode=True)) == content_of(COUNT - 1)


def main():
    opts = page_test_options(needs=("VREL_TEST_PAGE_USERS",))
    if opts is None:
        return 1
    host, port, mb = user_mailbox(USER, PASSWORD)
    size = seed(mb)
    print(f"note: the mail with {COUNT} attachments is {size / 1e6:.1f} MB", flush=True)
    saved = os.path.join(os.environ["HOME"], "Downloads", name_of(COUNT))
    if os.path.exists(saved):
        os.remove(saved)
    p = Page(opts, prefix="vrel-page-attachments-")
    ok = False
    try:
        p.write_accounts([custom_account(USER, "Bilagor", host, port, os.environ["VREL_TEST_SMTP_HOST"],
                                        int(os.environ["VREL_TEST_SMTP_TLS_PORT"]))])
        Page.store_password(USER, PASSWORD)
        p.start()
        p.wait_idle()
        run_steps([
            ("first view", lambda: check_first_view(p)),
            ("all, and the last saved", lambda: check_all_and_save_last(p)),
            ("forwarded, the last chip removed, sent", lambda: check_forward(p, mb)),
        ])
        ok = True
    finally:
        p.finish(ok)
        mb.close()
    return 0


if __name__ == "__main__":
    sys.exit(run_page_test(main, renders_mail=True))
