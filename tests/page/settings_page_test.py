#!/usr/bin/python3
"""The settings screens in the real program against the test Dovecot and SMTP server: the
greeting without accounts, provider hints, adding an account whose servers the program cannot
find (typed in on loopback), editing it, changing its password and servers, removing it with
two clicks, and a refused login-item change. Screenshots go to --out.

Mailbox: page5 (its own user; no other test touches it).
"""
import os
import shutil
import sys
import tempfile
import time
from datetime import datetime, timedelta, timezone

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_test import wait_for  # noqa: E402
from page_mail_test import Mailbox, Page, run_steps  # noqa: E402
from page_support import install_opener, opened, page_test_options, run_page_test  # noqa: E402
from compose_page_test import Compose  # noqa: E402

USER = "page5@example.test"
PASSWORD = "secret-page5"

# Counts the page's calls of each command (the page's `call` is a global the test can wrap).
COUNT_CALLS = """
if (!window.__calls) {
  window.__calls = [];
  const orig = call;
  window.call = (cmd, args) => { window.__calls.push([cmd, args]); return orig(cmd, args); };
}
window.__calls.length = 0;
if (window.__toastLog) window.__toastLog.length = 0;
"""


# Every notice shown, kept even after it has closed.
LOG_TOASTS = """
if (!window.__toastLog) {
  window.__toastLog = [];
  new MutationObserver(ms => { for (const m of ms) for (const n of m.addedNodes) {
    const t = n.querySelector && n.querySelector('.toast-text'); if (t) window.__toastLog.push(t.textContent); } })
    .observe(document.getElementById('toasts'), {childList: true});
}
"""


def wait_notice(p, text, timeout=30):
    try:
        wait_for(f"the notice {text!r}", lambda: text in p.state("window.__toastLog"), timeout=timeout)
    except AssertionError as e:
        raise AssertionError(f"{e}; notices shown: {p.state('window.__toastLog')}") from None


def calls(p, name):
    return p.state(f"window.__calls.filter(c => c[0] === {name!r}).map(c => c[1])")


def error_box(p, root):
    return p.text(f"{root} .form-errors .error-box")


def check_welcome_and_hints(p, ui, log):
    p.start()
    assert p.js("return S.mode") == "settings"
    assert p.text(".settings .welcome") == ("Välkommen! Börja med att lägga till ett e-postkonto. "
                                           "Be gärna någon hjälpa dig med detta första steg.")
    headings = p.state("Array.from(document.querySelectorAll('.settings h2')).map(e => e.textContent)")
    assert headings == ["Lägg till ett e-postkonto", "När datorn startar"], headings
    assert not ui.has_button("Tillbaka till vrelen")
    wait_for("the version line", lambda: (p.text(".app-version") or "").startswith("Vrel version "))
    assert "uppdaterar" not in p.text(".app-version")  # a test build has no update key
    # The labels name their inputs.
    assert p.js("return document.querySelector('.settings label[for]').control.type") == "text"
    time.sleep(1)  # the first picture of a fresh window can predate its first paint
    p.screenshot("settings-welcome")

    p.js(COUNT_CALLS)
    p.js(LOG_TOASTS)
    form = ".settings form.form"
    email = form + " input[inputmode=email]"
    # A domain without a dot asks nothing.
    p.type(email, "anna@foretag")
    time.sleep(0.3)
    assert calls(p, "provider_info") == []
    assert ui.has_button("Ange serverinställningarna själv")
    # Gmail's own domain: the instructions, and no typed-in servers.
    p.js(f"document.querySelector('{email}').value = ''")
    p.type(email, "anna@gmail.com")
    wait_for("the Gmail help", lambda: p.text(".hint-area .gmail-help b") == "Gmail behöver ett app-lösenord")
    assert "myaccount.google.com/apppasswords" in p.text(".hint-area .gmail-help ol")
    assert not ui.has_button("Ange serverinställningarna själv")
    p.screenshot("settings-gmail")
    # Its link opens Google's page in the browser; the window stays on the form.
    p.click(".hint-area .gmail-help a")
    wait_for("the opened page", lambda: opened(log) == ["1|https://myaccount.google.com/apppasswords"], timeout=10)
    assert p.js("return location.href") == "vrel://main/index.html"
    assert p.text(".hint-area .gmail-help b") == "Gmail behöver ett app-lösenord"
    # A Microsoft address: the refusal in a red box.
    p.js(f"document.querySelector('{email}').value = ''")
    p.type(email, "anna@outlook.com")
    wait_for("the refusal", lambda: p.js("return !!document.querySelector('.hint-area .error-box')"))

    # Two keystrokes whose answers come back in reverse order: the later text's hint stays.
    p.js_async("""
const done = arguments[0];
const orig = window.call;
const waits = {};
window.call = (cmd, args) => {
  if (cmd !== 'provider_info') return orig(cmd, args);
  const slow = args.email === 'anna@gmail.com';
  return new Promise(r => setTimeout(() => orig(cmd, args).then(r), slow ? 600 : 50));
};
const input = document.querySelector('.settings form.form input[inputmode=email]');
input.value = 'anna@gmail.com'; input.dispatchEvent(new Event('input'));
input.value = 'anna@exempel.se'; input.dispatchEvent(new Event('input'));
setTimeout(() => { window.call = orig; done(true); }, 1200);
""")
    assert p.js("return document.querySelector('.hint-area').childElementCount") == 0
    assert ui.has_button("Ange serverinställningarna själv")
    p.js(f"document.querySelector('{email}').value = ''")


PORT_IN_REFUSAL = "Portnumret för inkommande e-post måste vara ett tal från 1 till 65535 (vanligast är 993)."

# What the web view itself would judge in the forms: nothing may be invalid to it, so it never
# shows a bubble of its own (in its own words) or keeps the core from being asked.
NATIVE_VALIDATION = """
const root = document.querySelector(arguments[0]);
const forms = root.matches('form') ? [root] : Array.from(root.querySelectorAll('form'));
return {
  forms: forms.length,
  novalidate: forms.every(f => f.noValidate),
  valid: forms.every(f => f.checkValidity()),
  invalid: root.querySelectorAll(':invalid').length,
  messages: Array.from(root.querySelectorAll('input, textarea, select')).map(e => e.validationMessage).filter(m => m),
};
"""


def assert_no_native_validation(p, root):
    v = p.js(NATIVE_VALIDATION, root)
    assert v["forms"] >= 1 and v["novalidate"] and v["valid"] and v["invalid"] == 0 and v["messages"] == [], v


def check_core_checks_the_form(p, ui):
    """An address with a space and a port out of range: the core is asked and its Swedish
    sentences show in the form; the web view judges nothing itself."""
    form = ".settings form.form"
    email = form + " input[inputmode=email]"
    p.js(COUNT_CALLS)
    # The web view's own words are Swedish too (its menus and messages come from the same
    # translations as this one).
    own = p.js("const i = document.createElement('input'); i.type = 'email'; i.value = 'a b'; return i.validationMessage")
    assert own == "Ange en e-postadress", own
    assert p.js(f"return document.querySelector('{email}').type") == "text"
    p.type(form + " input[placeholder^='t.ex. Anna']", "Anna")
    p.type(email, "anna @example.test")
    p.type(form + " .pw-row input", "x")
    ui.button("Ange serverinställningarna själv", form)
    ins = f"document.querySelectorAll('{form} .server-box input')"
    p.js(f"{ins}[1].value = '99999'")
    assert_no_native_validation(p, ".settings")
    ui.button("Lägg till kontot", form)
    wait_for("the address refusal", lambda: error_box(p, form) is not None, timeout=30)
    assert error_box(p, form) == "E-postadressen ser inte rätt ut.", error_box(p, form)
    sent = calls(p, "add_account")
    assert len(sent) == 1 and sent[0]["email"] == "anna @example.test" and sent[0]["servers"]["imap_port"] == 99999, sent
    assert_no_native_validation(p, ".settings")

    # The address right, the port still out of range: the core's sentence about the port.
    p.js(f"document.querySelector('{email}').value = 'anna@example.test'")
    ui.button("Lägg till kontot", form)
    wait_for("the port refusal", lambda: error_box(p, form) == PORT_IN_REFUSAL, timeout=30)
    assert len(calls(p, "add_account")) == 2
    assert_no_native_validation(p, ".settings")
    p.js(f"document.querySelector('{form} .form-errors').scrollIntoView({{block: 'center'}})")
    p.screenshot("settings-port-refused")
    # The same for the outgoing port; a port typed with a sign is no number to the page.
    p.js(f"{ins}[1].value = '993'; {ins}[3].value = '65536'")
    ui.button("Lägg till kontot", form)
    wait_for("the outgoing port refusal", lambda: error_box(p, form) == (
        "Portnumret för utgående e-post måste vara ett tal från 1 till 65535 (vanligast är 465 eller 587)."), timeout=30)
    p.js(f"{ins}[3].value = '-5'")
    ui.button("Lägg till kontot", form)
    wait_for("the missing port", lambda: error_box(p, form) == (
        "Skriv ett portnummer (vanligast är 993 för inkommande och 465 för utgående)."), timeout=30)
    assert calls(p, "add_account")[-1]["servers"]["smtp_port"] == 0
    assert p.js("return S.accounts.length") == 0
    p.js("renderMain()")  # a fresh form for the next step


def check_add(p, ui, host, smtp_host, smtp_port):
    form = ".settings form.form"
    p.type(form + " input[placeholder^='t.ex. Anna']", "Sidan Fem")
    p.type(form + " input[inputmode=email]", USER)
    p.type(form + " .pw-row input", PASSWORD)
    # "Visa" shows the password as text and back.
    ui.button("Visa", form)
    assert p.js(f"return document.querySelector('{form} .pw-row input').type") == "text"
    ui.button("Dölj", form)
    assert p.js(f"return document.querySelector('{form} .pw-row input').type") == "password"

    # The program finds no servers for example.test: it asks for them, with its guess filled in.
    ui.button("Lägg till kontot", form)
    wait_for("the server box", lambda: p.visible(form + " .server-box"), timeout=120)
    intro = p.text(form + " .server-box .info-box")
    assert intro.startswith("Vrel hittade inte inställningarna för den här e-postadressen. Fråga e-postleverantören"), intro
    assert p.text(form + " .server-box .info-box b") == "Vrel hittade inte inställningarna för den här e-postadressen. "
    guess = p.state(f"Array.from(document.querySelectorAll('{form} .server-box input')).map(i => i.value)")
    assert guess[0].endswith("example.test") and guess[1] == "993", guess
    wait_for("the focus in the incoming server", lambda: p.js(
        f"return document.activeElement === document.querySelector('{form} .server-box input')"))
    assert not ui.has_button("Ange serverinställningarna själv")
    assert p.text(form + " .server-box .server-note").startswith("Vanligast är port 993")
    p.screenshot("settings-need-servers")

    # Another address, the guess untouched: the box goes; typed back it needs asking again.
    p.type(form + " input[inputmode=email]", "x")
    assert not p.visible(form + " .server-box")
    assert ui.has_button("Ange serverinställningarna själv")
    # The manual button brings the box with a guess from the domain.
    p.js(f"const e = document.querySelector('{form} input[inputmode=email]'); e.value = '{USER}'; e.dispatchEvent(new Event('input'))")
    ui.button("Ange serverinställningarna själv", form)
    assert p.state(f"Array.from(document.querySelectorAll('{form} .server-box input')).map(i => i.value)") == [
        "imap.example.test", "993", "smtp.example.test", "465", ""]
    assert p.js(f"return document.querySelector('{form} .server-box .server-fields input:last-of-type').placeholder") is not None

    # Typed servers on loopback, a wrong password first: the core's message in the form.
    def set_fields(values):
        p.js(f"const ins = document.querySelectorAll('{form} .server-box input');"
             "arguments[0].forEach((v, i) => { ins[i].value = v; ins[i].dispatchEvent(new Event('input')); })", values)
    set_fields([host, "993", smtp_host, str(smtp_port), ""])
    p.js(f"document.querySelector('{form} .pw-row input').value = 'fel'")
    # A field the user has worked on stays when the address changes.
    p.type(form + " input[inputmode=email]", " ")
    assert p.visible(form + " .server-box")
    p.js(f"document.querySelector('{form} input[inputmode=email]').value = '{USER}'")
    ui.button("Lägg till kontot", form)
    wait_for("the refused login", lambda: error_box(p, form) is not None, timeout=60)
    assert "Inloggningen misslyckades" in error_box(p, form), error_box(p, form)
    p.js(f"document.querySelector('{form} .pw-row input').value = arguments[0]", PASSWORD)
    ui.button("Lägg till kontot", form)
    wait_for("the new account's inbox", lambda: p.js("return S.mode") == "empty" and p.js("return S.account") == USER,
             timeout=60)
    # A typed-in server's account carries the server's name as its label.
    wait_notice(p, f"Kontot {USER} är tillagt ({host}). Vrelen hämtas nu.")
    assert p.js("return localStorage.getItem('vrel.account')") == USER
    wait_for("the inbox rows", lambda: len(p.rows()) == 2, timeout=60)
    assert p.text("#accounts .account-label").startswith(USER)
    assert p.js("return document.getElementById('btn-compose').disabled") is False
    p.screenshot("settings-added")


def check_edit(p, ui):
    p.click("#btn-settings")
    wait_for("the settings", lambda: p.js("return S.mode") == "settings")
    assert ui.has_button("Tillbaka till vrelen")
    card = f'.account-card[data-account="{USER}"]'
    assert p.text(card + " .info b") == "Sidan Fem"
    assert p.text(card + " .info small") == f"{USER} · {os.environ['VREL_TEST_IMAP_HOST']}"
    p.js(COUNT_CALLS)

    holder = card + " + .pw-change"
    ui.button("Ändra", card)
    wait_for("the edit form's focus", lambda: p.js(f"return document.activeElement === document.querySelector('{holder} input')"))
    wait_for("the focus in the name", lambda: p.js(f"return document.activeElement === document.querySelector('{holder} input')"))
    fields = p.state(f"Array.from(document.querySelectorAll('{holder} .server-fields input')).map(i => i.value)")
    assert fields[0] == os.environ["VREL_TEST_IMAP_HOST"], fields
    # Only spaces in the password and nothing else changed: the form closes without a call.
    p.type(holder + " .pw-row input", "   ")
    ui.button("Spara", holder)
    assert p.js(f"return document.querySelector('{holder}').childElementCount") == 0
    assert p.state("window.__calls.map(c => c[0])") == []

    # An empty name is refused on the page.
    ui.button("Ändra", card)
    wait_for("the edit form's focus", lambda: p.js(f"return document.activeElement === document.querySelector('{holder} input')"))
    p.js(f"document.querySelector('{holder} input').value = '  '")
    ui.button("Spara", holder)
    assert error_box(p, holder) == "Skriv ditt namn."
    # Name and signature: the signature without trailing spaces and blank end lines.
    p.js(f"document.querySelector('{holder} input').value = 'Sidan Fem Ny'")
    p.js(f"document.querySelector('{holder} textarea').value = '\\n\\nHälsningar  \\n\\nFem\\t\\n\\n'")
    p.screenshot("settings-edit")
    ui.button("Spara", holder)
    wait_notice(p, f"Ändringarna för {USER} är sparade.")
    assert calls(p, "update_account") == [{"id": USER, "name": "Sidan Fem Ny", "signature": "Hälsningar\n\nFem"}]
    assert calls(p, "change_password") == [] and calls(p, "change_servers") == []
    assert p.text(card + " .info b") == "Sidan Fem Ny"
    assert p.js("return S.accounts[0].signature") == "Hälsningar\n\nFem"

    # A wrong new password: the core's message in the form, which stays with what was typed.
    p.js(COUNT_CALLS)
    ui.button("Ändra", card)
    wait_for("the edit form's focus", lambda: p.js(f"return document.activeElement === document.querySelector('{holder} input')"))
    p.type(holder + " .pw-row input", "fel-losenord")
    # Key events arrive one by one: the whole text before the click. (ASCII only: WebDriver has
    # been seen to drop the key after a non-ASCII one.)
    wait_for("the typed password", lambda: p.js(f"return document.querySelector('{holder} .pw-row input').value") ==
             "fel-losenord")
    ui.button("Spara", holder)
    wait_for("the refusal", lambda: error_box(p, holder) is not None, timeout=60)
    typed = p.js(f"const i = document.querySelector('{holder} .pw-row input'); return i ? i.value : null")
    assert typed == "fel-losenord", typed
    # The focus stayed inside the form's holder, so a redraw of the screen keeps the form.
    assert p.js(f"return document.querySelector('{holder}').contains(document.activeElement)")
    assert calls(p, "change_password") == [{"id": USER, "password": "fel-losenord"}]
    assert calls(p, "update_account") == []
    # The right one: saved, "Vrelen hämtas nu."
    p.js(f"document.querySelector('{holder} .pw-row input').value = arguments[0]", PASSWORD)
    ui.button("Spara", holder)
    wait_notice(p, f"Ändringarna för {USER} är sparade. Vrelen hämtas nu.", timeout=60)
    assert p.js(f"return document.querySelector('{holder}').childElementCount") == 0

    # A port out of range: the core's sentence in the form, which stays open; nothing changed.
    p.js(COUNT_CALLS)
    ui.button("Ändra", card)
    wait_for("the edit form's focus", lambda: p.js(f"return document.activeElement === document.querySelector('{holder} input')"))
    p.js(f"document.querySelectorAll('{holder} .server-fields input')[1].value = '99999'")
    assert_no_native_validation(p, holder)
    ui.button("Spara", holder)
    wait_for("the port refusal", lambda: error_box(p, holder) is not None, timeout=30)
    assert error_box(p, holder) == PORT_IN_REFUSAL, error_box(p, holder)
    assert [c["servers"]["imap_port"] for c in calls(p, "change_servers")] == [99999]
    assert_no_native_validation(p, holder)
    p.js(f"document.querySelector('{holder} .form-errors').scrollIntoView({{block: 'center'}})")
    p.screenshot("settings-edit-port-refused")
    ui.button("Avbryt", holder)
    assert p.js(f"return document.querySelector('{holder}').childElementCount") == 0

    # Servers changed (the outgoing port): change_servers with the typed password, nothing else.
    p.js(COUNT_CALLS)
    ui.button("Ändra", card)
    wait_for("the edit form's focus", lambda: p.js(f"return document.activeElement === document.querySelector('{holder} input')"))
    smtp_tls = os.environ["VREL_TEST_SMTP_TLS_PORT"]
    p.js(f"const ins = document.querySelectorAll('{holder} .server-fields input'); ins[3].value = '{smtp_tls}';")
    ui.button("Spara", holder)
    wait_notice(p, f"Ändringarna för {USER} är sparade. Vrelen hämtas nu.", timeout=60)
    changed = calls(p, "change_servers")
    assert len(changed) == 1 and changed[0]["password"] is None and changed[0]["servers"]["smtp_port"] == int(smtp_tls), changed
    assert p.js("return S.accounts[0].smtp_port") == int(smtp_tls), p.state("S.accounts")


def check_autostart_refused(p, ui):
    """The login item cannot be written (its folder is a file): the box stays as it was."""
    cfg = os.path.join(p.tmp, "config", "autostart")
    with open(cfg, "w") as f:
        f.write("ingen mapp")
    try:
        p.js("renderMain()")
        box = ".setting-row input"
        wait_for("the checkbox", lambda: p.js(f"return document.querySelector('{box}').disabled") is False)
        assert p.js(f"return document.querySelector('{box}').checked") is False
        p.click(box)
        wait_for("the refusal", lambda: p.js(f"return !document.querySelector('{box}').disabled") and
                 any(t for t in ui.toasts() if t), timeout=30)
        assert p.js(f"return document.querySelector('{box}').checked") is False
        assert p.text(".setting-status") == ""
    finally:
        os.remove(cfg)


def check_remove(p, ui):
    card = f'.account-card[data-account="{USER}"]'
    ui.button("Ta bort kontot", card)
    assert ui.has_button("Klicka igen för att ta bort", card)
    p.screenshot("settings-remove-armed")
    # Nothing more: after four seconds the button is back to one click away from arming.
    wait_for("the button to disarm", lambda: ui.has_button("Ta bort kontot", card), timeout=10)
    ui.button("Ta bort kontot", card)
    assert ui.has_button("Klicka igen för att ta bort", card)
    ui.button("Klicka igen för att ta bort", card)
    wait_notice(p, "Kontot togs bort från programmet.", timeout=60)
    assert p.js("return S.accounts.length") == 0
    assert p.js("return S.account") is None
    assert p.text(".settings .welcome").startswith("Välkommen!")
    assert p.js("return document.getElementById('btn-compose').disabled") is True
    p.end()


def main():
    opts = page_test_options(needs=("VREL_TEST_PAGE_USERS",))
    if opts is None:
        return 1
    assert USER in os.environ["VREL_TEST_PAGE_USERS"].split()
    host, port = os.environ["VREL_TEST_IMAP_HOST"], int(os.environ["VREL_TEST_IMAP_TLS_PORT"])
    smtp_host = os.environ["VREL_TEST_SMTP_HOST"]
    smtp_port = int(os.environ["VREL_TEST_SMTP_STARTTLS_PORT"])
    mb = Mailbox(host, port, USER, PASSWORD, os.environ["VREL_TEST_CA_FILE"])
    mb.reset()
    base = datetime(2025, 3, 3, 9, 0, tzinfo=timezone.utc)
    for i in (1, 2):
        mb.append("INBOX", 500 + i, f"Inställningsprov {i}", base + timedelta(hours=i))
    mb.close()

    opener_dir = tempfile.mkdtemp(prefix="vrel-opener-")
    log = install_opener(opener_dir)
    try:
        p = Page(opts)
    except BaseException:
        shutil.rmtree(opener_dir, ignore_errors=True)
        raise
    ui = Compose(p)
    ok = False
    try:
        steps = [
            ("welcome and hints", lambda: check_welcome_and_hints(p, ui, log)),
            ("the core checks the form", lambda: check_core_checks_the_form(p, ui)),
            ("add", lambda: check_add(p, ui, host, smtp_host, smtp_port)),
            ("edit", lambda: check_edit(p, ui)),
            ("autostart refused", lambda: check_autostart_refused(p, ui)),
            ("remove", lambda: check_remove(p, ui)),
        ]
        run_steps(steps)
        ok = True
    finally:
        p.finish(ok)
        shutil.rmtree(opener_dir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(run_page_test(main))
