#!/usr/bin/python3
"""An answer that comes after the page has moved on, in the real program.

A message is clicked and its open is held in the core (VREL_TEST_HOLD_OPEN), as a slow server
would hold it; meanwhile two other rows are clicked and shown, and the page sends no message for
longer than WebKit keeps the script context the held message came in: in one kind of round
before the third click (WebKit has made a new context for it when the answer comes), in the
other after it (WebKit holds none when the answer comes). Then the held open goes on: its answer
reaches a page that has moved on, and the bridge lets go of what it kept for that message. The
program must stay up and keep answering, round after round, the late answer must arrive as an
answer, not an error, and the page must keep showing the last row clicked. (A bridge that kept
the message's own context crashed in the second round.)
"""
import imaplib
import os
import shutil
import sys
import tempfile
import time
from datetime import datetime, timedelta, timezone
from email.message import EmailMessage
from email.utils import format_datetime

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_mail_test import Page, run_steps, user_mailbox  # noqa: E402
from page_support import custom_account, invoke, page_test_options, run_page_test, wait_for  # noqa: E402

USER = "late1@example.test"
PASSWORD = "secret-late1"
ROUNDS = 4
# WebKit lets go of its script context after 10 s without a message from the page; the held
# answer must come after that for the context it came in to be WebKit's no longer.
QUIET_SECONDS = 12

# Counts the page's open_message calls and their answers and errors, also those the page
# ignores because another row was clicked meanwhile.
COUNT_OPENS_JS = """
if (!window.__lateOpens) {
  window.__lateOpens = {asked: 0, answered: 0, failed: 0};
  const ask = call;
  call = (cmd, args) => {
    const answer = ask(cmd, args);
    if (cmd === 'open_message') {
      window.__lateOpens.asked++;
      answer.then(() => window.__lateOpens.answered++, () => window.__lateOpens.failed++);
    }
    return answer;
  };
}
return window.__lateOpens;
"""


def subject(n):
    return f"Sent svar {n}"


def seed(mb, count):
    base = datetime(2025, 9, 1, 9, 0, tzinfo=timezone.utc)
    mb.reset()
    for n in range(1, count + 1):
        m = EmailMessage()
        m["From"] = f"Avsändare {n} <avs{n}@example.se>"
        m["To"] = USER
        m["Subject"] = subject(n)
        m["Date"] = format_datetime(base + timedelta(hours=n))
        m["Message-ID"] = f"<{n}.late@example.test>"
        m.set_content(f"Brödtext {n}.\n")
        mb.imap.append("INBOX", "(\\Seen)", imaplib.Time2Internaldate(base), m.as_bytes())


def click_row(p, text):
    try:
        p.click_row(text, scroll=True)
    except AssertionError:
        p.screenshot("late-answer-click")
        raise


def shown(p, text):
    return p.js("return S.mode === 'read' && !!S.view && S.view.subject === arguments[0] && "
                "!!document.querySelector('#main-pane .reader .mail-body')", text)


def alive(p):
    status = os.path.join(p.status_dir, "status")
    assert not os.path.exists(status), f"vrel ended with status {open(status).read().strip()}"


def wait_alive(p, what, fn, timeout):
    """wait_for, but a program that has ended fails the wait at once, with its exit status."""
    wait_for(what, lambda: os.path.exists(os.path.join(p.status_dir, "status")) or fn(), timeout=timeout)
    alive(p)


def late_rounds(p, gate):
    for r in range(ROUNDS):
        held, other, last = (subject(3 * r + i) for i in (1, 2, 3))
        context_gone = r % 2 == 1  # WebKit holds no context for the page's messages when the answer comes
        opens = p.js(COUNT_OPENS_JS)
        with open(gate, "w"):
            pass
        click_row(p, held)
        wait_for("the held open", lambda: os.path.exists(gate + ".held"), timeout=30)
        click_row(p, other)
        wait_for(f"{other!r} shown", lambda: shown(p, other), timeout=60)
        if not context_gone:
            time.sleep(QUIET_SECONDS)  # not a measurement: WebKit's own idle time must pass
        click_row(p, last)
        wait_for(f"{last!r} shown", lambda: shown(p, last), timeout=60)
        if context_gone:
            time.sleep(QUIET_SECONDS)
        os.remove(gate + ".held")
        wait_alive(p, "the late answer", lambda: p.state("window.__lateOpens.answered + window.__lateOpens.failed")
                   == opens["asked"] + 3, 60)
        assert p.state("window.__lateOpens.failed") == opens["failed"], "an open was answered with an error"
        # The release of what the bridge held runs on the main loop after the answer; a command
        # answered after it shows the program came through.
        try:
            got = invoke(p.d, "get_accounts", {})
        except AssertionError:
            alive(p)  # names the exit status when the program is gone
            raise
        assert got["ok"] is True, got
        assert shown(p, last), p.state("{mode: S.mode, subject: S.view && S.view.subject}")
        print(f"  round {r + 1}: the answer for {held!r} came after {last!r} was shown"
              f"{' and WebKit had let go of its context' if context_gone else ''}", flush=True)


def main():
    opts = page_test_options(needs=("VREL_TEST_PAGE_USERS",))
    if opts is None:
        return 1
    host, port, mb = user_mailbox(USER, PASSWORD)
    seed(mb, 3 * ROUNDS)
    gate_dir = tempfile.mkdtemp(prefix="vrel-hold-")
    gate = os.path.join(gate_dir, "open")
    try:
        p = Page(opts, env={"VREL_TEST_HOLD_OPEN": gate}, prefix="vrel-page-late-")
    except BaseException:
        shutil.rmtree(gate_dir, ignore_errors=True)
        raise
    ok = False
    try:
        p.write_accounts([custom_account(USER, "Sent svar", host, port)])
        Page.store_password(USER, PASSWORD)
        p.start()
        p.wait_idle()
        run_steps([("late answers after the page moved on", lambda: late_rounds(p, gate))])
        p.end()
        ok = True
    finally:
        shutil.rmtree(gate_dir, ignore_errors=True)  # a failed round must not leave an open held
        p.finish(ok)
        mb.close()
    return 0


if __name__ == "__main__":
    sys.exit(run_page_test(main, renders_mail=True))
