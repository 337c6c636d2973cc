// TLS set-up against the scripted server: STARTTLS hygiene, server name, trust settings.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "build_config.h"
#include "core/app_error.h"
#include "fake_server_tcp.h"
#include "net/stream.h"
#include "net/tls_context.h"
#include "temp_dir.h"

namespace vrel::net {
namespace {

using namespace std::chrono_literals;
using test::FakeServer;

// Checks what Stream does around a TLS handshake: what it throws away when upgrading, which server
// name it sends, what is left of the connection after a failure, and which files add_extra_root
// accepts. The connection tests script a FakeServer before start() and pass its CA as extra root.
// Where they look at what the server saw, they call wait_done() first, so that lines(), sni() and
// errors() are read after the script has ended. The remaining tests need no server and work on
// certificate files or default values.
Timeouts quick() {
  Timeouts t;
  t.connect = 2s;
  t.read = 2s;
  t.write = 2s;
  return t;
}

TEST(StreamTls, StartTlsDropsPlainBytesSentAfterTheAnswer) {
  FakeServer server;
  // The answer and the injected line go out in a single send, so the second line may already sit
  // in the client's buffer when the handshake begins.
  server.on_connection()
      .send_line("* OK ready")
      .expect_line("a1 STARTTLS")
      .send("a1 OK Begin TLS\r\n* 1 EXISTS injected\r\n")
      .start_tls()
      .send_line("* OK secure")
      .expect_line("a1 NOOP")
      .close();
  server.start();

  auto s = Stream::connect(server.host(), server.port(), quick());
  ASSERT_TRUE(s.ok()) << s.error().diagnostic;
  ASSERT_EQ(*s->read_line(), "* OK ready");
  ASSERT_TRUE(s->write_all("a1 STARTTLS\r\n").ok());
  ASSERT_EQ(*s->read_line(), "a1 OK Begin TLS");
  auto t = s->start_tls(server.host(), TlsConfig{FakeServer::ca_file()});
  ASSERT_TRUE(t.ok()) << t.error().diagnostic;
  EXPECT_TRUE(s->is_tls());
  // Were the buffered plain bytes kept, this read would return "* 1 EXISTS injected" as if it had
  // come encrypted.
  auto line = s->read_line();
  ASSERT_TRUE(line.ok()) << line.error().diagnostic;
  EXPECT_EQ(*line, "* OK secure");
  ASSERT_TRUE(s->write_all("a1 NOOP\r\n").ok());
  ASSERT_TRUE(server.wait_done());
  EXPECT_EQ(server.lines(), (std::vector<std::string>{"a1 STARTTLS", "a1 NOOP"}));
  EXPECT_TRUE(server.errors().empty());
}

TEST(StreamTls, SendsTheHostNameAsServerNameButNotAnAddress) {
  FakeServer server(FakeServer::Tls);
  // One script for each expected connection, used in the order the clients connect; sni(0) and
  // sni(1) below follow the same order.
  server.on_connection().send_line("* OK").close();
  server.on_connection().send_line("* OK").close();
  server.start();
  auto by_name = Stream::connect_tls("localhost", server.port(), quick(), TlsConfig{FakeServer::ca_file()});
  ASSERT_TRUE(by_name.ok()) << by_name.error().diagnostic;
  // Server name indication carries host names only, so an address literal must leave it empty. The
  // certificate still has to cover the address for this connect to succeed.
  auto by_address = Stream::connect_tls("127.0.0.1", server.port(), quick(), TlsConfig{FakeServer::ca_file()});
  ASSERT_TRUE(by_address.ok()) << by_address.error().diagnostic;
  ASSERT_TRUE(server.wait_done());
  EXPECT_EQ(server.sni(0), "localhost");
  EXPECT_EQ(server.sni(1), "");
}

// "localhost" resolves to ::1 first where /etc/hosts lists it so (Debian's default), and the
// client tries the first address only: the scripted server must answer on both loopbacks.
TEST(StreamTls, ScriptedServerAnswersOnBothLoopbackAddresses) {
  int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 any6{};
  any6.sin6_family = AF_INET6;
  any6.sin6_addr = in6addr_loopback;
  // A socket may be created even where ::1 is not set up, so the bind is the real test. Port zero
  // avoids a clash, and a failed socket is neither bound nor closed.
  bool has_v6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&any6), sizeof any6) == 0;
  if (probe >= 0) ::close(probe);
  if (!has_v6) GTEST_SKIP() << "no IPv6 loopback on this machine";

  FakeServer server(FakeServer::Tls);
  server.on_connection().send_line("* OK").close();
  server.on_connection().send_line("* OK").close();
  server.start();
  // Both addresses use the same port number, so the server has to listen on it twice.
  for (const char* address : {"::1", "127.0.0.1"}) {
    auto s = Stream::connect_tls(address, server.port(), quick(), TlsConfig{FakeServer::ca_file()});
    ASSERT_TRUE(s.ok()) << address << ": " << s.error().diagnostic;
    auto line = s->read_line();
    ASSERT_TRUE(line.ok()) << address << ": " << line.error().diagnostic;
    EXPECT_EQ(*line, "* OK") << address;
  }
  ASSERT_TRUE(server.wait_done());
  EXPECT_TRUE(server.errors().empty());
}

TEST(StreamTls, PlainServerOnATlsPortIsASecureConnectionFailure) {
  FakeServer server;
  // Reading until the client closes keeps the server from hanging up first, so the failure comes
  // from plain text where a TLS record was due.
  server.on_connection().send_line("* OK IMAP4rev1 ready, no TLS here").read_until_close();
  server.start();
  auto s = Stream::connect_tls(server.host(), server.port(), quick(), TlsConfig{FakeServer::ca_file()});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, NetErrorKind::TlsHandshake);
  EXPECT_FALSE(s.error().message.empty());
  AppError e = user_error_from_tls("imap.example.test", s.error());
  // The server did answer, so this is not Offline, unlike a handshake that times out.
  EXPECT_EQ(e.kind, ErrorKind::Other) << s.error().diagnostic;
  EXPECT_NE(e.message.find("imap.example.test"), std::string::npos);
}

TEST(StreamTls, FailedStartTlsClosesTheConnection) {
  FakeServer server;
  // After its OK the server only reads, so it would record anything the client sent in plain text
  // after the failed upgrade.
  server.on_connection().send_line("* OK ready").expect_line("a1 STARTTLS").send_line("a1 OK go").read_until_close();
  server.start();
  auto s = Stream::connect(server.host(), server.port(), quick());
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->read_line().ok());
  ASSERT_TRUE(s->write_all("a1 STARTTLS\r\n").ok());
  ASSERT_TRUE(s->read_line().ok());
  // The fake never answers the hello: the handshake stalls and fails on the read time-out.
  s->set_read_timeout(std::chrono::milliseconds(200));
  auto r = s->start_tls(server.host(), TlsConfig{FakeServer::ca_file()});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, NetErrorKind::TlsHandshake);
  // The connection must not fall back to plain text: a caller that missed the error would
  // otherwise send its password in the clear.
  EXPECT_FALSE(s->is_open());
  auto w = s->write_all("a2 LOGIN \"u\" \"p\"\r\n");
  EXPECT_FALSE(w.ok());
  ASSERT_TRUE(server.wait_done());
  // The same check from the server's side: even if write_all reports failure, no part of the login
  // may have arrived.
  for (auto& line : server.lines()) EXPECT_EQ(line.find("LOGIN"), std::string::npos);
}

// Reads in binary so the bytes stay as they are. A file that cannot be opened gives an empty
// string, not an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(StreamTls, ExtraRootLoadsOnlyFromALoneCertificate) {
  test::TempDir dir;
  std::string cert = read_file(FakeServer::tls_dir() + "/server.crt");
  std::string ca = read_file(FakeServer::ca_file());
  std::string key = read_file(FakeServer::tls_dir() + "/server.key");
  // Writes a file in the temporary directory and returns its path. The stream is a temporary, so
  // it is flushed and closed before the path is used.
  auto write = [&](const char* name, const std::string& text) {
    std::string p = (dir.path() / name).string();
    std::ofstream(p, std::ios::binary) << text;
    return p;
  };
  // Exactly one certificate and nothing else may load: a second certificate or a private key in
  // the file makes the whole file refused, as do junk text, a missing file and an empty path.
  struct Case {
    std::string path;
    bool loads;
  } cases[] = {
      {write("one.pem", ca), true},
      {write("two.pem", ca + cert), false},
      {write("with-key.pem", ca + key), false},
      {write("junk.pem", "not a certificate\n"), false},
      {(dir.path() / "missing.pem").string(), false},
      {"", false},
  };
  for (auto& c : cases) {
    // A fresh store for each case, so nothing added by an earlier file can affect the next. EXPECT
    // rather than ASSERT lets the loop reach the free below.
    X509_STORE* store = X509_STORE_new();
    EXPECT_EQ(add_extra_root(store, c.path), c.loads) << c.path;
    X509_STORE_free(store);
  }
}

TEST(StreamTls, DefaultExtraRootIsTheBuildSettingAndLoads) {
  TlsConfig tls;
  EXPECT_EQ(tls.extra_root_file, vrel::build::kExtraRootCa);
  // The setting itself is checked on every machine; loading it only where the file can be opened.
  if (!std::ifstream(tls.extra_root_file)) GTEST_SKIP() << tls.extra_root_file << " is not installed";
  X509_STORE* store = X509_STORE_new();
  EXPECT_TRUE(add_extra_root(store, tls.extra_root_file));
  X509_STORE_free(store);
}

// The numbers are written out here, so changing a default in Timeouts means changing this test
// too. The read limit rises from 20 to 90 seconds after login, but the Dovecot login test shows
// the caller making that switch through set_read_timeout.
TEST(StreamTls, DefaultTimeoutsAreTheImapOnes) {
  Timeouts t;
  EXPECT_EQ(t.connect, 12s);
  EXPECT_EQ(t.read, 20s);
  EXPECT_EQ(t.read_after_login, 90s);
  EXPECT_EQ(t.write, 90s);
  EXPECT_EQ(t.until_login, 20s);  // greeting, TLS and LOGIN together
}

}  // namespace
}  // namespace vrel::net
