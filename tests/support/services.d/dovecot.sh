#!/usr/bin/env bash
# Two throw-away Dovecot IMAP servers for the tests, on loopback addresses of their own, on the
# real ports 143 (STARTTLS) and 993 (TLS) (with-services gives each run a network of its own):
#   main:    full Dovecot (MOVE, UIDPLUS, special-use folders for user1..user5)
#   no-move: the same users, but MOVE and UIDPLUS are not announced
#   prefix:  the same users with INBOX only, personal folders under "INBOX." with "." between
#            names (as many hosting servers keep them)
# A third address reaches the main server under a name its certificate does not carry.
#   usage: dovecot.sh start|stop   (needs VREL_TEST_RUN_DIR; writes $VREL_TEST_RUN_DIR/dovecot.env)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
servers="$here/../servers"
run="${VREL_TEST_RUN_DIR:?VREL_TEST_RUN_DIR is not set}"
base="$run/dovecot"

# Post-login capabilities of Dovecot 2.3 without MOVE and UIDPLUS.
caps_without_move="IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT SORT=DISPLAY THREAD=REFERENCES THREAD=REFS THREAD=ORDEREDSUBJECT MULTIAPPEND URL-PARTIAL CATENATE UNSELECT CHILDREN NAMESPACE LIST-EXTENDED I18NLEVEL=1 CONDSTORE QRESYNC ESEARCH ESORT SEARCHRES WITHIN CONTEXT=SEARCH LIST-STATUS BINARY SNIPPET=FUZZY PREVIEW=FUZZY PREVIEW STATUS=SIZE SAVEDATE LITERAL+ NOTIFY SPECIAL-USE"

# helpers1 is the mail-server helpers' own test user: clearing a user another test program is
# using would empty its folders under it.
special_users="user1@example.test user2@example.test user3@example.test user4@example.test user5@example.test helpers1@example.test"
plain_users="user6@example.test user7@example.test user8@example.test user9@example.test"
# Users that tests add as accounts through the program itself (INBOX only at the start).
setup_users="setup1@example.test setup2@example.test setup3@example.test setup4@example.test"
# Users of the synchronisation's own server tests, with the special-use folders like user1..user5.
sync_users="sync1@example.test sync2@example.test sync3@example.test"
# The page tests' own users (special-use folders), so they never share a mailbox with other tests.
page_users="page1@example.test page2@example.test reader1@example.test page3@example.test page4@example.test page5@example.test page6@example.test page7@example.test page8@example.test names1@example.test bidi1@example.test attach1@example.test pictures1@example.test late1@example.test bodies1@example.test"
# A password with the characters IMAP quoting must escape.
quote_user="quote@example.test"
quote_password='q"uo\te pw'

ports_free() {  # ports_free <addr> <port>...
  /usr/bin/python3 - "$@" <<'PY'
import socket, sys
addr = sys.argv[1]
for p in sys.argv[2:]:
    s = socket.socket()
    try:
        s.bind((addr, int(p)))
    except OSError:
        sys.exit(1)
    finally:
        s.close()
PY
}

wait_port() {  # wait_port <addr> <port>
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "dovecot.sh: nothing listens on $1:$2" >&2
  return 1
}

make_instance() {  # make_instance <name> <dir> <listen> <capability line> [separator] [prefix]
  local name="$1" dir="$2" listen="$3" caps="$4" separator="${5:-/}" prefix="${6:-}"
  mkdir -p "$dir/run" "$dir/state" "$dir/mail"
  chown nobody:nogroup "$dir/mail"
  sed -e "s|@NAME@|$name|g" -e "s|@DIR@|$dir|g" -e "s|@LISTEN@|$listen|g" \
      -e "s|@TLS@|$run/tls|g" -e "s|@USERS@|$base/users|g" -e "s|@MAIL@|$dir/mail|g" \
      -e "s|@CAPABILITY@|$caps|g" -e "s|@SEPARATOR@|$separator|g" -e "s|@PREFIX@|$prefix|g" \
      "$servers/dovecot.conf.in" > "$dir/dovecot.conf"
  doveconf -c "$dir/dovecot.conf" -n >/dev/null
  dovecot -c "$dir/dovecot.conf"
}

start() {
  # The run folder is private (0700); Dovecot's unprivileged processes must pass through it.
  chmod 711 "$run"
  mkdir -p "$base"
  chmod 755 "$base"
  local a b c d found=""
  for _ in $(seq 1 30); do
    local net="127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1))"
    a="$net.10"; b="$net.11"; c="$net.12"; d="$net.13"
    if ports_free "$a" 143 993 && ports_free "$b" 143 993 && ports_free "$c" 143 993 && ports_free "$d" 143 993; then
      found=1
      break
    fi
  done
  if [ -z "$found" ]; then
    echo "dovecot.sh: no loopback address has 143 and 993 free; they are held by:" >&2
    ss -Hltnp '( sport = :143 or sport = :993 )' >&2 || true
    if [ "${VREL_SERVICES_NET:-}" = shared ] && [ "$(id -u)" -eq 0 ]; then
      echo "dovecot.sh: this run has no network of its own (${VREL_SERVICES_NET_WHY:-see tests/support/with-services})" >&2
    else
      echo "dovecot.sh: run the tests as root so they get a network of their own (tests/support/with-services)" >&2
    fi
    exit 1
  fi

  bash "$servers/make-test-ca.sh" "$run/tls" "$a" "$c" "$d" 127.0.0.1 ::1

  : > "$base/users"
  for u in $special_users $plain_users $setup_users $sync_users $page_users; do
    printf '%s:{PLAIN}secret-%s::::::\n' "$u" "${u%%@*}" >> "$base/users"
  done
  printf '%s:{PLAIN}%s::::::\n' "$quote_user" "$quote_password" >> "$base/users"
  chmod 644 "$base/users"

  make_instance vrel-test-main "$base/main" "$a, $b" ""
  make_instance vrel-test-nomove "$base/nomove" "$c" "imap_capability = $caps_without_move"
  make_instance vrel-test-prefix "$base/prefix" "$d" "" "." "INBOX."
  wait_port "$a" 143; wait_port "$a" 993; wait_port "$c" 143; wait_port "$c" 993; wait_port "$d" 993
  for u in $sync_users; do
    doveadm -c "$base/prefix/dovecot.conf" mailbox status -u "$u" messages INBOX >/dev/null
  done

  for conf in "$base/main/dovecot.conf" "$base/nomove/dovecot.conf"; do
    for u in $special_users $plain_users $setup_users $sync_users $page_users $quote_user; do
      doveadm -c "$conf" mailbox status -u "$u" messages INBOX >/dev/null  # creates the maildir
    done
    for u in $special_users $sync_users $page_users; do
      doveadm -c "$conf" mailbox create -s -u "$u" Drafts Sent Trash Junk Archive
    done
  done

  {
    printf 'export VREL_TEST_CA_FILE=%q\n' "$run/tls/ca.crt"
    printf 'export VREL_TEST_TLS_DIR=%q\n' "$run/tls"
    printf 'export SSL_CERT_FILE=%q\n' "$run/tls/trust.pem"
    printf 'export VREL_TEST_IMAP_HOST=%q\n' "$a"
    printf 'export VREL_TEST_IMAP_STARTTLS_PORT=143\n'
    printf 'export VREL_TEST_IMAP_TLS_PORT=993\n'
    printf 'export VREL_TEST_IMAP_WRONG_NAME_HOST=%q\n' "$b"
    printf 'export VREL_TEST_IMAP_NOMOVE_HOST=%q\n' "$c"
    printf 'export VREL_TEST_IMAP_NOMOVE_STARTTLS_PORT=143\n'
    printf 'export VREL_TEST_IMAP_NOMOVE_TLS_PORT=993\n'
    printf 'export VREL_TEST_IMAP_PREFIX_HOST=%q\n' "$d"
    printf 'export VREL_TEST_IMAP_PREFIX_TLS_PORT=993\n'
    printf 'export VREL_TEST_DOVECOT_PREFIX_CONF=%q\n' "$base/prefix/dovecot.conf"
    printf 'export VREL_TEST_DOVECOT_CONF=%q\n' "$base/main/dovecot.conf"
    printf 'export VREL_TEST_DOVECOT_NOMOVE_CONF=%q\n' "$base/nomove/dovecot.conf"
    printf 'export VREL_TEST_MAIL_ROOT=%q\n' "$base/main/mail"
    printf 'export VREL_TEST_NOMOVE_MAIL_ROOT=%q\n' "$base/nomove/mail"
    printf 'export VREL_TEST_SPECIAL_USE_USERS=%q\n' "$special_users"
    printf 'export VREL_TEST_PLAIN_USERS=%q\n' "$plain_users"
    printf 'export VREL_TEST_SETUP_USERS=%q\n' "$setup_users"
    printf 'export VREL_TEST_SYNC_USERS=%q\n' "$sync_users"
    printf 'export VREL_TEST_PAGE_USERS=%q\n' "$page_users"
    printf 'export VREL_TEST_USER=%q\n' "user1@example.test"
    printf 'export VREL_TEST_PASSWORD=%q\n' "secret-user1"
    printf 'export VREL_TEST_QUOTE_USER=%q\n' "$quote_user"
    printf 'export VREL_TEST_QUOTE_PASSWORD=%q\n' "$quote_password"
  } > "$run/dovecot.env"
}

stop() {
  for conf in "$base/main/dovecot.conf" "$base/nomove/dovecot.conf" "$base/prefix/dovecot.conf"; do
    [ -f "$conf" ] || continue
    local pidfile pid=""
    pidfile="$(dirname "$conf")/run/master.pid"
    [ -f "$pidfile" ] && pid="$(cat "$pidfile")"
    dovecot -c "$conf" stop 2>/dev/null || true
    if [ -n "$pid" ]; then
      for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
      kill "$pid" 2>/dev/null || true
    fi
  done
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
