// The real sender against scripted outgoing servers that real ones seldom are: one that offers
// no login method Vrel speaks (only CRAM-MD5), one that takes no 8-bit data, and answers that
// cannot be read at all.
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_server_tcp.h"
#include "fake_smtp.h"
#include "loopback_port.h"
#include "mail/outgoing.h"
#include "outbox/sender.h"
#include "outbox/worker.h"
#include "smtp/data.h"
#include "smtp/transport.h"
#include "state/passwords.h"
#include "state_fixture.h"
#include "store/outbox_rows.h"
#include "test_account.h"
#include "util/clock.h"

using namespace vrel;
using namespace std::chrono_literals;

// The row is parked as an error the person can act on, not left waiting for an internet
// connection that is already there.
TEST(OddSmtpServers, WithoutALoginMethodWeSpeakTheRowFailsForGoodWithASentenceThatSaysWhy) {
  test::FakeServer server;
  test::smtp_secured(server, "250-fake\r\n250-8BITMIME\r\n250 AUTH CRAM-MD5\r\n").read_until_close();
  server.start();
  const auto saved = smtp::smtp_options();
  smtp::smtp_options().tls.extra_root_file = test::FakeServer::ca_file();
  smtp::smtp_options().send_limit = 10s;
  outbox_sender() = send_over_smtp;

  const std::string user = "anna@exempel.test";
  Account a = test::custom_account(user, server.host(), 1);
  a.smtp_port = server.port();
  test::StateFixture f({a});
  remember_password(*f.state, user, "hemligt");
  int64_t id = 0;
  {
    store::NewOutboxRow r{user, "Subject: x\r\n\r\nhej\r\n", user, "bo@exempel.test", "{}", "x", 0};
    std::lock_guard lock(f.state->db_mu);
    id = *store::insert_outbox_row(f.state->db, r);
  }
  run_outbox_pass(*f.state);
  smtp::smtp_options() = saved;

  const std::string message = smtp::no_login_method_message(server.host(), "CRAM-MD5");
  const std::string where = " FROM outbox WHERE id=" + std::to_string(id);
  auto text = [&](const std::string& sql) {
    std::lock_guard lock(f.state->db_mu);
    auto st = f.state->db.prepare(sql);
    return st && *st->step() ? st->text(0) : std::string("<none>");
  };
  EXPECT_EQ(text("SELECT status" + where), "error");
  EXPECT_EQ(text("SELECT error" + where), message);
  EXPECT_EQ(f.scalar("SELECT send_after" + where), INT64_MAX);  // parked: nothing retries it
  EXPECT_TRUE(f.state->online.load());                          // the internet was never in question
  auto failed = f.shell->events_named("send-failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].payload,
            nlohmann::ordered_json({{"id", id}, {"kind", "other"}, {"message", message}}).dump());
  EXPECT_TRUE(f.shell->events_named("net").empty());
  ASSERT_TRUE(server.wait_done());
  for (const auto& l : server.lines()) EXPECT_NE(l.rfind("MAIL", 0), 0u) << l;
}

// A forwarded message goes as 8bit; a server that does not announce 8BITMIME gets it as a file
// instead, one that does gets the stored bytes unchanged and is told they are 8-bit.
TEST(OddSmtpServers, EightBitPartsReachAServerWithout8BitMimeAsFiles) {
  MessageLayout m;
  m.from = {std::nullopt, "user@example.test"};
  m.subject = "Vb: Kvitto";
  m.message_id = "<id@host.example>";
  m.to = {{std::nullopt, "bo@example.test"}};
  m.text = "Se bifogat.";
  m.attachments = {{"bifogat-vrel-1.eml", "message/rfc822", "Subject: Kvitto\r\n\r\nHälsningar\r\n.Åsa\r\n"}};
  auto raw = write_message(m);
  ASSERT_TRUE(raw.ok());
  ASSERT_NE(raw->find("Content-Transfer-Encoding: 8bit"), std::string::npos);
  const auto saved = smtp::smtp_options();
  smtp::smtp_options().tls.extra_root_file = test::FakeServer::ca_file();
  smtp::smtp_options().send_limit = 10s;
  for (bool offered : {false, true}) {
    SCOPED_TRACE(offered ? "8BITMIME" : "no 8BITMIME");
    const std::string wire = smtp::encode_data(offered ? *raw : seven_bit_message(*raw));
    test::FakeServer server;
    test::smtp_secured(server, offered ? "250-fake\r\n250-8BITMIME\r\n250 AUTH PLAIN\r\n" : "250-fake\r\n250 AUTH PLAIN\r\n")
        .expect_line("AUTH PLAIN " + test::kFakeSmtpAuthToken)
        .send_line("235 ok")
        .expect_line(offered ? "MAIL FROM:<user@example.test> BODY=8BITMIME" : "MAIL FROM:<user@example.test>")
        .send_line("250 ok")
        .expect_line("RCPT TO:<bo@example.test>")
        .send_line("250 ok")
        .expect_line("DATA")
        .send_line("354 go")
        .read_bytes(wire.size())
        .send_line("250 ok")
        .expect_line("QUIT")
        .send_line("221 bye");
    server.start();
    Account a = test::custom_account("user@example.test", server.host(), 1);
    a.smtp_port = server.port();
    auto r = send_over_smtp(a, "pw", "user@example.test", {"bo@example.test"}, *raw, {});
    EXPECT_TRUE(r.ok()) << r.error().message;
    ASSERT_TRUE(server.wait_done());
    EXPECT_TRUE(server.errors().empty()) << ::testing::PrintToString(server.errors());
    auto lines = server.lines();
    auto data = std::find(lines.begin(), lines.end(), wire);
    EXPECT_NE(data, lines.end());
    if (!offered) {
      for (unsigned char c : wire) ASSERT_LT(c, 0x80);
      EXPECT_NE(wire.find("Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64"), std::string::npos);
    }
  }
  smtp::smtp_options() = saved;
}

// What the outbox makes of a reply it cannot read, beside real network faults. A reply that
// cannot be read comes from something that is no outgoing mail server (most often the incoming
// one, its port typed into the outgoing field): waiting will not change it, so the row is an
// error that names the server and the port, and the program stays online. A dropped or refused
// connection is still a network fault, retried in 20 seconds.
namespace {

struct ReplyCase {
  const char* name;
  // The server's side; nullptr: nothing listens on the port.
  void (*script)(test::FakeServer&);
  ErrorKind kind;
  const char* status;
  const char* cause;  // the technical cause in the error sentence; nullptr: the offline text
};

const ReplyCase kReplyCases[] = {
    {"greeting line over 4096 bytes",
     [](test::FakeServer& s) { s.on_connection().send_line("220 " + std::string(5000, 'x')).read_until_close(); },
     ErrorKind::Other, "error",
     "could not understand the server's reply: a line of the reply is longer than 4096 bytes"},
    {"line without a code", [](test::FakeServer& s) { s.on_connection().send_line("hello").read_until_close(); },
     ErrorKind::Other, "error",
     "could not understand the server's reply: the server's reply does not start with a reply code: \"hello\""},
    {"IMAP greeting",
     [](test::FakeServer& s) {
       s.on_connection().send_line("* OK [CAPABILITY IMAP4rev1] Dovecot ready.").read_until_close();
     },
     ErrorKind::Other, "error",
     "could not understand the server's reply: the server's reply does not start with a reply code: \"* OK "
     "[CAPABILITY IMAP4rev1] Dovecot ready.\""},
    {"garbage after EHLO",
     [](test::FakeServer& s) {
       s.on_connection().send_line("220 fake ESMTP").expect_prefix("EHLO ").send_line("\x01garbage\xff").read_until_close();
     },
     ErrorKind::Other, "error",
     "could not understand the server's reply: the server's reply does not start with a reply code: \"?garbage?\""},
    {"connection dropped after EHLO",
     [](test::FakeServer& s) { s.on_connection().send_line("220 fake ESMTP").expect_prefix("EHLO ").reset(); },
     ErrorKind::Offline, "waiting", nullptr},
    {"connection refused", nullptr, ErrorKind::Offline, "waiting", nullptr},
};

}  // namespace

TEST(OddSmtpServers, AReplyThatCannotBeReadIsAnErrorOfTheServerNotNoInternet) {
  const auto saved = smtp::smtp_options();
  smtp::smtp_options().send_limit = 10s;
  outbox_sender() = send_over_smtp;
  const std::string user = "anna@exempel.test";
  for (const auto& c : kReplyCases) {
    SCOPED_TRACE(c.name);
    test::FakeServer server;
    if (c.script) {
      c.script(server);
      server.start();
    }
    const uint16_t port = c.script ? server.port() : test::unused_loopback_port();
    Account a = test::custom_account(user, "127.0.0.1", 1);
    a.smtp_port = port;  // not 465: the greeting comes in plain text
    test::StateFixture f({a});
    remember_password(*f.state, user, "hemligt");
    int64_t id = 0;
    {
      store::NewOutboxRow r{user, "Subject: x\r\n\r\nhej\r\n", user, "bo@exempel.test", "{}", "x", 0};
      std::lock_guard lock(f.state->db_mu);
      id = *store::insert_outbox_row(f.state->db, r);
    }
    const int64_t before = now_secs();
    run_outbox_pass(*f.state);

    const bool offline = c.kind == ErrorKind::Offline;
    const std::string message =
        offline ? std::string(OFFLINE_MESSAGE) : smtp::unreadable_reply_message("127.0.0.1", port, c.cause);
    const std::string where = " FROM outbox WHERE id=" + std::to_string(id);
    auto text = [&](const std::string& sql) {
      std::lock_guard lock(f.state->db_mu);
      auto st = f.state->db.prepare(sql);
      return st && *st->step() ? st->text(0) : std::string("<none>");
    };
    EXPECT_EQ(text("SELECT status" + where), c.status);
    EXPECT_EQ(text("SELECT error" + where), message);
    const int64_t send_after = f.scalar("SELECT send_after" + where);
    if (offline) {
      EXPECT_GE(send_after, before + 20);
      EXPECT_LE(send_after, now_secs() + 20);
    } else {
      EXPECT_EQ(send_after, INT64_MAX);  // parked: nothing retries it
    }
    EXPECT_EQ(f.state->online.load(), !offline);
    auto failed = f.shell->events_named("send-failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].payload,
              nlohmann::ordered_json({{"id", id}, {"kind", std::string(kind_word(c.kind))}, {"message", message}}).dump());
    EXPECT_EQ(f.shell->events_named("net").size(), offline ? 1u : 0u);
    if (!c.script) continue;
    EXPECT_TRUE(server.wait_done());
    EXPECT_EQ(server.accepted(), 1u);
    for (const auto& l : server.lines()) EXPECT_NE(l.rfind("AUTH", 0), 0u) << l;
  }
  smtp::smtp_options() = saved;
}
