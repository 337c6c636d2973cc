// The pure parts of the SMTP client: reply parsing, the DATA encoding, address checks, the
// EHLO name and the error records.
#include <gtest/gtest.h>

#include "accounts/address.h"
#include "net/io_error.h"
#include "smtp/data.h"
#include "smtp/failure.h"
#include "smtp/reply.h"
#include "smtp/transport.h"

namespace vrel::smtp {
namespace {

struct ReplyCase {
  std::vector<std::string> lines;
  ReplyParser::Step last;
  int code;
  std::string text;
};

TEST(SmtpReply, ParsesSingleAndMultiLineRepliesAndRefusesGarbage) {
  const ReplyCase cases[] = {
      {{"250 OK"}, ReplyParser::Step::Done, 250, "OK"},
      {{"220"}, ReplyParser::Step::Done, 220, ""},
      {{"250-mail.example.test", "250-STARTTLS", "250 AUTH PLAIN LOGIN"}, ReplyParser::Step::Done, 250,
       "mail.example.test STARTTLS AUTH PLAIN LOGIN"},
      {{"550 5.1.1 <x@example.test>: User unknown"}, ReplyParser::Step::Done, 550,
       "5.1.1 <x@example.test>: User unknown"},
      {{"hello"}, ReplyParser::Step::Error, 0, ""},
      {{"25 short"}, ReplyParser::Step::Error, 0, ""},
      {{"250x"}, ReplyParser::Step::Error, 0, ""},
      {{"650 six"}, ReplyParser::Step::Error, 0, ""},
      {{"250-one", "251 two"}, ReplyParser::Step::Error, 0, ""},
  };
  for (const auto& c : cases) {
    ReplyParser p;
    ReplyParser::Step step = ReplyParser::Step::NeedMore;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      step = p.feed(c.lines[i]);
      if (i + 1 < c.lines.size() && c.last == ReplyParser::Step::Done) {
        ASSERT_EQ(step, ReplyParser::Step::NeedMore);
      }
    }
    ASSERT_EQ(step, c.last) << c.lines[0];
    if (step == ReplyParser::Step::Done) {
      auto r = p.take();
      EXPECT_EQ(r.code, c.code);
      EXPECT_EQ(r.text(), c.text);
    }
  }
}

TEST(SmtpReply, EndlessContinuationIsRefused) {
  ReplyParser p(ReplyLimits{5});
  for (int i = 0; i < 5; ++i) ASSERT_EQ(p.feed("250-more"), ReplyParser::Step::NeedMore);
  EXPECT_EQ(p.feed("250-more"), ReplyParser::Step::Error);
}

TEST(SmtpData, LineEndsAreCrLfAndDotsAreStuffed) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {"a\r\nb", "a\r\nb\r\n.\r\n"},                       // a line end is added after the last line
      {".start\r\n..two\r\nmid.dle\r\n.", "..start\r\n...two\r\nmid.dle\r\n..\r\n.\r\n"},
      {"lf\nonly\n.dot\n", "lf\r\nonly\r\n..dot\r\n.\r\n"},  // bare LF becomes CR LF
      {"cr\ronly", "cr\r\nonly\r\n.\r\n"},
      {"", ".\r\n"},
      {"\r\n.\r\n", "\r\n..\r\n.\r\n"},  // a lone "." line cannot end the message early
  };
  for (const auto& [raw, wire] : cases) EXPECT_EQ(encode_data(raw), wire) << raw;
}

TEST(SmtpAddress, MailboxAddressesTable) {
  const std::pair<const char*, bool> cases[] = {
      {"anna@example.se", true},
      {"a.b+tag@sub.example.se", true},
      {"\"q@x\"@example.se", true},  // split at the last "@"
      {"åsa@exempel.se", true},
      {"anna@[127.0.0.1]", true},
      {"anna@[IPv6:::1]", true},
      {"anna", false},
      {"@example.se", false},
      {"anna@", false},
      {"an na@example.se", false},
      {"anna@exa mple.se", false},
      {"anna@example..se", false},
      {"anna@-example.se", false},
      {"anna@example.se.", false},
      {"anna@example.se\r\nRCPT TO:<x@y>", false},
      {"a\nb@example.se", false},
      {"\xC1\xA1nna@example.se", false},  // overlong "a"
      {"anna@\xED\xA0\x80.se", false},     // encoded surrogate
  };
  for (const auto& [addr, ok] : cases) EXPECT_EQ(is_mail_address(addr), ok) << addr;
  EXPECT_TRUE(is_mail_address(std::string(64, 'a') + "@example.se"));
  EXPECT_FALSE(is_mail_address(std::string(65, 'a') + "@example.se"));
  EXPECT_FALSE(is_mail_address("a@" + std::string(64, 'b') + ".se"));
}

TEST(SmtpHello, NameIsTheHostNameOrTheAddressLiteral) {
  EXPECT_EQ(hello_name_for(std::string("dator.local")), "dator.local");
  EXPECT_EQ(hello_name_for(std::string("björk")), "björk");
  EXPECT_EQ(hello_name_for(std::string("bad\xff\xfe")), "[127.0.0.1]");
  EXPECT_EQ(hello_name_for(std::nullopt), "[127.0.0.1]");
  EXPECT_EQ(hello_name_for(std::string("")), "[127.0.0.1]");
  EXPECT_EQ(hello_name_for(std::string("evil\r\nMAIL FROM:<x>")), "[127.0.0.1]");
}

SmtpFailure tls_failure(net::NetErrorKind kind, const char* message, const char* diagnostic) {
  return SmtpFailure::from_net(net::NetError(kind, message, diagnostic));
}

TEST(SmtpErrorRecord, SixRulesInOrder) {
  const std::string host = "smtp.example.se";
  const std::string secure_prefix =
      "Vrel kunde inte upprätta en säker anslutning till e-postservern smtp.example.se, så Vrel avbröt för att "
      "skydda dina uppgifter. Visa gärna det här för den som hjälper dig med datorn. (Teknisk orsak: ";
  struct Case {
    const char* name;
    SmtpFailure failure;
    AppError want;
  };
  const Case cases[] = {
      {"handshake: certificate", tls_failure(net::NetErrorKind::TlsHandshake, "certificate has expired",
                                             "TLS handshake: certificate verify failed (code 10)"),
       AppError::other(secure_prefix + "certificate has expired)")},
      {"handshake: dropped", tls_failure(net::NetErrorKind::TlsHandshake, "Connection closed by the server",
                                         "TLS handshake: UnexpectedEof (the peer closed the connection)"),
       offline_error()},
      {"tls later: network", tls_failure(net::NetErrorKind::Tls, "Connection reset by peer",
                                         "reading: ConnectionReset (os error 104)"),
       offline_error()},
      {"tls later: other", tls_failure(net::NetErrorKind::Tls, "decryption failed", "reading: bad record mac"),
       AppError::other(secure_prefix + "tls error: decryption failed)")},
      {"530", SmtpFailure::reply(530, "5.7.0 Authentication required"), AppError::auth(std::string(SMTP_AUTH_MESSAGE))},
      {"534", SmtpFailure::reply(534, "5.7.9 Application-specific password required"),
       AppError::auth(std::string(SMTP_AUTH_MESSAGE))},
      {"535", SmtpFailure::reply(535, "5.7.8 Bad credentials"), AppError::auth(std::string(SMTP_AUTH_MESSAGE))},
      {"550", SmtpFailure::reply(550, "5.1.1 User unknown"),
       AppError::other("Vrelet kunde inte skickas. Servern svarade: permanent error (550): 5.1.1 User unknown")},
      {"554", SmtpFailure::reply(554, "no"), AppError::other("Vrelet kunde inte skickas. Servern svarade: permanent error (554): no")},
      {"421", SmtpFailure::reply(421, "4.3.2 shutting down"), offline_error()},
      {"451", SmtpFailure::reply(451, "4.3.0 later"), offline_error()},
      {"bad reply", SmtpFailure::bad_reply("garbage"),
       AppError::other("Servern ”" + host + "” svarar inte som en server för utgående e-post på port 587, så Vrel kan "
                       "inte skicka vrel genom den. Kontrollera inställningarna för utgående e-post, eller visa det "
                       "här för den som hjälper dig med datorn. (Teknisk orsak: could not understand the server's "
                       "reply: garbage)")},
      {"bad reply: what the server said is shown printable and short",
       SmtpFailure::bad_reply("\x1b[2J" + std::string(400, 'x')),
       AppError::other(unreadable_reply_message(host, 587, "could not understand the server's reply: ?[2J" +
                                                               std::string(300 - 45, 'x') + "..."))},
      {"refused", SmtpFailure::refused("the server does not offer STARTTLS"), offline_error()},
      {"connect", SmtpFailure::from_net(net::errno_error(net::NetErrorKind::Connect, ECONNREFUSED, "connecting")),
       offline_error()},
      {"io", SmtpFailure::from_net(net::eof_error("reading")), offline_error()},
  };
  for (const auto& c : cases) EXPECT_EQ(smtp_error_record(host, 587, c.failure), c.want) << c.name;
}

TEST(SmtpErrorRecord, DisplayTextOfReplies) {
  EXPECT_EQ(SmtpFailure::reply(451, "4.3.0 Try again later").display(), "transient error (451): 4.3.0 Try again later");
  EXPECT_EQ(SmtpFailure::reply(550, "nope").display(), "permanent error (550): nope");
}

}  // namespace
}  // namespace vrel::smtp
