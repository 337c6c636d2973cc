#!/usr/bin/python3
"""Adding an account through the real program: the page calls add_account with typed servers
(the real Dovecot and SMTP test servers), and the sync loop then lists the account's inbox.

Run inside tests/support/with-services (needs DISPLAY, a session bus with the keyring, and the
test mail servers).
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_test import Run, invoke, wait_for  # noqa: E402
from page_support import page_test_options, run_page_test  # noqa: E402

USER = "setup4@example.test"
PASSWORD = "secret-setup4"


def seed_inbox(count):
    """Three messages in the user's INBOX, written the way another client would (doveadm)."""
    conf = os.environ["VREL_TEST_DOVECOT_CONF"]
    subprocess.run(["doveadm", "-c", conf, "expunge", "-u", USER, "mailbox", "INBOX", "all"], check=True)
    for n in range(1, count + 1):
        msg = (f"From: Avsändare <avs@example.test>\r\nTo: {USER}\r\nSubject: Sidprov {n}\r\n"
               f"Date: Mon, 1 Dec 2025 10:0{n}:00 +0100\r\nMessage-ID: <sidprov{n}@example.test>\r\n\r\nHej {n}\r\n")
        subprocess.run(["doveadm", "-c", conf, "save", "-u", USER, "-m", "INBOX"], input=msg.encode(), check=True)


def check_add_account(run):
    d = run.d
    host = os.environ["VREL_TEST_IMAP_HOST"]
    smtp_host = os.environ["VREL_TEST_SMTP_HOST"]
    servers = {"imap_host": host, "imap_port": int(os.environ["VREL_TEST_IMAP_TLS_PORT"]),
               "smtp_host": smtp_host, "smtp_port": int(os.environ["VREL_TEST_SMTP_STARTTLS_PORT"])}

    wrong = invoke(d, "add_account", {"name": "Sida", "email": USER, "password": "fel", "servers": servers})
    assert wrong == {"ok": False, "error": {
        "kind": "auth", "message": "Inloggningen misslyckades. E-postadressen eller lösenordet stämmer inte."}}, wrong

    added = invoke(d, "add_account", {"name": " Sida Prov ", "email": USER.upper(), "password": PASSWORD,
                                      "servers": servers})
    assert added["ok"], added
    value = added["value"]
    assert list(value) == ["status", "account"], value
    assert value["status"] == "added"
    account = value["account"]
    assert list(account) == ["id", "name", "email", "provider", "imap_host", "imap_port", "smtp_host", "smtp_port",
                             "color", "signature", "username", "label", "password_help", "app_password"], account
    assert (account["id"], account["name"], account["provider"], account["color"]) == (
        USER, "Sida Prov", "custom", "#2f6f5e"), account

    listed = invoke(d, "get_accounts")
    assert listed["ok"] and [a["id"] for a in listed["value"]] == [USER], listed

    rows = wait_for("the inbox to be listed", lambda: (
        lambda r: r["value"] if r["ok"] and len(r["value"]) == 3 else None)(
            invoke(d, "list_messages", {"account": USER, "folder": "inbox"})), timeout=60)
    assert [r["subject"] for r in rows] == ["Sidprov 3", "Sidprov 2", "Sidprov 1"], rows

    again = invoke(d, "add_account", {"name": "Sida", "email": USER, "password": PASSWORD, "servers": servers})
    assert again == {"ok": False, "error": {"kind": "input", "message": "Det här kontot finns redan."}}, again

    removed = invoke(d, "remove_account", {"id": USER})
    assert removed == {"ok": True, "value": None}, removed
    assert invoke(d, "get_accounts") == {"ok": True, "value": []}
    assert invoke(d, "list_messages", {"account": USER, "folder": "inbox"}) == {"ok": True, "value": []}


def main():
    opts = page_test_options(needs=("VREL_TEST_SMTP_HOST",))
    if opts is None:
        return 1
    seed_inbox(3)
    run = Run(opts)
    ok = False
    try:
        t = time.monotonic()
        run.start_program([])
        check_add_account(run)
        run.end_program()
        print(f"ok: add account ({time.monotonic() - t:.1f} s)")
        ok = True
    finally:
        run.finish(ok)
    return 0


if __name__ == "__main__":
    sys.exit(run_page_test(main))
