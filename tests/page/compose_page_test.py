#!/usr/bin/python3
"""Writing and sending in the real program against the test Dovecot and SMTP server: the local
copy restored after a restart, leaving with a draft, discarding with undo, sending with the
5-second undo, field errors, and the outbox panel. Screenshots go to --out.

Mailboxes: page3 writes (its outgoing server is reached through a relay this test can cut),
page4 receives; page4 is also a second account with a password the servers refuse.
"""
import json
import os
import sqlite3
import sys
import time
from email import message_from_bytes, policy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_test import wait_for  # noqa: E402
from page_support import Clipboard, page_test_options, press_keys, run_page_test, window_id  # noqa: E402
from page_mail_test import Mailbox, Page, Relay, run_steps  # noqa: E402

SIGNATURE = "Hälsningar\nSidan Tre"

# Every notice that shows from now on, and each change of it: [text, spinner?, undo?], each
# state once, in order.
TOAST_RECORDER = r"""
window.__toastLog = [];
const before = new Set(document.querySelectorAll('#toasts .toast'));
const note = () => {
  for (const t of document.querySelectorAll('#toasts .toast')) {
    if (before.has(t)) continue;
    const entry = [t.querySelector('.toast-text').textContent, !!t.querySelector('.spinner'), !!t.querySelector('.undo')];
    if (!window.__toastLog.some(e => JSON.stringify(e) === JSON.stringify(entry))) window.__toastLog.push(entry);
  }
};
new MutationObserver(note).observe(document.getElementById('toasts'), {subtree: true, childList: true, characterData: true});
"""


class Compose:
    """The page's compose view, driven like a user: real clicks and typing where they matter."""

    def __init__(self, p):
        self.p = p

    def button(self, text, root="body"):
        """Clicks the visible button whose text is exactly `text`, through WebDriver. Notices sit
        over the bottom of the window, so they are closed first, as a user would."""
        self.p.js("document.querySelectorAll('#toasts .toast-close').forEach(b => b.click())")
        marked = self.p.js(
            "const [root, text] = arguments; document.querySelectorAll('[data-t]').forEach(e => e.removeAttribute('data-t'));"
            "const b = Array.from(document.querySelectorAll(root + ' button')).find(b => b.textContent.trim() === text"
            " && b.getClientRects().length > 0); if (!b) return false; b.setAttribute('data-t', '1'); return true;", root, text)
        assert marked, f"no button {text!r} in {root}"
        self.p.click("[data-t='1']")

    def has_button(self, text, root="body"):
        return self.p.js("const [root, text] = arguments; return Array.from(document.querySelectorAll(root + ' button'))"
                         ".some(b => b.textContent.trim() === text && b.getClientRects().length > 0)", root, text)

    def new(self):
        self.p.click("#btn-compose")
        wait_for("the compose view", lambda: self.p.js("return S.mode === 'compose' && !!document.querySelector('.compose')"))
        wait_for("the focus in To", lambda: self.p.js(
            "return document.activeElement === document.querySelector('.compose .recip-box input')"))

    def fill(self, to, subject, text):
        if to:
            self.p.type(".compose .recip-box input", to)
        self.p.type(".compose input[placeholder='Vad handlar vrelet om?']", subject)
        wait_for("the typed subject", lambda: self.p.js("return S.compose.subject") == subject)
        self.p.click(".compose .editor")
        self.p.js("const ed = document.querySelector('.compose .editor'); ed.focus(); const s = getSelection();"
                  "s.selectAllChildren(ed); s.collapseToStart(); document.execCommand('insertText', false, arguments[0]);", text)

    def toasts(self):
        return self.p.js("return Array.from(document.querySelectorAll('#toasts .toast-text')).map(e => e.textContent)")

    def wait_toast(self, text, timeout=30):
        try:
            return wait_for(f"the notice {text!r}", lambda: text in self.toasts(), timeout=timeout)
        except AssertionError as e:
            raise AssertionError(f"{e}; notices {self.toasts()}, outbox {self.p.js('return JSON.stringify(S.outbox)')}") from None

    def field_error(self, css):
        return self.p.js("const f = document.querySelector(arguments[0]); const e = f && f.querySelector('.field-error');"
                         "return e ? [e.textContent, f.classList.contains('invalid')] : null", css)


def subjects(mb, box):
    mb.imap.select(box)
    typ, data = mb.imap.search("UTF-8", "ALL")
    out = []
    for num in data[0].split():
        typ, msg = mb.imap.fetch(num, "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
        raw = msg[0][1].decode("utf-8", "replace")
        from email.header import decode_header, make_header
        out.append(str(make_header(decode_header(raw.split(":", 1)[1].strip()))) if ":" in raw else "")
    return out


def check_local_copy(p, ui, sender):
    """A message being written is kept in local storage and opens again after a restart; leaving
    it saves it as a draft on the server."""
    p.start()
    p.wait_idle()
    ui.new()
    assert p.js("return S.compose.body") == "\n\n" + SIGNATURE + "\n"
    assert p.text(".compose .from-line") == "Från: Sidan Tre <page3@example.test>"
    ui.fill("page4@example.test,", "Kvar efter omstart", "Det här får inte försvinna.")
    wait_for("the local copy", lambda: "Kvar efter omstart" in (p.js("return localStorage.getItem('vrel.compose')") or ""))
    p.screenshot("compose-new")
    p.end()

    p.start()
    wait_for("the restored message", lambda: p.js("return S.mode") == "compose")
    ui.wait_toast("Här är vrelet du höll på att skriva förra gången.")
    assert p.state("S.compose.toList.map(r => r.addr)") == ["page4@example.test"]
    assert p.js("return S.compose.subject") == "Kvar efter omstart"
    assert p.js("return S.compose.body").startswith("Det här får inte försvinna.\n\n" + SIGNATURE)
    assert p.js("return document.querySelector('.compose .editor').innerText").startswith("Det här får inte försvinna.")
    # The signature is not added again to a restored message.
    assert p.js("return S.compose.body").count("Sidan Tre") == 1

    # "Avbryt" saves it among the drafts on the server and drops the local copy.
    ui.button("Avbryt", ".compose-actions")
    ui.wait_toast("Vrelet sparades bland Utkast. Du hittar det där när du vill skriva vidare.")
    assert p.js("return localStorage.getItem('vrel.compose')") is None
    assert p.js("return S.mode") != "compose"
    wait_for("the draft on the server", lambda: "Kvar efter omstart" in subjects(sender, "Drafts"))

    # A reply opened and left without typing saves nothing.
    p.js("S.view = {account: 'page3@example.test', folder: 'inbox', uid: 1, subject: 'Fråga', from_name: 'Bo',"
         " from_addr: 'page4@example.test', reply_to: [], to: [], cc: [], date: 1741003620, text: 'Hej?', attachments: []};"
         "startReply(false)")
    wait_for("the reply", lambda: p.js("return S.compose && S.compose.title") == "Svara")
    assert p.js("return S.compose.subject") == "Sv: Fråga"
    wait_for("the focus in the text", lambda: p.js("return document.activeElement === document.querySelector('.compose .editor')"))
    p.click("#folders .folder[data-folder='sent']")
    wait_for("the view to close", lambda: p.js("return S.compose") is None)
    time.sleep(1)
    assert p.js("return localStorage.getItem('vrel.compose')") is None
    assert "Sparar vrelet bland Utkast…" not in ui.toasts()
    p.js("S.view = null")


def check_discard(p, ui, sender):
    """"Släng" and "Släng utkastet", each taken back with "Ångra"."""
    # A new message: thrown away, and back with everything in it.
    ui.new()
    ui.fill("page4@example.test,", "Slängs och kommer tillbaka", "Text som ska finnas kvar.")
    ui.button("Släng", ".compose-actions")
    ui.wait_toast("Vrelet slängdes.")
    assert p.js("return S.compose") is None
    assert p.js("return localStorage.getItem('vrel.compose')") is None
    assert p.js("return !!document.querySelector('#toasts .toast .progress')")
    p.click("#toasts .toast .undo")
    wait_for("the message back", lambda: p.js("return S.compose && S.compose.subject") == "Slängs och kommer tillbaka")
    assert p.js("return S.compose.dirty") is True
    assert p.state("S.compose.toList.map(r => r.addr)") == ["page4@example.test"]
    assert p.js("return S.compose.body").startswith("Text som ska finnas kvar.")
    ui.button("Släng", ".compose-actions")
    ui.wait_toast("Vrelet slängdes.")

    # A draft from the drafts folder: "Släng utkastet" moves it to the trash; "Ångra" brings it back.
    p.click("#folders .folder[data-folder='drafts']")
    p.wait_idle()
    wait_for("the draft in the list", lambda: "Kvar efter omstart" in [r["subj"] for r in p.rows()], timeout=60)
    p.js("Array.from(document.querySelectorAll('#list .msg-row')).find(r => r.textContent.includes('Kvar efter omstart'))"
         ".setAttribute('data-t', 'draft')")
    p.click("#list .msg-row[data-t='draft']")
    wait_for("the draft open", lambda: p.js("return S.compose && S.compose.title") == "Utkast")
    assert p.js("return S.compose.draft_uid") is not None
    assert p.js("return S.compose.subject") == "Kvar efter omstart"
    assert ui.has_button("Släng utkastet", ".compose-actions")
    p.screenshot("compose-draft")
    ui.button("Släng utkastet", ".compose-actions")
    ui.wait_toast("Utkastet flyttades till papperskorgen.")
    assert "Kvar efter omstart" not in [r["subj"] for r in p.rows()]
    p.click("#toasts .toast .undo")
    wait_for("the draft back in the view", lambda: p.js("return S.compose && S.compose.title") == "Utkast")
    wait_for("the draft back in the list", lambda: "Kvar efter omstart" in [r["subj"] for r in p.rows()])
    # Leaving it unchanged... it was marked changed by the undo, so it is saved again (replacing itself).
    ui.button("Avbryt", ".compose-actions")
    ui.wait_toast("Vrelet sparades bland Utkast. Du hittar det där när du vill skriva vidare.")
    wait_for("one draft on the server", lambda: subjects(sender, "Drafts").count("Kvar efter omstart") == 1, timeout=30)
    assert "Kvar efter omstart" not in subjects(sender, "Trash")


def check_field_errors(p, ui, tmp):
    ui.new()
    ui.fill("", "Ingen mottagare", "Hej")
    ui.button("Skicka", ".compose-actions")
    assert ui.field_error(".compose .field:has(.recip-box)") == ["Skriv vem vrelet ska skickas till.", True]
    assert p.js("return document.activeElement === document.querySelector('.compose .recip-box input')")
    p.screenshot("compose-error")
    p.type(".compose .recip-box input", "inte-en-adress,")
    assert ui.field_error(".compose .field:has(.recip-box)") is None  # cleared by the next input
    ui.button("Skicka", ".compose-actions")
    assert ui.field_error(".compose .field:has(.recip-box)") == [
        "Adressen ”inte-en-adress” ser inte ut som en riktig e-postadress. Klicka på den röda rutan för att rätta den.", True]
    p.screenshot("compose-invalid-pill")
    p.click(".compose .pill.invalid .pill-x")
    # The complaint goes with the pill, before anything is typed.
    assert p.js("return document.querySelectorAll('.compose .pill').length") == 0
    assert ui.field_error(".compose .field:has(.recip-box)") is None
    assert not p.js("return document.querySelector('.compose .field:has(.recip-box)').classList.contains('invalid')")
    p.screenshot("compose-invalid-pill-removed")
    p.type(".compose .recip-box input", "page4@example.test,")

    # The core refuses attachments over 24 MB together: the text says "tillsammans", and it is
    # shown under the attachments, not at the To field.
    big = os.path.join(tmp, "stor fil.bin")
    with open(big, "wb") as f:
        f.truncate(25 * 1024 * 1024)
    p.js_async("const done = arguments[1]; call('files_info', {paths: [arguments[0]]}).then(fs => {"
               "S.compose.attachments = fs; markDirty(); renderMain(); done(true); }, e => done(e));", big)
    assert p.text(".compose .chip .chip-name") == "stor fil.bin"
    assert p.text(".compose .chip .chip-size") == "25,0 MB"
    ui.button("Skicka", ".compose-actions")
    wait_for("the attachment error", lambda: ui.field_error(".compose .attach-field") is not None, timeout=30)
    text, invalid = ui.field_error(".compose .attach-field")
    assert "tillsammans" in text and invalid, text
    assert ui.field_error(".compose .field:has(.recip-box)") is None
    assert p.js("return S.mode") == "compose"
    p.screenshot("compose-attachment-error")
    p.click(".compose .chip button")
    assert p.js("return S.compose.attachments.length") == 0
    assert ui.field_error(".compose .attach-field") is None
    ui.button("Släng", ".compose-actions")
    ui.wait_toast("Vrelet slängdes.")


def check_larger_text_at_large_sizes(p, ui):
    """At the two largest text sizes the web view reports plain text as font size 5, the size
    "Större text" makes; the button still shows and toggles the text it made larger."""
    big = "Större"
    pressed = lambda: p.js("return document.querySelector(\".fmt-btn[title^='Större']\").getAttribute('aria-pressed')")
    html = lambda: p.js("return S.compose.body_html").split("<br>")[0]  # the line above the signature
    select = ("const [find, from, to] = arguments; const ed = document.querySelector('.compose .editor');"
              "const w = document.createTreeWalker(ed, NodeFilter.SHOW_TEXT); let t; while ((t = w.nextNode()) && "
              "t.nodeValue.indexOf(find) < 0); const at = t.nodeValue.indexOf(find); const r = document.createRange();"
              "r.setStart(t, at); r.setEnd(t, at + find.length); const s = getSelection(); s.removeAllRanges(); s.addRange(r);")
    for step in range(3):
        p.click("#font-up")
    for index, root in (("4", "24.84px"), ("5", "27px")):
        assert p.js("return [localStorage.getItem('vrel.font'), document.documentElement.style.fontSize]") == [index, root]
        ui.new()
        p.js("const ed = document.querySelector('.compose .editor'); ed.focus(); const s = getSelection();"
             "s.selectAllChildren(ed); s.collapseToStart(); document.execCommand('insertText', false, 'vanlig ');")
        # The web view's own answer for plain text here is the larger size.
        assert p.js("return document.queryCommandValue('fontSize')") == "5"
        assert pressed() == "false", f"plain text at {root} shows Större text pressed"
        # At the caret: on, typed larger; off again, typed plain.
        p.click(f".fmt-btn[title^='{big}']")
        assert pressed() == "true"
        p.js("document.execCommand('insertText', false, 'stor')")
        assert html() == 'vanlig <span style="font-size:1.4em">stor</span>', html()
        assert pressed() == "true"
        p.click(f".fmt-btn[title^='{big}']")
        assert pressed() == "false"
        p.js("document.execCommand('insertText', false, ' liten')")
        assert html() == 'vanlig <span style="font-size:1.4em">stor</span> liten', html()
        # A selected plain word becomes larger, and is drawn larger; a selected larger word plain.
        p.js(select, "vanlig")
        assert pressed() == "false"
        p.click(f".fmt-btn[title^='{big}']")
        assert html() == '<span style="font-size:1.4em">vanlig</span> <span style="font-size:1.4em">stor</span> liten', html()
        assert pressed() == "true"
        size = p.js("return getComputedStyle(Array.from(document.querySelectorAll('.compose .editor font'))"
                    ".find(f => f.textContent === 'vanlig')).fontSize")
        assert abs(float(size[:-2]) - 1.4 * float(root[:-2])) < 0.5, (size, root)
        p.js(select, "stor")
        assert pressed() == "true"
        p.click(f".fmt-btn[title^='{big}']")
        assert html() == '<span style="font-size:1.4em">vanlig</span> stor liten', html()
        assert pressed() == "false"
        p.screenshot(f"compose-larger-text-{index}")
        ui.button("Släng", ".compose-actions")
        ui.wait_toast("Vrelet slängdes.")
        p.click("#font-up")
    for step in range(4):
        p.click("#font-down")
    assert p.js("return localStorage.getItem('vrel.font')") == "1"


def check_send(p, ui, relay, receiver, sender):
    """Sending: "Ångra" inside the five seconds returns the message; sent again it arrives."""
    ui.new()
    ui.fill("page4@example.test,", "Skickas till slut", "Andra försöket går iväg.")
    ui.button("Skicka", ".compose-actions")
    ui.wait_toast("Vrelet skickas om några sekunder…")
    assert p.js("return S.compose") is None
    # Inside its undo window the queued row is not in the outbox panel.
    wait_for("the queued row", lambda: p.js("return S.outbox.some(o => o.status === 'queued')"), timeout=5)
    p.js("renderOutbox()")
    assert p.js("return document.querySelectorAll('#outbox .outbox-item').length") == 0
    p.click("#toasts .toast .undo")
    wait_for("the message back", lambda: p.js("return S.compose && S.compose.subject") == "Skickas till slut")
    ui.wait_toast("Vrelet skickades inte. Du kan fortsätta skriva.")
    assert p.js("return S.compose.dirty") is True
    assert p.js("return S.compose.body").startswith("Andra försöket går iväg.")
    wait_for("the outbox empty", lambda: p.js("return S.outbox.length") == 0)

    # A slow outgoing server: once the five seconds are over, the same notice says the message
    # is on its way, with a spinner and without the undo, until the message has gone.
    relay.hold = 4.0
    p.js(TOAST_RECORDER)
    ui.button("Skicka", ".compose-actions")
    ui.wait_toast("Vrelet skickas om några sekunder…")
    p.screenshot("compose-sending")
    # "Ändra" of a panel drawn a moment before, on the row the core is sending now: the message
    # is not taken back, the notice says why, and it goes out once.
    sending = wait_for("the row being sent", lambda: p.js_async(
        "const done = arguments[0]; call('outbox_list').then(rows => "
        "done((rows.find(o => o.status === 'sending') || {}).id || null), () => done(null));"), timeout=30)
    p.js("editQueued(arguments[0])", sending)
    ui.wait_toast("Vrelet håller redan på att skickas.")
    assert p.js("return S.compose") is None
    ui.wait_toast("Vrelet har skickats.", timeout=60)
    relay.hold = 0.0
    assert p.js("return S.sendToasts.size") == 0
    seen = p.js("return window.__toastLog")
    guard = ["Vrelet håller redan på att skickas.", False, False]
    assert guard in seen, seen
    seen.remove(guard)
    assert seen == [["Vrelet skickas om några sekunder…", False, True], ["Skickar vrelet…", True, False],
                    ["Vrelet har skickats.", False, False]], seen
    wait_for("the message at the receiver", lambda: "Skickas till slut" in subjects(receiver, "INBOX"), timeout=30)
    wait_for("the message in Sent", lambda: "Skickas till slut" in subjects(sender, "Sent"), timeout=30)
    assert subjects(receiver, "INBOX").count("Skickas till slut") == 1

    # Only a copy recipient is enough; "Lägg till kopia" shows the field and focuses it.
    ui.new()
    ui.button("Lägg till kopia", ".compose")
    wait_for("the focus in Cc", lambda: p.js(
        "return document.activeElement === document.querySelectorAll('.compose .recip-box input')[1]"))
    assert not ui.has_button("Lägg till kopia", ".compose")
    p.js("document.querySelectorAll('.compose .recip-box input')[1].id = 'cc-input'")
    p.type("#cc-input", "page4@example.test,")
    assert p.state("S.compose.ccList.map(r => r.addr)") == ["page4@example.test"]
    p.type(".compose input[placeholder='Vad handlar vrelet om?']", "Bara kopia")
    wait_for("the typed subject", lambda: p.js("return S.compose.subject") == "Bara kopia")
    ui.button("Skicka", ".compose-actions")
    ui.wait_toast("Vrelet har skickats.", timeout=60)
    wait_for("the copy at the receiver", lambda: "Bara kopia" in subjects(receiver, "INBOX"), timeout=30)


def check_outbox(p, ui, relay, receiver):
    """The panel shows what waits: a refused message, one parked for a new password, one waiting
    for the network; "Ändra" takes a message back into the view."""
    # The SMTP server refuses an unknown recipient of its own domain: status "error".
    ui.new()
    ui.fill("ingen-sadan@example.test,", "Studsar", "Den här går inte fram.")
    ui.button("Skicka", ".compose-actions")
    wait_for("the failure notice", lambda: any(t.startswith("Vrelet kunde inte skickas.") for t in ui.toasts()), timeout=60)
    wait_for("the refused row", lambda: p.js("return document.querySelectorAll('#outbox .outbox-item.error').length") == 1)
    assert p.text("#outbox .outbox-item.error b") == "Kunde inte skickas: "
    assert "”Studsar”" in p.text("#outbox .outbox-item.error")
    assert ui.has_button("Försök igen", "#outbox") and ui.has_button("Ändra", "#outbox")
    p.screenshot("outbox-error")
    ui.button("Försök igen", "#outbox")
    wait_for("the second failure", lambda: sum(t.startswith("Vrelet kunde inte skickas.") for t in ui.toasts()) >= 1, timeout=60)
    wait_for("the row again", lambda: p.js("return document.querySelectorAll('#outbox .outbox-item.error').length") == 1,
             timeout=60)
    ui.button("Ändra", "#outbox")
    wait_for("the message back", lambda: p.js("return S.compose && S.compose.subject") == "Studsar")
    assert p.js("return S.compose.title") == "Nytt vrel"
    assert p.js("return S.compose.dirty") is True
    assert p.state("S.compose.toList.map(r => r.addr)") == ["ingen-sadan@example.test"]
    wait_for("the focus in the text", lambda: p.js("return document.activeElement === document.querySelector('.compose .editor')"))
    wait_for("the panel empty", lambda: p.js("return document.querySelectorAll('#outbox .outbox-item').length") == 0)
    ui.button("Släng", ".compose-actions")

    # The outgoing server is gone: "Väntar på internet", and it goes out once it is back.
    relay.stop()
    ui.new()
    ui.fill("page4@example.test,", "Väntar på nätet", "Skickas när nätet är tillbaka.")
    ui.button("Skicka", ".compose-actions")
    ui.wait_toast("Ingen internetanslutning just nu. Vrelet skickas automatiskt när internet fungerar igen.", timeout=60)
    wait_for("the waiting row", lambda: "Väntar på internet: " in (p.text("#outbox") or ""))
    assert "”Väntar på nätet”" in p.text("#outbox")
    assert "Skickas automatiskt när anslutningen fungerar." in p.text("#outbox")
    assert not ui.has_button("Ändra", "#outbox")
    p.screenshot("outbox-waiting")
    relay.start()
    ui.wait_toast("Vrelet har skickats.", timeout=90)
    wait_for("the message at the receiver", lambda: "Väntar på nätet" in subjects(receiver, "INBOX"), timeout=30)
    wait_for("the panel empty", lambda: p.js("return document.querySelectorAll('#outbox .outbox-item').length") == 0)

    # The second account's password is refused: the message is parked until the password is changed.
    p.click("#accounts .account:nth-child(2)")
    p.wait_idle()
    ui.new()
    ui.fill("page3@example.test,", "Väntar på lösenord", "Fast.")
    p.js(TOAST_RECORDER)
    ui.button("Skicka", ".compose-actions")
    wait_for("the parked row", lambda: "Väntar på nytt lösenord: " in (p.text("#outbox") or ""), timeout=60)
    assert "Skickas automatiskt när lösenordet har bytts." in p.text("#outbox")
    # Parked, the message is no longer being sent: its notice closes and leaves the window free
    # (the password form's "Spara" sits where it stood).
    wait_for("the send notice to close", lambda: p.js("return S.sendToasts.size") == 0, timeout=15)
    assert not any(t.startswith("Skickar vrelet") or t.startswith("Vrelet skickas om") for t in ui.toasts()), ui.toasts()
    assert p.js("return document.querySelectorAll('#toasts .toast .spinner').length") == 0
    # The core parked it without a "send-failed" (the login was known to fail): only the
    # outbox said so.
    seen = p.js("return window.__toastLog")
    assert ["Vrelet skickas om några sekunder…", False, True] in seen, seen
    assert not any(t.startswith("Vrelet kunde inte skickas") for t, spinner, undo in seen), seen
    assert ui.has_button("Ändra", "#outbox") and not ui.has_button("Försök igen", "#outbox")
    p.screenshot("outbox-password")
    ui.button("Ändra", "#outbox")
    wait_for("the message back", lambda: p.js("return S.compose && S.compose.subject") == "Väntar på lösenord")
    ui.button("Släng", ".compose-actions")
    wait_for("the panel empty", lambda: p.js("return document.querySelectorAll('#outbox .outbox-item').length") == 0)


def check_unreadable_row(p, ui):
    """A refused message whose stored compose record no longer reads: "Ändra" says so in the
    core's own words (not "being sent"), and the row can then be thrown away."""
    p.click("#accounts .account:nth-child(1)")
    p.wait_idle()
    ui.new()
    ui.fill("ingen-sadan@example.test,", "Oläsbar", "Den här kan inte tas tillbaka.")
    ui.button("Skicka", ".compose-actions")
    wait_for("the refused row", lambda: "Kunde inte skickas: " in (p.text("#outbox") or ""), timeout=60)
    db = sqlite3.connect(p.db_path, timeout=10)
    db.execute("UPDATE outbox SET compose_json='{trasig' WHERE subject='Oläsbar'")
    db.commit()
    ui.button("Ändra", "#outbox")
    kept = ("Vrelet kunde inte tas tillbaka eftersom det sparade utkastet inte gick att läsa. Det skickas inte; "
            "du hittar det kvar i utkorgen.")
    ui.wait_toast(kept)
    assert not any(t.startswith("Vrelet håller redan på att skickas") for t in ui.toasts()), ui.toasts()
    wait_for("the remove button", lambda: ui.has_button("Ta bort", "#outbox"))
    assert ui.has_button("Försök igen", "#outbox") and not ui.has_button("Ändra", "#outbox")
    assert "”Oläsbar”" in p.text("#outbox .outbox-item.error")
    p.screenshot("outbox-unreadable")
    ui.button("Ta bort", "#outbox")
    ui.wait_toast("Vrelet togs bort ur utkorgen.")
    wait_for("the panel empty", lambda: p.js("return document.querySelectorAll('#outbox .outbox-item').length") == 0)
    assert db.execute("SELECT count(*) FROM outbox").fetchone()[0] == 0
    db.close()
    p.screenshot("outbox-unreadable-removed")


def check_long_paste(p, ui, receiver):
    """Thousands of lines copied in another program (plain text and HTML beside it) and pasted
    with Ctrl+V: the editor holds the plain text whole, line for line, without the copied
    markup, and the local copy and the sent message carry all of it."""
    lines = [("" if i % 10 == 9 else f"Rad {i}: sjön låg  stilla <i>inte kursiv</i> & båten\tdrog mot udden.")
             for i in range(3000)]
    text = "\r\n".join(lines) + "\r\n"
    clip = Clipboard(p.tmp, text, html="<b>Fet</b> <a href='https://exempel.se/'>länk</a><img src='x.png'>")
    try:
        ui.new()
        p.type(".compose .recip-box input", "page4@example.test,")
        p.type(".compose input[placeholder='Vad handlar vrelet om?']", "Lång inklistring")
        wait_for("the typed subject", lambda: p.js("return S.compose.subject") == "Lång inklistring")
        p.click(".compose .editor")
        p.js("const ed = document.querySelector('.compose .editor'); ed.focus(); const s = getSelection();"
             "s.selectAllChildren(ed); s.collapseToStart();")
        wid = window_id("Vrel", prefix=True)
        assert wid, "no window of Vrel"
        press_keys(wid, [0xFFE3, ord("v")])  # Control_L, v: the web view's own paste
        wait_for("the pasted text", lambda: p.js("return document.querySelector('.compose .editor').innerText.length")
                 > len(text) - len(lines), timeout=120)
    finally:
        clip.stop()
    plain = "\n".join(lines)
    editor = p.js("const ed = document.querySelector('.compose .editor');"
                  "return [ed.innerText, ed.querySelectorAll('a, b, img, i, span, font').length]")
    assert editor[0].startswith(plain + "\n\n\n"), editor[0][:200]
    assert editor[1] == 0, "markup came along with the paste"
    body = p.js("return S.compose.body")
    assert body.startswith(plain + "\n\n\n" + SIGNATURE.split("\n")[0]), body[:200]
    html = p.js("return S.compose.body_html")
    assert "&lt;i&gt;inte kursiv&lt;/i&gt; &amp; båten\tdrog" in html and "<b>" not in html and "<a" not in html, html[:300]
    assert html.count("<div>") >= len(lines) - 2, html.count("<div>")
    wait_for("the local copy of the whole text", lambda: plain in json.loads(
        p.js("return localStorage.getItem('vrel.compose')") or "{}").get("body", ""))
    p.screenshot("compose-long-paste")

    ui.button("Skicka", ".compose-actions")
    ui.wait_toast("Vrelet har skickats.", timeout=90)
    raw = wait_for("the message at the receiver", lambda: fetch_by_subject(receiver, "inklistring"), timeout=60)
    msg = message_from_bytes(raw, policy=policy.default)
    sent_text = msg.get_body(("plain",)).get_content().replace("\r\n", "\n")
    assert sent_text.startswith(plain + "\n"), sent_text[:200]
    sent_html = msg.get_body(("html",)).get_content()
    at = sent_html.find("Rad 2998: ")
    assert at >= 0 and "&lt;i&gt;inte kursiv&lt;/i&gt;" in sent_html[at:at + 200], sent_html[at - 100:at + 300]
    assert "<a " not in sent_html and "<img" not in sent_html and "exempel.se" not in sent_html


def fetch_by_subject(mb, subject):
    mb.imap.select("INBOX")
    typ, data = mb.imap.uid("SEARCH", "SUBJECT", subject)
    uids = data[0].split()
    if not uids:
        return None
    typ, msg = mb.imap.uid("FETCH", uids[-1], "(BODY.PEEK[])")
    return msg[0][1]


def main():
    opts = page_test_options(needs=("VREL_TEST_PAGE_USERS",))
    if opts is None:
        return 1
    users = os.environ["VREL_TEST_PAGE_USERS"].split()
    sender_user, receiver_user = "page3@example.test", "page4@example.test"
    assert sender_user in users and receiver_user in users, users
    host, port = os.environ["VREL_TEST_IMAP_HOST"], int(os.environ["VREL_TEST_IMAP_TLS_PORT"])
    smtp_host, smtp_port = os.environ["VREL_TEST_SMTP_HOST"], int(os.environ["VREL_TEST_SMTP_TLS_PORT"])
    # The relay listens on a port of its own, where the program speaks STARTTLS.
    starttls_port = int(os.environ["VREL_TEST_SMTP_STARTTLS_PORT"])
    cafile = os.environ["VREL_TEST_CA_FILE"]

    def box_of(user):
        return Mailbox(host, port, user, "secret-" + user.split("@")[0], cafile)

    for u in (sender_user, receiver_user):
        mb = box_of(u)
        mb.reset()
        mb.close()
    sender, receiver = box_of(sender_user), box_of(receiver_user)

    smtp_relay = Relay((smtp_host, starttls_port))
    smtp_relay.start()
    p = Page(opts)
    ui = Compose(p)
    ok = False
    try:
        account = {"id": sender_user, "name": "Sidan Tre", "email": sender_user, "provider": "custom",
                   "imap_host": host, "imap_port": port, "smtp_host": "127.0.0.1", "smtp_port": smtp_relay.port,
                   "color": "#3a8771", "signature": SIGNATURE, "username": sender_user}
        second = dict(account, id=receiver_user, email=receiver_user, username=receiver_user, name="Fel lösenord",
                      smtp_host=smtp_host, smtp_port=smtp_port, color="#a83a28", signature="")
        p.write_accounts([account, second])
        Page.store_password(sender_user, "secret-" + sender_user.split("@")[0])
        Page.store_password(receiver_user, "fel lösenord")
        steps = [
            ("local copy", lambda: check_local_copy(p, ui, sender)),
            ("discard", lambda: check_discard(p, ui, sender)),
            ("field errors", lambda: check_field_errors(p, ui, p.tmp)),
            ("larger text at large sizes", lambda: check_larger_text_at_large_sizes(p, ui)),
            ("send", lambda: check_send(p, ui, smtp_relay, receiver, sender)),
            ("outbox", lambda: check_outbox(p, ui, smtp_relay, receiver)),
            ("unreadable row", lambda: check_unreadable_row(p, ui)),
            ("long paste", lambda: check_long_paste(p, ui, receiver)),
        ]
        run_steps(steps)
        p.end()
        ok = True
    finally:
        p.finish(ok)
        smtp_relay.stop()
        sender.close()
        receiver.close()
    return 0


if __name__ == "__main__":
    sys.exit(run_page_test(main))
