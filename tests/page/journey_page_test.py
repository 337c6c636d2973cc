#!/usr/bin/python3
"""One journey through the real program as a new user takes it, against the test Dovecot and
SMTP server, with a screenshot at every step (--out, 1320 x 860 and 1000 x 620): no account at
first; the account added from the settings screen with its servers typed in; the inbox fills; a
message with a picture and a PDF is opened and the PDF saved; a reply with bold text is sent,
taken back, sent again, and arrives; a forward carries the attachments; a move is undone; a
message is deleted; the password changes at the provider and is changed in the program (the
login banner goes); the account is removed.

Mailboxes: page6 is the new user, page7 writes to and receives from page6.
"""
import email
import email.policy
import os
import subprocess
import sys
import time
from datetime import datetime, timedelta, timezone

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_test import wait_for  # noqa: E402
from page_support import page_test_options, run_page_test  # noqa: E402
from page_mail_test import Mailbox, Page  # noqa: E402
from reader_page_test import PDF, message, png  # noqa: E402
from compose_page_test import Compose, subjects  # noqa: E402

USER = "page6@example.test"
PASSWORD = "secret-page6"
NEW_PASSWORD = "nytt-losen-page6"  # typed key by key: ASCII, as WebDriver may drop a key after a non-ASCII one
FRIEND = "page7@example.test"
FRIEND_PASSWORD = "secret-page7"
PICTURE = png(200, 120, (200, 120, 40))


class Journey:
    def __init__(self, p, opts):
        self.p = p
        self.ui = Compose(p)
        self.step = 0

    def shot(self, name):
        self.step += 1
        self.p.screenshot(f"journey-{self.step:02d}-{name}")

    # Helpers like a user's eyes and hands

    def notices_log(self):
        return self.p.state("window.__toastLog || []")

    def watch_notices(self):
        self.p.js("""
if (!window.__toastLog) {
  window.__toastLog = [];
  new MutationObserver(ms => { for (const m of ms) for (const n of m.addedNodes) {
    const t = n.querySelector && n.querySelector('.toast-text'); if (t) window.__toastLog.push(t.textContent); } })
    .observe(document.getElementById('toasts'), {childList: true, subtree: true});
}
window.__toastLog.length = 0;""")

    def wait_notice(self, text, timeout=30):
        try:
            wait_for(f"the notice {text!r}", lambda: any(t == text for t in self.notices_log()), timeout=timeout)
        except AssertionError as e:
            raise AssertionError(f"{e}; notices shown: {self.notices_log()}") from None

    def open_row(self, subject):
        p = self.p
        p.click_row(subject, timeout=60)
        wait_for(f"{subject!r} open", lambda: p.js(
            "return S.mode === 'read' && S.view.subject === arguments[0] && "
            "!!document.querySelector('#main-pane .reader .mail-body')", subject), timeout=60)

    def toolbar(self, label):
        self.p.js("document.querySelectorAll('#tool-target').forEach(b => b.removeAttribute('id'));"
                  "const b = Array.from(document.querySelectorAll('#main-pane .toolbar .btn'))"
                  ".find(b => b.textContent === arguments[0]); if (b) b.id = 'tool-target';", label)
        self.p.click("#tool-target")

    def folder(self, key):
        self.p.click(f'#folders .folder[data-folder="{key}"]')
        self.p.wait_idle()

    def refresh_until(self, what, fn, timeout=60):
        def probe():
            if fn():
                return True
            if not self.p.js("return document.getElementById('btn-refresh').classList.contains('busy')"):
                self.p.click("#btn-refresh")
            return False
        wait_for(what, probe, timeout=timeout, interval=1.0)


def seed(friend_box, user_box):
    base = datetime(2025, 6, 2, 9, 0, tzinfo=timezone.utc)
    user_box.reset()
    friend_box.reset()
    user_box.create("Resor")
    import imaplib

    def put(n, subject, flags="", **kw):
        raw = message(n, subject, base + timedelta(hours=n), **kw)
        user_box.imap.append("INBOX", flags, imaplib.Time2Internaldate(base + timedelta(hours=n)), raw)

    put(1, "Ta bort mig", frm="Reklam <reklam@example.se>", to=USER)
    put(2, "Flytta mig", frm="Resebyrån <resa@example.se>", to=USER)
    put(3, "Sommarbilder", frm=f"Vän Sju <{FRIEND}>", to=USER,
        text="Hej!\nHär är bilden från sjön och kallelsen till mötet.\nVi ses!\n",
        attachments=[("sjön.png", "image", "png", PICTURE), ("kallelse.pdf", "application", "pdf", PDF)])


def set_server_password(password):
    """The provider changes the user's password: the test servers read their users file anew."""
    path = os.path.join(os.environ["VREL_TEST_RUN_DIR"], "dovecot", "users")
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    lines = [f"{USER}:{{PLAIN}}{password}::::::" if line.startswith(USER + ":") else line for line in lines]
    tmp = path + ".journey"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    os.chmod(tmp, 0o644)
    os.replace(tmp, path)
    # As providers do on a password change, the sessions already logged in are ended.
    kick_sessions()


def kick_sessions():
    done = subprocess.run(["doveadm", "-c", os.environ["VREL_TEST_DOVECOT_CONF"], "kick", USER],
                          capture_output=True, text=True, check=False)
    if done.returncode != 0:  # also when there was no session left to end
        print(f"note: doveadm kick ended with {done.returncode}: {done.stdout} {done.stderr}", flush=True)


def fetch_message(mb, box, subject):
    mb.imap.select(box)
    typ, data = mb.imap.search("UTF-8", "SUBJECT", f'"{subject}"'.encode())
    nums = data[0].split()
    if not nums:
        return None
    typ, msg = mb.imap.fetch(nums[-1], "(BODY.PEEK[])")
    return email.message_from_bytes(msg[0][1], policy=email.policy.default)


def run_journey(j, opts, host, smtp_host, smtp_port, friend, downloads):
    p, ui = j.p, j.ui

    # 1. A new user: no account, the settings screen greets.
    p.start()
    j.watch_notices()
    assert p.js("return S.mode") == "settings"
    assert p.text(".settings .welcome").startswith("Välkommen! Börja med att lägga till ett e-postkonto.")
    time.sleep(1)  # the first picture of a fresh window can predate its first paint
    j.shot("welcome")

    # 2. The account, with its servers typed in (loopback).
    form = ".settings form.form"
    p.type(form + " input[placeholder^='t.ex. Anna']", "Ny Användare")
    p.type(form + " input[inputmode=email]", USER)
    p.type(form + " .pw-row input", PASSWORD)
    wait_for("the typed password", lambda: p.js(f"return document.querySelector('{form} .pw-row input').value") == PASSWORD)
    ui.button("Ange serverinställningarna själv", form)
    values = [host, "993", smtp_host, str(smtp_port), ""]
    inputs = p.js(f"return document.querySelectorAll('{form} .server-box input').length")
    assert inputs == 5, inputs
    for i, v in enumerate(values[:4]):
        p.js(f"document.querySelectorAll('#srv-target').forEach(e => e.removeAttribute('id'));"
             f"const e = document.querySelectorAll('{form} .server-box input')[{i}]; e.value = ''; e.id = 'srv-target';")
        p.type("#srv-target", v)
        wait_for("the typed server field", lambda: p.js("return document.getElementById('srv-target').value") == v)
    j.shot("servers")
    ui.button("Lägg till kontot", form)
    j.wait_notice(f"Kontot {USER} är tillagt ({host}). Vrelen hämtas nu.", timeout=90)

    # 3. The inbox fills.
    wait_for("the inbox", lambda: p.js("return S.mode === 'empty' && S.account === arguments[0]", USER), timeout=60)
    wait_for("three messages", lambda: len(p.rows()) == 3, timeout=90)
    p.wait_idle()
    assert [r["subj"] for r in p.rows()] == ["Sommarbilder", "Flytta mig", "Ta bort mig"], p.rows()
    j.shot("inbox")

    # 4. The message with a picture and a PDF.
    j.open_row("Sommarbilder")
    assert p.text("#main-pane .attachments h2") == "Bilagor (2)"
    wait_for("the picture", lambda: p.js("const i = document.querySelector('.att-image img'); return i.complete && i.naturalWidth") == 200)
    time.sleep(0.5)  # decoded is not yet painted
    j.shot("message")

    # 5. The PDF saved into the user's download folder.
    p.click(".att-card .btn:last-child")
    j.wait_notice("Sparad i mappen Hämtade filer som ”kallelse.pdf”.")
    with open(os.path.join(downloads, "kallelse.pdf"), "rb") as f:
        assert f.read() == PDF
    j.shot("saved")

    # 6. A reply with bold text.
    j.toolbar("Svara")
    wait_for("the reply", lambda: p.js("return S.compose && S.compose.title") == "Svara")
    assert p.state("S.compose.toList.map(r => r.addr)") == [FRIEND]
    assert p.js("return S.compose.subject") == "Sv: Sommarbilder"
    # The quote has one line per line of the message (its text came with CRLF line ends).
    assert "\n> Hej!\n> Här är bilden från sjön och kallelsen till mötet.\n> Vi ses!\n" in p.js("return S.compose.body")
    wait_for("the focus in the text", lambda: p.js("return document.activeElement === document.querySelector('.compose .editor')"))
    p.js("document.execCommand('insertText', false, 'Tack! ')")
    p.click(".fmt-btn[title^='Fet']")
    p.js("document.execCommand('insertText', false, 'Jag kommer gärna.')")
    html = p.js("return S.compose.body_html")
    assert html.startswith("Tack! <b>Jag kommer gärna.</b>"), html
    assert "&gt; Här är bilden från sjön" in html, html
    j.shot("reply")

    # 7. Sent, and taken back within the five seconds.
    ui.button("Skicka", ".compose-actions")
    wait_for("the send notice", lambda: p.visible("#toasts .toast .undo"))
    p.click("#toasts .toast .undo")
    wait_for("the reply back", lambda: p.js("return S.compose && S.compose.subject") == "Sv: Sommarbilder")
    j.wait_notice("Vrelet skickades inte. Du kan fortsätta skriva.")
    assert p.js("return S.compose.body_html").startswith("Tack! <b>Jag kommer gärna.</b>")
    j.shot("send-undone")

    # 8. Sent again: it arrives at the friend's inbox and in Sent.
    ui.button("Skicka", ".compose-actions")
    j.wait_notice("Vrelet har skickats.", timeout=90)
    wait_for("the reply at the friend", lambda: "Sv: Sommarbilder" in subjects(friend, "INBOX"), timeout=30)
    got = fetch_message(friend, "INBOX", "Sv: Sommarbilder")
    html_part = got.get_body(preferencelist=("html",))
    assert html_part is not None and "<b>Jag kommer gärna.</b>" in html_part.get_content(), got
    assert "Tack! Jag kommer gärna." in got.get_body(preferencelist=("plain",)).get_content()
    assert subjects(friend, "INBOX").count("Sv: Sommarbilder") == 1
    j.folder("sent")
    j.refresh_until("the reply in Sent", lambda: "Sv: Sommarbilder" in [r["subj"] for r in p.rows()])
    j.shot("sent")

    # 9. A forward with the attachments.
    j.folder("inbox")
    j.open_row("Sommarbilder")
    assert p.text("#main-pane .answered-note") == "Du har svarat på det här vrelet."
    j.toolbar("Vidarebefordra")
    wait_for("the forward", lambda: p.js("return S.compose && S.compose.title") == "Vidarebefordra")
    assert p.state("Array.from(document.querySelectorAll('.compose .chip .chip-name')).map(e => e.textContent)") == [
        "sjön.png", "kallelse.pdf"]
    wait_for("the focus in To", lambda: p.js("return document.activeElement === document.querySelector('.compose .recip-box input')"))
    p.type(".compose .recip-box input", FRIEND + ",")
    j.shot("forward")
    ui.button("Skicka", ".compose-actions")
    j.wait_notice("Vrelet har skickats.", timeout=90)
    wait_for("the forward at the friend", lambda: fetch_message(friend, "INBOX", "Vb: Sommarbilder") is not None, timeout=30)
    fwd = fetch_message(friend, "INBOX", "Vb: Sommarbilder")
    names = sorted(part.get_filename() for part in fwd.iter_attachments())
    assert names == ["kallelse.pdf", "sjön.png"], names
    assert "---------- Vidarebefordrat vrel ----------" in fwd.get_body(preferencelist=("plain",)).get_content()

    # 10. A move, undone.
    j.open_row("Flytta mig")
    j.toolbar("Flytta till mapp")
    wait_for("the move dialog", lambda: p.visible("#modal .modal"))
    p.js("Array.from(document.querySelectorAll('#modal .folder-choice')).find(b => b.textContent === 'Resor').id = 'move-target'")
    p.click("#move-target")
    wait_for("the info view", lambda: p.text("#main-pane .empty-main p") == "Vrelet flyttades till Resor.")
    assert "Flytta mig" not in [r["subj"] for r in p.rows()]
    p.click("#toasts .toast .undo")  # (a picture first would close the notice)
    j.wait_notice("Vrelet ligger kvar där det låg.")
    wait_for("the message back", lambda: p.js("return S.mode === 'read' && S.view.subject === 'Flytta mig'"), timeout=30)
    assert "Flytta mig" in [r["subj"] for r in p.rows()]
    j.shot("move-undone")

    # 11. A message deleted: it lands in the trash on the server.
    j.open_row("Ta bort mig")
    j.toolbar("Ta bort")
    wait_for("the info view", lambda: p.text("#main-pane .empty-main p") == "Vrelet flyttades till papperskorgen.")
    assert "Ta bort mig" not in [r["subj"] for r in p.rows()]
    j.shot("deleted")
    j.folder("trash")
    j.refresh_until("the message in the trash", lambda: "Ta bort mig" in [r["subj"] for r in p.rows()], timeout=90)

    # 12. The provider changes the password: the login banner.
    set_server_password(NEW_PASSWORD)
    j.folder("inbox")

    def banner():
        if p.visible("#auth-banner"):
            return True
        kick_sessions()  # a session that outlived the first kick (the server was busy) ends too
        return False
    j.refresh_until("the login banner", banner, timeout=90)
    assert p.text("#auth-banner b") == f"Vrel kan inte logga in på {USER}."
    j.shot("login-banner")

    # 13. "Byt lösenord": the account's form, the password field focused; the banner goes.
    p.click("#auth-banner .btn.primary")
    wait_for("the settings", lambda: p.js("return S.mode") == "settings")
    holder = f'.account-card[data-account="{USER}"] + .pw-change'
    wait_for("the focus in the password", lambda: p.js(
        f"return document.activeElement === document.querySelector('{holder} .pw-row input')"))
    assert p.text(f'.account-card[data-account="{USER}"] .acc-problem') == "Inloggningen fungerar inte – lösenordet behöver bytas."
    p.type(holder + " .pw-row input", NEW_PASSWORD)
    wait_for("the typed password", lambda: p.js(f"return document.querySelector('{holder} .pw-row input').value") == NEW_PASSWORD)
    j.shot("new-password")
    ui.button("Spara", holder)
    j.wait_notice(f"Ändringarna för {USER} är sparade. Vrelen hämtas nu.", timeout=90)
    assert p.js(f"return document.querySelector('{holder}').childElementCount") == 0
    assert p.js("return S.authProblems.size") == 0
    ui.button("Tillbaka till vrelen")
    wait_for("the list again", lambda: p.js("return S.mode") == "empty")
    assert not p.visible("#auth-banner")
    p.click("#btn-refresh")
    p.wait_idle()
    assert not p.visible("#auth-banner")
    assert p.js("return S.authProblems.size") == 0
    j.shot("password-changed")

    # 14. The account removed: back to the greeting.
    p.click("#btn-settings")
    wait_for("the settings", lambda: p.js("return S.mode") == "settings")
    card = f'.account-card[data-account="{USER}"]'
    ui.button("Ta bort kontot", card)
    ui.button("Klicka igen för att ta bort", card)
    j.wait_notice("Kontot togs bort från programmet.", timeout=60)
    assert p.text(".settings .welcome").startswith("Välkommen!")
    assert p.js("return document.getElementById('btn-compose').disabled") is True
    j.shot("removed")
    p.end()


def main():
    opts = page_test_options(needs=("VREL_TEST_PAGE_USERS",))
    if opts is None:
        return 1
    users = os.environ["VREL_TEST_PAGE_USERS"].split()
    assert USER in users and FRIEND in users, users
    host, port = os.environ["VREL_TEST_IMAP_HOST"], int(os.environ["VREL_TEST_IMAP_TLS_PORT"])
    smtp_host, smtp_port = os.environ["VREL_TEST_SMTP_HOST"], int(os.environ["VREL_TEST_SMTP_STARTTLS_PORT"])
    cafile = os.environ["VREL_TEST_CA_FILE"]

    set_server_password(PASSWORD)
    user_box = Mailbox(host, port, USER, PASSWORD, cafile)
    friend = Mailbox(host, port, FRIEND, FRIEND_PASSWORD, cafile)
    seed(friend, user_box)
    user_box.close()

    p = Page(opts)
    # The user's own download folder, as xdg-user-dirs names it.
    downloads = os.path.join(p.tmp, "Hämtade filer")
    os.makedirs(downloads)
    with open(os.path.join(p.tmp, "config", "user-dirs.dirs"), "w") as f:
        f.write(f'XDG_DOWNLOAD_DIR="{downloads}"\n')
    j = Journey(p, opts)
    ok = False
    try:
        t = time.monotonic()
        run_journey(j, opts, host, smtp_host, smtp_port, friend, downloads)
        print(f"ok: journey ({time.monotonic() - t:.1f} s)", flush=True)
        ok = True
    finally:
        set_server_password(PASSWORD)
        p.finish(ok)
        friend.close()
    return 0


if __name__ == "__main__":
    sys.exit(run_page_test(main, renders_mail=True))
