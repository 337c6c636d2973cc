#!/usr/bin/env bash
# Loopback SMTP server for the tests (aiosmtpd), on the main Dovecot server's address:
#   587 STARTTLS (required), 465 TLS from the first byte, 25 without STARTTLS.
# Logs in the Dovecot users and delivers into their Maildir INBOX, so a sent message can be
# read back over IMAP. Runs after dovecot.sh (its env must exist).
#   usage: smtp.sh start|stop   (needs VREL_TEST_RUN_DIR; writes $VREL_TEST_RUN_DIR/smtp.env)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
servers="$here/../servers"
run="${VREL_TEST_RUN_DIR:?VREL_TEST_RUN_DIR is not set}"
base="$run/smtp"

start() {
  if [ -z "${VREL_TEST_IMAP_HOST:-}" ]; then
    [ -f "$run/dovecot.env" ] || { echo "smtp.sh: start dovecot.sh first" >&2; exit 1; }
    set -a; . "$run/dovecot.env"; set +a
  fi
  local host="$VREL_TEST_IMAP_HOST"
  mkdir -p "$base/spool"
  rm -f "$base/ready"
  /usr/bin/python3 "$servers/smtp_server.py" --host "$host" \
    --starttls-port 587 --tls-port 465 --plain-port 25 \
    --cert "$VREL_TEST_TLS_DIR/server.crt" --key "$VREL_TEST_TLS_DIR/server.key" \
    --users "$run/dovecot/users" --mail-root "$VREL_TEST_MAIL_ROOT" \
    --spool "$base/spool" --ready-file "$base/ready" --command-log "$base/commands.log" \
    >"$base/smtp.log" 2>&1 </dev/null &
  echo $! > "$base/pid"
  for _ in $(seq 1 200); do
    [ -s "$base/ready" ] && break
    kill -0 "$(cat "$base/pid")" 2>/dev/null || { cat "$base/smtp.log" >&2; exit 1; }
    sleep 0.05
  done
  [ -s "$base/ready" ] || { echo "smtp.sh: server did not start" >&2; cat "$base/smtp.log" >&2; exit 1; }

  {
    printf 'export VREL_TEST_SMTP_HOST=%q\n' "$host"
    printf 'export VREL_TEST_SMTP_STARTTLS_PORT=587\n'
    printf 'export VREL_TEST_SMTP_TLS_PORT=465\n'
    printf 'export VREL_TEST_SMTP_PLAIN_PORT=25\n'
    printf 'export VREL_TEST_SMTP_SPOOL=%q\n' "$base/spool"
    printf 'export VREL_TEST_SMTP_COMMAND_LOG=%q\n' "$base/commands.log"
  } > "$run/smtp.env"
}

stop() {
  [ -f "$base/pid" ] || return 0
  local pid
  pid="$(cat "$base/pid")"
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$base/pid"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
