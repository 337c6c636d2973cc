#!/usr/bin/python3
"""A release feed on loopback for the update tests.

Serves the files of --dir over HTTPS (certificate --cert/--key) and, for the refusal cases, over
plain HTTP as well. Both listen on free ports of 127.0.0.1; the first line on stdout is
{"https": port, "http": port}. Besides plain files, the HTTPS side answers:
  /redirect/<file>       302 to the same file over HTTPS
  /redirect-http/<file>  302 to the same file over plain HTTP
  /truncated/<file>      announces the whole length, sends half, closes
  /nolength/<file>       the file without a Content-Length
  /status/<code>         an empty answer with that status
  /paced/<file>?at=a,b&gates=g&length=0
                         sends the file in steps: before step i (up to byte a, up to b, the
                         rest) it waits for a file "<g>-<i>" in --dir (g is "gate" unless
                         given), so a test sees each step arrive on its own; announces the
                         whole length unless length=0
  /hang                  accepts and never answers
Runs until stdin closes.
"""
import argparse
import urllib.parse
import http.server
import json
import os
import ssl
import sys
import threading
import time


def make_handler(root, ports):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def send_file(self, name, length=True, cut=False):
            path = os.path.realpath(os.path.join(root, name))
            if not path.startswith(os.path.realpath(root) + os.sep):
                self.send_error(404)
                return
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError:
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if length:
                self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[: len(data) // 2] if cut else data)
            self.wfile.flush()
            if cut:
                self.close_connection = True

        def send_paced(self, name, query):
            path = os.path.realpath(os.path.join(root, name))
            if not path.startswith(os.path.realpath(root) + os.sep) or not os.path.isfile(path):
                self.send_error(404)
                return
            with open(path, "rb") as f:
                data = f.read()
            q = urllib.parse.parse_qs(query)
            at = [int(x) for x in q.get("at", [""])[0].split(",") if x]
            gates = q.get("gates", ["gate"])[0]
            length = q.get("length", ["1"])[0] != "0"
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if length:
                self.send_header("Content-Length", str(len(data)))
            else:
                self.close_connection = True  # the end of the stream ends the file
            self.end_headers()
            self.wfile.flush()
            prev = 0
            for i, end in enumerate(at + [len(data)]):
                gate = os.path.join(root, f"{gates}-{i}")
                deadline = time.monotonic() + 300
                while not os.path.exists(gate) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.wfile.write(data[prev:end])
                self.wfile.flush()
                prev = end

        def do_GET(self):
            p, _, query = self.path.partition("?")
            if p.startswith("/redirect/"):
                self.redirect(f"https://127.0.0.1:{ports['https']}/" + p[len("/redirect/"):])
            elif p.startswith("/redirect-http/"):
                self.redirect(f"http://127.0.0.1:{ports['http']}/" + p[len("/redirect-http/"):])
            elif p.startswith("/truncated/"):
                self.send_file(p[len("/truncated/"):], cut=True)
            elif p.startswith("/nolength/"):
                self.send_file(p[len("/nolength/"):], length=False)
            elif p.startswith("/status/"):
                self.send_response(int(p[len("/status/"):].split("/")[0]))
                self.send_header("Content-Length", "0")
                self.end_headers()
            elif p.startswith("/paced/"):
                self.send_paced(p[len("/paced/"):], query)
            elif p == "/hang":
                time.sleep(60)
            else:
                self.send_file(p.lstrip("/"))

        def redirect(self, to):
            self.send_response(302)
            self.send_header("Location", to)
            self.send_header("Content-Length", "0")
            self.end_headers()

    return Handler


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    opts = ap.parse_args()

    ports = {}
    handler = make_handler(opts.dir, ports)
    secure = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(opts.cert, opts.key)
    secure.socket = ctx.wrap_socket(secure.socket, server_side=True)
    plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    secure.daemon_threads = plain.daemon_threads = True
    ports["https"] = secure.server_address[1]
    ports["http"] = plain.server_address[1]
    for s in (secure, plain):
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print(json.dumps(ports), flush=True)
    sys.stdin.read()  # the test closes our stdin when it is done


if __name__ == "__main__":
    main()
