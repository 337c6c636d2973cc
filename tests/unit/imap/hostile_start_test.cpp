// Servers that try to hold a connection: a start of the conversation (greeting, TLS, LOGIN)
// trickled byte by byte, and a literal announced far past the cap. Scripted servers on loopback,
// with the limit of the conversation's start shortened from its 20 s.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/app_error.h"
#include "fake_server_tcp.h"
#include "imap/session.h"
#include "routes.h"

using namespace vrel;
using namespace vrel::imap;
using namespace std::chrono_literals;
using vrel::test::FakeScript;
using vrel::test::FakeServer;

namespace {

// The bytes one at a time, `gap` apart.
FakeScript& trickle(FakeScript& s, const std::string& bytes, std::chrono::milliseconds gap) {
  for (char c : bytes) s.send(std::string(1, c)).pause(gap);
  return s;
}

ConnectRequest request_for(const std::string& host, uint16_t port) {
  ConnectRequest r;
  r.host = host;
  r.port = port;
  r.user = "anna";
  r.password = "hemligt";
  r.tls = net::TlsConfig{FakeServer::ca_file()};
  // Each wait is long enough for every trickled byte; only the limit of the start can strike.
  r.timeouts = net::Timeouts::uniform(5s);
  r.timeouts.until_login = 1s;
  return r;
}

}  // namespace

TEST(ImapHostileStart, TheStartOfTheConversationHasOneLimitHoweverTheBytesTrickle) {
  struct Case {
    const char* name;
    bool login_expected;  // whether the program got as far as sending LOGIN
    std::function<void(FakeScript&)> script;
  };
  // Every case would log in without the limit: the whole greeting and the answers do come.
  const std::vector<Case> cases = {
      {"greeting trickled over 2.4 s", false,
       [](FakeScript& s) {
         trickle(s, "* OK ready for you\r\n", 120ms).expect_line("a1 LOGIN \"anna\" \"hemligt\"").send_line("a1 OK");
       }},
      {"LOGIN answer trickled over 2.4 s", true,
       [](FakeScript& s) {
         s.send_line("* OK ready").expect_line("a1 LOGIN \"anna\" \"hemligt\"");
         trickle(s, "a1 OK logged in\r\n", 150ms);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(FakeServer::Tls);
    c.script(server.on_connection());
    server.start();
    auto s = connect_session(request_for(server.host(), server.port()));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind, ErrorKind::Offline);
    EXPECT_EQ(s.error().message, offline_error().message);
    const auto lines = server.lines();
    EXPECT_EQ(!lines.empty() && lines[0].rfind("a1 LOGIN", 0) == 0, c.login_expected);
  }
}

TEST(ImapHostileStart, GreetingStarttlsAndLoginCountTogether) {
  // On the STARTTLS port each step stays well inside the limit on its own (0.45 s of 1 s), but
  // the three together do not.
  FakeServer server(FakeServer::Plain);
  auto& s = server.on_connection();
  trickle(s, "* OK hi\r\n", 50ms).expect_line("a1 STARTTLS");
  trickle(s, "a1 OK go\r\n", 45ms).start_tls().expect_line("a1 LOGIN \"anna\" \"hemligt\"");
  trickle(s, "a1 OK in\r\n", 45ms).expect_line("a2 CAPABILITY").send("* CAPABILITY IMAP4rev1\r\na2 OK\r\n");
  server.start();
  vrel::test::ScopedRoutes routes;
  routes.add("localhost", 143, server.host(), server.port());
  auto r = connect_session(request_for("localhost", 143));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Offline);
  // The greeting alone was within the limit: the limit struck in a later step.
  const auto lines = server.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "a1 STARTTLS");
}

TEST(ImapHostileStart, ATrickledTlsHandshakeIsGivenUpAsOffline) {
  // A TLS record header announcing 16 KiB, then its bytes one at a time for 8 s, then nothing.
  FakeServer server(FakeServer::Plain);
  auto& s = server.on_connection();
  s.send(std::string("\x16\x03\x03\x40\x00", 5));
  for (int i = 0; i < 160; ++i) s.send(std::string(1, '\0')).pause(50ms);
  s.stall();
  server.start();
  const auto t0 = std::chrono::steady_clock::now();
  auto r = connect_session(request_for(server.host(), server.port()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Offline);
  // Only the time tells the limit from the read time-out here: without it the handshake would
  // wait for the whole trickle (8 s) and a read time-out (5 s) after it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
}

TEST(ImapHostileStart, TheLimitEndsWithTheLogin) {
  // After the login a command may take longer than the whole start was allowed.
  FakeServer server(FakeServer::Tls);
  server.on_connection()
      .send_line("* OK ready")
      .expect_line("a1 LOGIN \"anna\" \"hemligt\"")
      .send_line("a1 OK")
      .expect_line("a2 CAPABILITY")
      .send("* CAPABILITY IMAP4rev1\r\na2 OK\r\n")
      .expect_line("a3 NOOP")
      .pause(1500ms)
      .send_line("a3 OK")
      .read_until_close();
  server.start();
  auto s = connect_session(request_for(server.host(), server.port()));
  ASSERT_TRUE(s.ok()) << s.error().message;
  auto n = s->noop();
  EXPECT_TRUE(n.ok()) << n.failure().description;
  s->close();
}

namespace {

// A server that announces a literal and then sends its bytes without end, counting them.
class EndlessLiteral final : public ImapTransport {
 public:
  explicit EndlessLiteral(std::string announcement) : head_(std::move(announcement)) {}
  net::NetResult<std::size_t> read_some(char* buf, std::size_t len) override {
    if (!written_) return net::NetError(net::NetErrorKind::Io, "timed out", "reading: TimedOut");
    if (!head_.empty()) {
      std::size_t n = std::min(len, head_.size());
      head_.copy(buf, n);
      head_.erase(0, n);
      return n;
    }
    std::fill(buf, buf + len, 'x');
    body_read += len;
    return len;
  }
  net::NetStatus write_all(std::string_view) override {
    written_ = true;
    return {};
  }
  net::NetStatus start_tls() override { return {}; }
  void close() override { closed = true; }
  std::size_t body_read = 0;
  bool closed = false;

 private:
  std::string head_;
  bool written_ = false;
};

}  // namespace

TEST(ImapHostileStart, ALiteralPastTheCapDropsTheConnectionAtOnce) {
  for (const char* size : {"67108865", "2147483648", "999999999999"}) {
    SCOPED_TRACE(size);
    auto t = std::make_unique<EndlessLiteral>(std::string("* 1 FETCH (UID 7 BODY[] {") + size + "}\r\n");
    EndlessLiteral* wire = t.get();
    ImapSession s(std::move(t));
    auto f = s.uid_fetch(SequenceSet::single(7), kBodyItems);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.failure().kind, FailureKind::TooLarge);
    EXPECT_EQ(imap_error_record(f.failure()).kind, ErrorKind::Offline);
    EXPECT_EQ(imap_error_record(f.failure()).message, offline_error().message);
    EXPECT_TRUE(s.broken());
    EXPECT_TRUE(wire->closed);
    EXPECT_EQ(wire->body_read, 0u);  // not one byte of the literal was read
  }
}
