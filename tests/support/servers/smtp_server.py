#!/usr/bin/python3
"""Loopback SMTP server for the tests (Debian python3-aiosmtpd; run with /usr/bin/python3).

  --starttls-port: STARTTLS required, AUTH PLAIN/LOGIN only after it
  --tls-port:      TLS from the first byte, AUTH required
  --plain-port:    never offers STARTTLS (for clients that must refuse to go on)

Users and passwords come from the Dovecot passwd-file. Every accepted message is kept in the
spool (<n>.eml + <n>.json with the envelope) and delivered into the Maildir INBOX of each
recipient that is one of those users. Recipients that are not: an unknown address at
example.test is refused with 550, a local part "tempfail" gets 451, anything else is
accepted and only spooled.
"""
import argparse
import itertools
import json
import os
import signal
import socket
import ssl
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

LOCAL_DOMAIN = "example.test"
NOBODY = (65534, 65534)


def read_users(path):
    users = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            name, rest = line.split(":", 1)
            password = rest.split(":", 1)[0]
            if password.startswith("{PLAIN}"):
                password = password[len("{PLAIN}"):]
            users[name] = password
    return users


class Delivery:
    counter = itertools.count(1)

    def __init__(self, users, mail_root, spool, implicit_tls=False):
        self.users = users
        self.implicit_tls = implicit_tls
        self.mail_root = mail_root
        self.spool = spool
        os.makedirs(spool, exist_ok=True)
        self.host = socket.gethostname()

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        local, _, domain = address.rpartition("@")
        if local == "tempfail":
            return "451 4.3.0 Try again later"
        if domain.lower() == LOCAL_DOMAIN and address.lower() not in self.users:
            return "550 5.1.1 <%s>: Recipient address rejected: User unknown" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    def deliver(self, user, data, n):
        maildir = os.path.join(self.mail_root, user, "Maildir")
        for sub in ("tmp", "new", "cur"):
            path = os.path.join(maildir, sub)
            if not os.path.isdir(path):
                os.makedirs(path, exist_ok=True)
                os.chown(path, *NOBODY)
        name = "%d.M%dP%dQ%d.%s" % (int(time.time()), time.time_ns() % 1000000, os.getpid(), n, self.host)
        tmp = os.path.join(maildir, "tmp", name)
        with open(tmp, "wb") as f:
            f.write(data)
        os.chown(tmp, *NOBODY)
        os.rename(tmp, os.path.join(maildir, "new", name))

    async def handle_DATA(self, server, session, envelope):
        n = next(self.counter)
        data = envelope.original_content
        with open(os.path.join(self.spool, "%d.eml" % n), "wb") as f:
            f.write(data)
        delivered = []
        for rcpt in envelope.rcpt_tos:
            user = rcpt.lower()
            if user in self.users:
                self.deliver(user, data, n)
                delivered.append(user)
        meta = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "delivered": delivered,
            "tls": bool(session.ssl) or self.implicit_tls,
            "auth": session.auth_data if session.authenticated else None,
            "peer": session.peer[0] if session.peer else None,
        }
        with open(os.path.join(self.spool, "%d.json" % n), "w", encoding="utf-8") as f:
            json.dump(meta, f)
        print("stored message %d from %s to %s" % (n, envelope.mail_from, envelope.rcpt_tos), flush=True)
        return "250 2.0.0 OK queued as %d" % n


class LoggingController(Controller):
    """Writes "<port> <VERB>" for every command that reaches the server (never its arguments),
    so tests can tell what a client sent, e.g. that no AUTH came before STARTTLS."""

    def __init__(self, *args, command_log=None, **kwargs):
        super().__init__(*args, **kwargs)
        self.command_log = command_log

    def factory(self):
        smtp = SMTP(self.handler, **self.SMTP_kwargs)
        if self.command_log:
            port, path = self.port, self.command_log

            def logged(verb, method):
                async def run(arg):
                    with open(path, "a", encoding="utf-8") as f:
                        f.write("%d %s\n" % (port, verb))
                    return await method(arg)
                return run

            smtp._smtp_methods = {v: logged(v, m) for v, m in smtp._smtp_methods.items()}
        return smtp


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--starttls-port", type=int, required=True)
    ap.add_argument("--tls-port", type=int, required=True)
    ap.add_argument("--plain-port", type=int, required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--users", required=True)
    ap.add_argument("--mail-root", required=True)
    ap.add_argument("--spool", required=True)
    ap.add_argument("--ready-file", required=True)
    ap.add_argument("--command-log")
    args = ap.parse_args()

    users = {k.lower(): v for k, v in read_users(args.users).items()}

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = False
        login = None
        if isinstance(auth_data, LoginPassword):
            login = auth_data.login.decode("utf-8", "replace")
            # Passwords are read at every login, like Dovecot's, so a test can change one.
            try:
                current = {k.lower(): v for k, v in read_users(args.users).items()}
            except (OSError, ValueError):
                current = users
            ok = current.get(login.lower()) == auth_data.password.decode("utf-8", "replace")
        return AuthResult(success=ok, handled=False, auth_data=login if ok else None)

    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(args.cert, args.key)
    handler = Delivery(users, args.mail_root, args.spool)
    implicit_handler = Delivery(users, args.mail_root, args.spool, implicit_tls=True)
    common = dict(hostname=args.host, server_hostname="localhost", authenticator=authenticator,
                  command_log=args.command_log)
    controllers = [
        LoggingController(handler, port=args.starttls_port, tls_context=ctx, require_starttls=True,
                   auth_required=True, auth_require_tls=True, **common),
        # aiosmtpd cannot tell that a wrapped socket is secure, hence auth_require_tls=False.
        LoggingController(implicit_handler, port=args.tls_port, ssl_context=ctx, auth_required=True,
                   auth_require_tls=False, **common),
        LoggingController(handler, port=args.plain_port, auth_required=True, auth_require_tls=False, **common),
    ]
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
    for c in controllers:
        c.start()
    with open(args.ready_file, "w") as f:
        f.write(str(os.getpid()))
    print("listening on %s ports %d (STARTTLS) %d (TLS) %d (plain)"
          % (args.host, args.starttls_port, args.tls_port, args.plain_port), flush=True)
    signal.sigwait({signal.SIGINT, signal.SIGTERM})
    for c in controllers:
        c.stop()


if __name__ == "__main__":
    main()
