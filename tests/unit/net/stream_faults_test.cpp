// Socket failures a real server will not produce on demand: each must come back with the
// kind word that is_network_error looks for, and never as a crash or a hang.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/app_error.h"
#include "fake_server_tcp.h"
#include "loopback_port.h"
#include "net/stream.h"

namespace vrel::net {
namespace {

using namespace std::chrono_literals;
using test::FakeServer;

// Provokes refused, silent, closed and reset connections on loopback and checks which NetErrorKind
// and which word in the diagnostic Stream gives back. A FakeServer script is queued on
// on_connection() before start() and plays while the test connects. The limits here keep a silent
// peer from holding up the run: a read gives up after 300 ms, so a pause before something the
// client is waiting to read must stay well below that. The backlog test builds its own listening
// socket, since it needs connects that nobody accepts.
Timeouts quick() {
  Timeouts t;
  t.connect = 2s;
  t.read = 300ms;
  t.write = 300ms;
  return t;
}

// Names the fake's own CA as extra root, so a failing TLS test fails from the scripted fault and
// not from an untrusted certificate.
TlsConfig trust_fake() { return TlsConfig{FakeServer::ca_file()}; }

TEST(StreamFaults, RefusedConnectionIsANetworkError) {
  auto s = Stream::connect("127.0.0.1", test::unused_loopback_port(), quick());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, NetErrorKind::Connect);
  EXPECT_NE(s.error().diagnostic.find("ConnectionRefused"), std::string::npos) << s.error().diagnostic;
  EXPECT_TRUE(is_network_error(s.error().diagnostic));
}

TEST(StreamFaults, UnknownHostIsAResolveErrorWithoutAnIoKind) {
  // Names under .invalid are reserved and never resolve, so the port number plays no part.
  auto s = Stream::connect("no-such-host.invalid", 993, quick());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, NetErrorKind::Resolve);
  // Only asks for some text, because the resolver's wording differs between systems.
  EXPECT_FALSE(s.error().message.empty());
}

// Each fault of the peer, on a plain and on a TLS connection, read by read_line.
struct PeerFault {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  FakeServer::Mode mode;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*script)(test::FakeScript&);
  NetErrorKind kind;
  const char* word;
};

// Silence gives Io, an orderly end gives Closed, and a reset gives Io again, so only the word
// tells silence from a reset. Each fault is listed for plain and TLS with the same expectation:
// the TLS layer must not change what the caller sees.
const PeerFault kFaults[] = {
    {"silent_plain", FakeServer::Plain, [](test::FakeScript& s) { s.stall(); }, NetErrorKind::Io, "TimedOut"},
    {"silent_tls", FakeServer::Tls, [](test::FakeScript& s) { s.stall(); }, NetErrorKind::Io, "TimedOut"},
    {"eof_plain", FakeServer::Plain, [](test::FakeScript& s) { s.close(); }, NetErrorKind::Closed, "UnexpectedEof"},
    {"eof_tls", FakeServer::Tls, [](test::FakeScript& s) { s.close(); }, NetErrorKind::Closed, "UnexpectedEof"},
    {"reset_plain", FakeServer::Plain, [](test::FakeScript& s) { s.reset(); }, NetErrorKind::Io, "ConnectionReset"},
    {"reset_tls", FakeServer::Tls, [](test::FakeScript& s) { s.reset(); }, NetErrorKind::Io, "ConnectionReset"},
};

class PeerFaultTest : public ::testing::TestWithParam<PeerFault> {};

TEST_P(PeerFaultTest, ReadFailsWithTheKindWord) {
  const PeerFault& f = GetParam();
  FakeServer server(f.mode);
  // The pause gives the client time to read the greeting; a reset right behind it could throw away
  // bytes not yet read and fail the wrong read.
  auto& script = server.on_connection().send_line("* OK hello").pause(50ms);
  // Adds the fault to the end of the same script, which has to be complete before start().
  f.script(script);
  server.start();

  auto s = f.mode == FakeServer::Tls ? Stream::connect_tls(server.host(), server.port(), quick(), trust_fake())
                                     : Stream::connect(server.host(), server.port(), quick());
  ASSERT_TRUE(s.ok()) << s.error().diagnostic;
  auto greeting = s->read_line();
  ASSERT_TRUE(greeting.ok()) << greeting.error().diagnostic;
  EXPECT_EQ(*greeting, "* OK hello");

  // The greeting is used up, so this read is the one that meets the fault.
  auto next = s->read_line();
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error().kind, f.kind) << next.error().diagnostic;
  EXPECT_NE(next.error().diagnostic.find(f.word), std::string::npos) << next.error().diagnostic;
  EXPECT_TRUE(is_network_error(next.error().diagnostic));
}

INSTANTIATE_TEST_SUITE_P(All, PeerFaultTest, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// Writing to a dead socket raises SIGPIPE, which by default ends the process, so reaching the
// checks at all is part of the test.
TEST(StreamFaults, WritingToAResetConnectionFailsWithoutKillingTheProgram) {
  for (auto mode : {FakeServer::Plain, FakeServer::Tls}) {
    FakeServer server(mode);
    server.on_connection().send_line("* OK hello").pause(100ms).reset();
    server.start();
    auto s = mode == FakeServer::Tls ? Stream::connect_tls(server.host(), server.port(), quick(), trust_fake())
                                     : Stream::connect(server.host(), server.port(), quick());
    ASSERT_TRUE(s.ok()) << s.error().diagnostic;
    ASSERT_TRUE(s->read_line().ok());
    // Waits until the script has run through its reset, so that the writes below meet a connection
    // the peer has already dropped.
    ASSERT_TRUE(server.wait_done());
    NetStatus w;
    // A write may still be accepted locally before the reset is noticed, so up to 50 blocks of
    // 4096 bytes are tried, stopping at the first failure.
    for (int i = 0; i < 50 && w.ok(); ++i) w = s->write_all(std::string(4096, 'x'));
    ASSERT_FALSE(w.ok());
    EXPECT_TRUE(is_network_error(w.error().diagnostic)) << w.error().diagnostic;
  }
}

TEST(StreamFaults, HandshakeWithASilentServerTimesOutAsOffline) {
  // A plain server that accepts and then says nothing leaves the TLS hello unanswered until the
  // 300 ms read limit.
  FakeServer server(FakeServer::Plain);
  server.on_connection().stall();
  server.start();
  auto s = Stream::connect_tls(server.host(), server.port(), quick(), trust_fake());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, NetErrorKind::TlsHandshake);
  EXPECT_NE(s.error().diagnostic.find("TimedOut"), std::string::npos) << s.error().diagnostic;
  // The kind is TlsHandshake, as for a bad certificate, yet the person is told they are offline:
  // the time-out decides, not the kind.
  EXPECT_EQ(user_error_from_tls("imap.example.test", s.error()).kind, ErrorKind::Offline);
}

TEST(StreamFaults, ConnectLimitEndsAConnectThatGetsNoAnswer) {
  // A listener with a full backlog leaves further connects unanswered.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the kernel picks a free one at bind; getsockname writes it back into
  // this struct.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t port = ntohs(a.sin_port);

  Timeouts t = quick();
  t.connect = 300ms;
  // Keeps the connections that got through open, so their places in the queue stay taken. Nothing
  // calls accept.
  std::vector<Stream> held;
  NetError last;
  bool failed = false;
  // At 300 ms an attempt, eight attempts bound the test to a few seconds even if none is refused.
  for (int i = 0; i < 8 && !failed; ++i) {
    auto s = Stream::connect("127.0.0.1", port, t);
    if (s.ok()) {
      held.push_back(std::move(s).value());
    } else {
      last = s.error();
      failed = true;
    }
  }
  ::close(fd);
  if (!failed) GTEST_SKIP() << "this kernel answers every connect to a full backlog";
  EXPECT_EQ(last.kind, NetErrorKind::Connect);
  EXPECT_NE(last.diagnostic.find("TimedOut"), std::string::npos) << last.diagnostic;
}

TEST(StreamFaults, OverlongLineIsRefused) {
  FakeServer server;
  // 300 characters against the limit of 100 given to read_line. The stall keeps the connection
  // open, so the error can only come from the length.
  server.on_connection().send(std::string(300, 'a') + "\r\n").stall();
  server.start();
  auto s = Stream::connect(server.host(), server.port(), quick());
  ASSERT_TRUE(s.ok());
  auto line = s->read_line(100);
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error().kind, NetErrorKind::Protocol);
  EXPECT_FALSE(is_network_error(line.error().diagnostic));
}

}  // namespace
}  // namespace vrel::net
