// The start of a conversation: greeting, STARTTLS, LOGIN, CAPABILITY, and their errors.
#include <gtest/gtest.h>

#include "imap/session.h"
#include "scripted_transport.h"

using namespace vrel;
using namespace vrel::imap;
using namespace vrel::imap::test;

namespace {

const std::string kOffline(OFFLINE_MESSAGE);
const std::string kGreeting = "* OK [CAPABILITY IMAP4rev1 STARTTLS] ready\r\n";
const Exchange kCaps = {"a2 CAPABILITY\r\n", "* CAPABILITY IMAP4rev1 MOVE UIDPLUS\r\na2 OK done\r\n"};

Result<ImapSession> login(const std::shared_ptr<Wire>& w, bool starttls, std::string user = "anna@example.se",
                          std::string password = "hemligt") {
  return login_session(std::make_unique<ScriptedTransport>(w), {"imap.example.se", starttls, user, password});
}

}  // namespace

TEST(ImapLogin, ImplicitTlsSendsLoginThenCapability) {
  auto w = wire(kGreeting, {{"a1 LOGIN \"anna@example.se\" \"hemligt\"\r\n", "a1 OK Logged in\r\n"}, kCaps});
  auto s = login(w, false);
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_TRUE(s->has_capability("MOVE"));
  EXPECT_TRUE(s->has_capability("UIDPLUS"));
  EXPECT_TRUE(w->script.empty());
  // The long read time-out starts right after the login.
  EXPECT_EQ(w->events[1], "timeout 90000");
}

TEST(ImapLogin, StarttlsDropsForgedPlaintext) {
  // A man in the middle appends a forged LOGIN answer, with the tag the LOGIN will carry, after
  // the STARTTLS OK. It must not be taken as the answer to the LOGIN sent over TLS, however the
  // bytes are split.
  for (std::size_t chunk : {std::size_t{1} << 16, std::size_t{1}}) {
    SCOPED_TRACE(chunk);
    auto w = wire(kGreeting,
                  {{"a1 STARTTLS\r\n", "a1 OK Begin TLS negotiation now.\r\n* OK forged\r\na2 OK forged login\r\n"},
                   {"a2 LOGIN \"anna@example.se\" \"hemligt\"\r\n", "a2 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"}},
                  chunk);
    auto s = login(w, true);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), AppError::auth("Inloggningen misslyckades. E-postadressen eller lösenordet stämmer inte."));
    ASSERT_GE(w->events.size(), 3u);
    EXPECT_EQ(w->events[0], "C: a1 STARTTLS\r\n");
    EXPECT_EQ(w->events[1], "TLS");
    EXPECT_EQ(w->events[2], "C: a2 LOGIN \"anna@example.se\" \"hemligt\"\r\n");
  }
}

TEST(ImapLogin, StarttlsSessionGivesEveryCommandItsOwnTag) {
  // The handshake does not start the tags again: the commands over TLS go on from the STARTTLS.
  auto w = wire("* OK hi\r\n", {{"a1 STARTTLS\r\n", "a1 OK go\r\n"},
                                {"a2 LOGIN \"anna\" \"hemligt\"\r\n", "a2 OK in\r\n"},
                                {"a3 CAPABILITY\r\n", "* CAPABILITY IMAP4rev1 move\r\na3 OK\r\n"},
                                {"a4 NOOP\r\n", "a4 OK\r\n"}});
  auto s = login(w, true, "anna");
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_FALSE(s->has_capability("MOVE"));  // the comparison is case-sensitive
  EXPECT_FALSE(s->has_capability("UIDPLUS"));
  ASSERT_TRUE(s->noop());
  EXPECT_TRUE(w->script.empty());
  EXPECT_EQ(w->events, (std::vector<std::string>{"C: a1 STARTTLS\r\n", "TLS", "C: a2 LOGIN \"anna\" \"hemligt\"\r\n",
                                                 "timeout 90000", "C: a3 CAPABILITY\r\n", "C: a4 NOOP\r\n"}));
}

TEST(ImapLogin, Failures) {
  const std::string cert_prefix = "Vrel kunde inte upprätta en säker anslutning till e-postservern imap.example.se";
  struct Row {
    const char* name;
    std::shared_ptr<Wire> w;
    bool starttls;
    std::string password;
    AppError want;  // message compared as a prefix
  };
  auto tls_fail = wire(kGreeting, {{"a1 STARTTLS\r\n", "a1 OK go\r\n"}});
  tls_fail->handshake_error = net::NetError(net::NetErrorKind::TlsHandshake, "certificate verify failed", "handshake");
  auto tls_stall = wire(kGreeting, {{"a1 STARTTLS\r\n", "a1 OK go\r\n"}});
  tls_stall->handshake_error = net::NetError(net::NetErrorKind::TlsHandshake, "timed out", "handshake: TimedOut");
  auto dropped = wire(kGreeting, {{"a1 LOGIN \"anna@example.se\" \"hemligt\"\r\n", "a1 OK Log"}});
  auto silent = wire("", {});
  silent->read_error = net::NetError(net::NetErrorKind::Io, "timed out", "reading: TimedOut");
  const std::vector<Row> rows = {
      {"greeting never comes", wire("", {}), false, "hemligt", AppError::offline(kOffline)},
      {"greeting times out", silent, false, "hemligt", AppError::offline(kOffline)},
      {"greeting is not IMAP", wire("HTTP/1.1 400 Bad\r\n", {}), false, "hemligt",
       AppError::other("E-postservern svarade med ett fel (Unable to parse status response).")},
      {"starttls refused", wire(kGreeting, {{"a1 STARTTLS\r\n", "a1 NO not now\r\n"}}), true, "hemligt",
       AppError::offline(kOffline)},
      {"starttls bad", wire(kGreeting, {{"a1 STARTTLS\r\n", "a1 BAD what\r\n"}}), true, "hemligt",
       AppError::offline(kOffline)},
      {"handshake refused", tls_fail, true, "hemligt", AppError::other(cert_prefix)},
      {"handshake stalled", tls_stall, true, "hemligt", AppError::offline(kOffline)},
      {"login no", wire(kGreeting, {{"a1 LOGIN \"anna@example.se\" \"hemligt\"\r\n", "a1 NO [AUTHENTICATIONFAILED] x\r\n"}}),
       false, "hemligt", AppError::auth("Inloggningen misslyckades. E-postadressen eller lösenordet stämmer inte.")},
      {"login bad", wire(kGreeting, {{"a1 LOGIN \"anna@example.se\" \"hemligt\"\r\n", "a1 BAD syntax\r\n"}}), false,
       "hemligt", AppError::auth("Inloggningen misslyckades. E-postadressen eller lösenordet stämmer inte.")},
      {"connection dropped mid-answer", dropped, false, "hemligt", AppError::offline(kOffline)},
      {"password with line feed", wire(kGreeting, {}), false, "hem\nligt",
       AppError::other("E-postservern svarade med ett fel (Invalid character in input: \n).")},
      {"capability refused",
       wire(kGreeting, {{"a1 LOGIN \"anna@example.se\" \"hemligt\"\r\n", "a1 OK\r\n"}, {"a2 CAPABILITY\r\n", "a2 BAD no\r\n"}}),
       false, "hemligt", AppError::other("E-postservern svarade med ett fel (Bad Response: no).")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto s = login(r.w, r.starttls, "anna@example.se", r.password);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind, r.want.kind);
    EXPECT_TRUE(s.error().message.starts_with(r.want.message)) << s.error().message;
    EXPECT_TRUE(r.w->script.empty()) << "commands left unsent";
  }
}

TEST(ImapLogin, NoLoginAfterRefusedStarttls) {
  auto w = wire(kGreeting, {{"a1 STARTTLS\r\n", "a1 NO\r\n"}});
  auto s = login(w, true);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(w->written.find("LOGIN"), std::string::npos);
}

TEST(ImapLogin, ByeGreetingStillTriesTheLogin) {
  auto w = wire("* BYE busy\r\n", {{"a1 LOGIN \"anna@example.se\" \"hemligt\"\r\n", "a1 OK\r\n"}, kCaps});
  EXPECT_TRUE(login(w, false).ok());
}

TEST(ImapLogin, SpecialCharactersAreEscapedAndThePasswordNeverTraced) {
  auto w = wire(kGreeting, {{"a1 LOGIN \"anna\" \"p\\\"a\\\\ss\"\r\n", "a1 OK\r\n"}, kCaps});
  ImapSession s(std::make_unique<ScriptedTransport>(w));
  std::string trace;
  s.set_trace([&](std::string_view line) { (trace += line) += '\n'; });
  ASSERT_TRUE(s.read_greeting().ok());
  ASSERT_TRUE(s.login("anna", "p\"a\\ss").ok());
  ASSERT_TRUE(s.capability().ok());
  EXPECT_EQ(trace, "a1 LOGIN <hidden>\na2 CAPABILITY\n");
}

TEST(ImapLogin, PreauthGreetingSkipsTheLogin) {
  auto w = wire("* PREAUTH IMAP4rev1 server logged in as anna\r\n",
                {{"a1 CAPABILITY\r\n", "* CAPABILITY IMAP4rev1 MOVE\r\na1 OK done\r\n"}});
  auto s = login(w, false);
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_TRUE(s->has_capability("MOVE"));
  EXPECT_EQ(w->written.find("LOGIN"), std::string::npos);
  EXPECT_EQ(w->events[0], "timeout 90000");

  // On the STARTTLS port a preauthenticated plain connection cannot be secured: nothing is sent.
  auto plain = wire("* PREAUTH ready\r\n", {});
  auto refused = login(plain, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::Offline);
  EXPECT_TRUE(plain->written.empty());
}
