#!/usr/bin/env bash
# Throw-away CA and server certificate for the loopback test servers.
#   usage: make-test-ca.sh <out-dir> <ip> [<ip>...]
# The server certificate names "localhost", any name under example.test (so tests can route
# provider-like names such as imap.example.test to these servers) and the given addresses.
# Writes ca.crt, ca.key, server.crt, server.key, and trust.pem (system roots + ca.crt).
set -euo pipefail
out="$1"; shift
mkdir -p "$out"
cd "$out"
[ -s server.crt ] && exit 0
san="DNS:localhost,DNS:*.example.test"
for ip in "$@"; do san="$san,IP:$ip"; done
openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Vrel Test CA" \
  -keyout ca.key -out ca.crt \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout server.key -out server.csr 2>/dev/null
printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' \
  "$san" > server.ext
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 3650 \
  -extfile server.ext -out server.crt 2>/dev/null
rm -f server.csr server.ext ca.srl
chmod 644 server.key  # read by the unprivileged SMTP test server and the fake servers
cat /etc/ssl/certs/ca-certificates.crt ca.crt > trust.pem
