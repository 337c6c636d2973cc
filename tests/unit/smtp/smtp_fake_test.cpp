// Replies a real server will not give on demand, from a scripted server: every reply code the
// error mapping knows, at the step where it matters, and the safety rules of the client.
#include <gtest/gtest.h>

#include "fake_server_tcp.h"
#include "fake_smtp.h"
#include "smtp/transport.h"
#include "test_account.h"

namespace vrel::smtp {
namespace {

using namespace std::chrono_literals;
using test::FakeScript;
using test::FakeServer;
using test::kFakeSmtpAuthToken;
using test::smtp_logged_in;
using test::smtp_secured;

// The client's options are one object for the whole process, so each test works on changed options
// and TearDown puts the saved copy back. Every test that contacts a fake server builds on this
// class.
class SmtpFake : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = smtp_options();
    // Without this root the client would refuse the fake server's certificate, and the scripts
    // could not get past the TLS handshake.
    smtp_options().tls.extra_root_file = FakeServer::ca_file();
    // Long enough for a scripted dialogue, yet a script that gets stuck still ends the test.
    smtp_options().test_limit = 10s;
    smtp_options().send_limit = 10s;
  }
  void TearDown() override { smtp_options() = saved_; }

  // Takes the port from the server object, so the server must be created first.
  Account account(const FakeServer& server) {
    Account a = test::custom_account("user@example.test", server.host(), 993);
    a.smtp_port = server.port();  // not 465: STARTTLS
    return a;
  }

  SmtpOptions saved_;
};

// The two entry points of the client: the connection test, which ends with NOOP and QUIT, and the
// sending of a message.
enum class Call { Test, Send };

// The script is a plain function pointer, so the lambdas in the table below cannot capture
// anything; the server is all they are given.
struct CodeCase {
  const char* name;
  Call call;
  void (*script)(FakeServer&);
  ErrorKind kind;
  const char* message;  // nullptr: the offline text
};

// GoogleTest finds this by argument type and prints the case's name instead of the raw bytes of
// the struct.
void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.name; }

Status run(Call call, const Account& a) {
  if (call == Call::Test) return test_smtp(a, "pw");
  // Two recipients, so a script that gets as far as DATA has to answer RCPT twice.
  return send_message(a, "pw", {"user@example.test", {"anna@example.test", "bo@example.test"}},
                      "Subject: x\r\n\r\nhej\r\n");
}

constexpr const char* kAuthFailed = "Inloggningen för att skicka vrel misslyckades. Lösenordet kan ha ändrats.";

// Completed with the server's host and port by the test; "{}" is where they go.
constexpr const char* kUnreadable =
    "Servern ”{}” svarar inte som en server för utgående e-post på port {}, så Vrel kan inte skicka vrel genom den. "
    "Kontrollera inställningarna för utgående e-post, eller visa det här för den som hjälper dig med datorn. (Teknisk "
    "orsak: could not understand the server's reply: the server's reply does not start with a reply code: "
    "\"HTTP/1.1 400 Bad\")";

// Each round replaces the first "{}" still left, so the host goes into the first and the port into
// the second. A text without "{}" comes back unchanged, which lets the test pass every message
// through here.
std::string filled(std::string text, const FakeServer& server) {
  for (const std::string& v : {server.host(), std::to_string(server.port())})
    if (size_t at = text.find("{}"); at != std::string::npos) text.replace(at, 2, v);
  return text;
}

// The codes 530, 534 and 535 mean a failed login both at AUTH and at MAIL. Other permanent codes
// become Other and quote the server's words, while temporary codes and lost connections become
// Offline. A 252 to NOOP also counts as Offline, though it is a positive reply. Where a script
// ends in read_until_close, the client is free to choose how it leaves after the error.
const CodeCase kCodes[] = {
    {"auth_535", Call::Test, [](FakeServer& s) { smtp_secured(s).expect_prefix("AUTH PLAIN ").send_line("535 5.7.8 no").read_until_close(); },
     ErrorKind::Auth, kAuthFailed},
    {"auth_534", Call::Test, [](FakeServer& s) { smtp_secured(s).expect_prefix("AUTH PLAIN ").send_line("534 5.7.9 app password").read_until_close(); },
     ErrorKind::Auth, kAuthFailed},
    {"auth_530", Call::Test, [](FakeServer& s) { smtp_secured(s).expect_prefix("AUTH PLAIN ").send_line("530 5.7.0 auth first").read_until_close(); },
     ErrorKind::Auth, kAuthFailed},
    {"mail_535", Call::Send, [](FakeServer& s) { smtp_logged_in(s).expect_line("MAIL FROM:<user@example.test>").send_line("535 no").read_until_close(); },
     ErrorKind::Auth, kAuthFailed},
    {"mail_534", Call::Send, [](FakeServer& s) { smtp_logged_in(s).expect_prefix("MAIL FROM:").send_line("534 no").read_until_close(); },
     ErrorKind::Auth, kAuthFailed},
    {"mail_530", Call::Send, [](FakeServer& s) { smtp_logged_in(s).expect_prefix("MAIL FROM:").send_line("530 no").read_until_close(); },
     ErrorKind::Auth, kAuthFailed},
    {"rcpt_550", Call::Send,
     [](FakeServer& s) {
       // The first recipient is refused, and that alone fails the whole message. The expected text
       // has the code in brackets, followed by the rest of the reply.
       smtp_logged_in(s).expect_prefix("MAIL FROM:").send_line("250 ok").expect_line("RCPT TO:<anna@example.test>")
           .send_line("550 5.1.1 <anna@example.test>: User unknown").read_until_close();
     },
     ErrorKind::Other, "Vrelet kunde inte skickas. Servern svarade: permanent error (550): 5.1.1 <anna@example.test>: User unknown"},
    {"mail_421", Call::Send, [](FakeServer& s) { smtp_logged_in(s).expect_prefix("MAIL FROM:").send_line("421 4.3.2 closing").close(); },
     ErrorKind::Offline, nullptr},
    {"data_451", Call::Send,
     [](FakeServer& s) {
       // The refusal comes after the final dot, when the server already has the whole message. The
       // script checks the text line by line, with the empty line between header and body.
       smtp_logged_in(s).expect_prefix("MAIL FROM:").send_line("250 ok").expect_prefix("RCPT TO:").send_line("250 ok")
           .expect_prefix("RCPT TO:").send_line("250 ok").expect_line("DATA").send_line("354 go")
           .expect_line("Subject: x").expect_line("").expect_line("hej").expect_line(".")
           .send_line("451 4.3.0 try later").read_until_close();
     },
     ErrorKind::Offline, nullptr},
    {"noop_252", Call::Test, [](FakeServer& s) { smtp_logged_in(s).expect_line("NOOP").send_line("252 maybe").expect_line("QUIT").send_line("221 bye"); },
     ErrorKind::Offline, nullptr},
    {"quit_fails_after_good_noop", Call::Test,
     [](FakeServer& s) { smtp_logged_in(s).expect_line("NOOP").send_line("250 ok").expect_line("QUIT").send_line("554 no"); },
     ErrorKind::Other, "Vrelet kunde inte skickas. Servern svarade: permanent error (554): no"},
    {"dropped_after_ehlo", Call::Test, [](FakeServer& s) { s.on_connection().send_line("220 fake").expect_prefix("EHLO ").reset(); },
     ErrorKind::Offline, nullptr},
    {"dropped_during_data", Call::Send,
     [](FakeServer& s) {
       // The server hangs up after one line of the message, so the client never gets a reply that
       // settles whether it was taken.
       smtp_logged_in(s).expect_prefix("MAIL FROM:").send_line("250 ok").expect_prefix("RCPT TO:").send_line("250 ok")
           .expect_prefix("RCPT TO:").send_line("250 ok").expect_line("DATA").send_line("354 go").read_line().close();
     },
     ErrorKind::Offline, nullptr},
    {"greeting_554", Call::Test, [](FakeServer& s) { s.on_connection().send_line("554 go away").read_until_close(); },
     ErrorKind::Other, "Vrelet kunde inte skickas. Servern svarade: permanent error (554): go away"},
    {"garbage_greeting", Call::Test, [](FakeServer& s) { s.on_connection().send_line("HTTP/1.1 400 Bad").read_until_close(); },
     ErrorKind::Other, kUnreadable},
};

// Joins the fixture with the table's parameter, so each case also gets the options set and
// restored.
class SmtpCodes : public SmtpFake, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(SmtpCodes, MapsToTheRecord) {
  const CodeCase& c = GetParam();
  FakeServer server;
  // The script is laid down before the server starts, since the client may connect at once after
  // that.
  c.script(server);
  server.start();
  auto r = run(c.call, account(server));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
  EXPECT_EQ(r.error().message, c.message ? filled(c.message, server) : std::string(OFFLINE_MESSAGE));
  // Waits for the script to end before its errors are read, so a mismatch late in the dialogue is
  // not missed.
  EXPECT_TRUE(server.wait_done());
  EXPECT_TRUE(server.errors().empty()) << ::testing::PrintToString(server.errors());
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Replies, SmtpCodes, ::testing::ValuesIn(kCodes),
                         [](const auto& info) { return std::string(info.param.name); });

bool sent_auth(const std::vector<std::string>& lines) {
  // Looks for the command at the start of a line and for the token anywhere, so a token sent on a
  // line of its own is found too.
  for (const auto& l : lines)
    if (l.rfind("AUTH", 0) == 0 || l.find(kFakeSmtpAuthToken) != std::string::npos) return true;
  return false;
}

// A server that answers but offers no login method the client speaks will not change its mind:
// a permanent error that says so, for the connection test and for sending alike, and nothing
// of the login is sent.
TEST_F(SmtpFake, NoLoginMethodWeSpeakIsAPermanentErrorThatSaysSo) {
  // The methods named in the message are gathered from all AUTH lines in order, including the
  // older "AUTH=" form: the second case joins two lines into three names. With no AUTH line at all
  // the message has words of its own for it.
  struct Case {
    const char* ehlo;
    const char* offered;  // as the message names it
  } cases[] = {
      {"250-fake\r\n250 AUTH CRAM-MD5\r\n", "CRAM-MD5"},
      {"250-fake\r\n250-AUTH CRAM-MD5 XOAUTH2\r\n250 AUTH=DIGEST-MD5\r\n", "CRAM-MD5 XOAUTH2 DIGEST-MD5"},
      {"250-fake\r\n250 SIZE 1000\r\n", "ingen inloggning"},
  };
  for (const auto& c : cases)
    for (Call call : {Call::Test, Call::Send}) {
      SCOPED_TRACE(std::string(c.ehlo) + (call == Call::Test ? " test" : " send"));
      FakeServer server;
      smtp_secured(server, c.ehlo).read_until_close();
      server.start();
      auto r = run(call, account(server));
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, ErrorKind::Other);
      EXPECT_EQ(r.error().message,
                "Servern ”" + server.host() +
                    "” för utgående e-post erbjuder inget inloggningssätt som Vrel kan använda, så Vrel kan inte skicka "
                    "vrel genom den. Kontrollera inställningarna för utgående e-post, eller visa det här för den som "
                    "hjälper dig med datorn. (Teknisk orsak: servern erbjuder " + c.offered +
                    ", Vrel kan PLAIN och LOGIN)");
      ASSERT_TRUE(server.wait_done());
      EXPECT_FALSE(sent_auth(server.lines())) << ::testing::PrintToString(server.lines());
      // The client has to give up before the envelope as well, not only before the login.
      for (const auto& l : server.lines()) EXPECT_NE(l.rfind("MAIL", 0), 0u) << l;
    }
}


TEST_F(SmtpFake, WithoutStarttlsNothingButEhloIsSent) {
  // Two ways to end up without TLS: the server never offers STARTTLS but does offer a login in the
  // clear, or it offers STARTTLS and then answers 454. In neither may the client go on
  // unencrypted.
  for (const char* ehlo : {"250-fake\r\n250 AUTH PLAIN LOGIN\r\n", "250-fake\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n"}) {
    FakeServer server;
    auto& s = server.on_connection().send_line("220 fake").expect_prefix("EHLO ").send(ehlo);
    bool offered = std::string(ehlo).find("STARTTLS") != std::string::npos;
    if (offered) s.expect_line("STARTTLS").send_line("454 4.7.0 TLS not available");
    s.read_until_close();
    server.start();
    auto r = test_smtp(account(server), "pw");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), offline_error());
    ASSERT_TRUE(server.wait_done());
    EXPECT_FALSE(sent_auth(server.lines())) << ::testing::PrintToString(server.lines());
    // The exact count rules out any further command: EHLO alone in the first case, EHLO and
    // STARTTLS in the second.
    EXPECT_EQ(server.lines().size(), offered ? 2u : 1u) << ::testing::PrintToString(server.lines());
  }
}

TEST_F(SmtpFake, BytesSentBeforeTheHandshakeAreThrownAway) {
  // A man in the middle appends a fake EHLO answer to the STARTTLS reply that offers only
  // PLAIN; the real answer after the handshake offers only LOGIN, so LOGIN must be used.
  FakeServer server;
  // The false answer goes out in the same send as the 220, so it can already lie in the client's
  // buffer when the handshake starts. If it were kept, it would be read as the reply to the second
  // EHLO, the client would pick PLAIN, and the script's wait for AUTH LOGIN would record an error.
  server.on_connection()
      .send_line("220 fake")
      .expect_prefix("EHLO ")
      .send("250-fake\r\n250 STARTTLS\r\n")
      .expect_line("STARTTLS")
      .send("220 go ahead\r\n250-injected\r\n250 AUTH PLAIN\r\n")
      .start_tls()
      .expect_prefix("EHLO ")
      .send("250-fake\r\n250 AUTH LOGIN\r\n")
      .expect_line("AUTH LOGIN")
      .send_line("334 VXNlcm5hbWU6")
      .expect_line("dXNlckBleGFtcGxlLnRlc3Q=")  // user@example.test
      .send_line("334 UGFzc3dvcmQ6")
      .expect_line("cHc=")  // pw
      .send_line("235 ok")
      .expect_line("NOOP")
      .send_line("250 ok")
      .expect_line("QUIT")
      .send_line("221 bye");
  server.start();
  auto r = test_smtp(account(server), "pw");
  EXPECT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(server.wait_done());
  EXPECT_TRUE(server.errors().empty()) << ::testing::PrintToString(server.errors());
}

TEST_F(SmtpFake, PlainIsPreferredAndTheLoginNameFollowsTheAccountKind) {
  // A custom account with its own login name logs in with it; the host is sent as SNI.
  FakeServer server;
  smtp_secured(server)
      .expect_line("AUTH PLAIN AGxvZ2luAHB3")  // \0login\0pw
      .send_line("235 ok")
      .expect_line("NOOP")
      .send_line("250 ok")
      .expect_line("QUIT")
      .send_line("221 bye");
  server.start();
  Account a = account(server);
  // The spaces around the name are there to be trimmed: the token in the script holds "login"
  // without them, and not the account's address.
  a.username = "  login ";
  auto r = test_smtp(a, "pw");
  EXPECT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(server.wait_done());
  EXPECT_TRUE(server.errors().empty()) << ::testing::PrintToString(server.errors());
}

TEST_F(SmtpFake, LineBreaksInAddressesAreRefusedBeforeSending) {
  // One envelope has a CRLF in the sender, the other a lone LF in its second recipient. Sent as it
  // stands, the break would end the command early and the rest would reach the server as a command
  // of its own.
  for (Envelope env : {Envelope{"user@example.test\r\nRCPT TO:<evil@x>", {"anna@example.test"}},
                       Envelope{"user@example.test", {"anna@example.test", "bo@example.test\nDATA"}}}) {
    FakeServer server;
    smtp_logged_in(server).read_until_close();
    server.start();
    auto r = send_message(account(server), "pw", env, "Subject: x\r\n\r\nhej\r\n");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Offline);
    ASSERT_TRUE(server.wait_done());
    // No MAIL may appear even when only the last recipient is bad, so the whole envelope has to be
    // checked before its first command goes out.
    for (const auto& l : server.lines()) {
      EXPECT_NE(l.rfind("MAIL", 0), 0u) << l;
      EXPECT_NE(l.rfind("RCPT", 0), 0u) << l;
    }
  }
}

TEST_F(SmtpFake, SilentServerTimesOutAsOffline) {
  // Replaces the ten seconds from SetUp to keep the test short; TearDown restores the original
  // value.
  smtp_options().test_limit = 300ms;
  FakeServer server;
  server.on_connection().send_line("220 fake").expect_prefix("EHLO ").stall();
  server.start();
  // The script answers the connection but never the EHLO, so only the client's own time limit can
  // end this call. The test does not wait for the script, which is still stalled.
  auto r = test_smtp(account(server), "pw");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), offline_error());
}

}  // namespace
}  // namespace vrel::smtp
