// Sending a 10 MB message through the SMTP client (connect, TLS, EHLO, AUTH, MAIL, RCPT, DATA
// with dot-stuffing, QUIT) against a bare client that writes the same bytes over the same kind
// of TLS connection to the same server (port 465), reading only the reply codes.
//   tests/support/with-services build-bench/bench/smtp/bench_smtp [--runs N] [--mb N]
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../common/mail_servers.h"
#include "../common/measure.h"
#include "net/stream.h"
#include "smtp/data.h"
#include "smtp/transport.h"
#include "test_account.h"

using namespace vrel;
using Clock = std::chrono::steady_clock;

namespace {

// A message of about `bytes` bytes: headers and base64-like lines of 76 characters, every
// 1000th line starting with a dot.
std::string make_message(size_t bytes) {
  std::string m =
      "From: <bench@example.test>\r\nTo: <mottagare@annan.test>\r\nSubject: Stort prov\r\n"
      "MIME-Version: 1.0\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  std::string line;
  for (int i = 0; i < 76; ++i) line += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i * 7) % 64];
  for (size_t n = 0; m.size() < bytes; ++n) {
    if (n % 1000 == 999) m += '.';
    m += line;
    m += "\r\n";
  }
  return m;
}

bool expect(net::Stream& s, const char* code) {
  for (;;) {
    auto l = s.read_line();
    if (!l || l->size() < 4 || l->compare(0, 3, code) != 0) return false;
    if ((*l)[3] == ' ') return true;
  }
}

bool bare_send(const test::MailServerEnv& env, const std::string& wire) {
  auto s = net::Stream::connect_tls(env.smtp_host, env.smtp_tls_port, net::Timeouts::uniform(std::chrono::seconds(60)));
  if (!s) return false;
  std::string token;
  token += '\0';
  token += env.user;
  token += '\0';
  token += env.password;
  std::string b64(4 * ((token.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), reinterpret_cast<const unsigned char*>(token.data()),
                  static_cast<int>(token.size()));
  return expect(*s, "220") && s->write_all("EHLO bench\r\n").ok() && expect(*s, "250") &&
         s->write_all("AUTH PLAIN " + b64 + "\r\n").ok() && expect(*s, "235") &&
         s->write_all("MAIL FROM:<" + env.user + ">\r\n").ok() && expect(*s, "250") &&
         s->write_all("RCPT TO:<mottagare@annan.test>\r\n").ok() && expect(*s, "250") &&
         s->write_all("DATA\r\n").ok() && expect(*s, "354") && s->write_all(wire).ok() && expect(*s, "250") &&
         s->write_all("QUIT\r\n").ok() && expect(*s, "221");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  size_t mb = 10;
  for (int i = 1; i + 1 < argc; ++i) {
    if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--mb")) mb = static_cast<size_t>(std::atoi(argv[i + 1]));
  }
  const auto& env = bench::mail_servers_or_exit([](const test::MailServerEnv& e) { return !e.smtp_host.empty(); });
  const std::string raw = make_message(mb * 1024 * 1024);
  const std::string wire = smtp::encode_data(raw);  // the bare side gets its bytes ready-made

  Account a = test::custom_account(env.user, env.host, env.tls_port);
  a.smtp_host = env.smtp_host;
  a.smtp_port = env.smtp_tls_port;
  std::vector<double> ours, bare;
  for (int r = 0; r < runs; ++r) {
    for (int side = 0; side < 2; ++side) {
      bool vrel_side = (r + side) % 2 == 0;  // alternate which side goes first
      auto t = Clock::now();
      bool ok = vrel_side ? smtp::send_message(a, env.password, {env.user, {"mottagare@annan.test"}}, raw).ok()
                          : bare_send(env, wire);
      double secs = std::chrono::duration<double>(Clock::now() - t).count();
      if (!ok) {
        std::fprintf(stderr, "run %d: the %s side failed\n", r, vrel_side ? "vrel" : "bare");
        return 1;
      }
      (vrel_side ? ours : bare).push_back(secs);
    }
  }
  double o = bench::median(ours), b = bench::median(bare), ratio = o / b;
  std::printf("send %zu MB over TLS (465): %.3f s vs bare %.3f s (%.2f)%s  [%d runs]\n", mb, o, b, ratio,
              ratio > 1.3 ? " (over 1.3)" : "", runs);
  return 0;
}
