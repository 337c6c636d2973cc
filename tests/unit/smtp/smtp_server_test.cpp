// The SMTP client against the real test SMTP server (STARTTLS on 587, TLS on 465, no STARTTLS
// on 25), which logs in the Dovecot users. Recipients are outside the test users, so nothing
// lands in a mailbox another test reads; the server's spool keeps every accepted message.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "mailserver_helpers.h"
#include "smtp/transport.h"
#include "test_account.h"

namespace vrel::smtp {
namespace {

Account smtp_account(const test::MailServerEnv& env, uint16_t port) {
  Account a = test::custom_account(env.user, env.host, 993);
  a.smtp_host = env.smtp_host;
  a.smtp_port = port;
  return a;
}

std::string unique_token() {
  std::random_device rd;
  return std::to_string(rd()) + std::to_string(rd());
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream f(path);
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

TEST(SmtpServer, ConnectionTestPassesWithStarttlsAndWithTls) {
  VREL_REQUIRE_MAILSERVER(env);
  if (env.smtp_host.empty()) GTEST_SKIP() << "no SMTP test server";
  for (uint16_t port : {env.smtp_starttls_port, env.smtp_tls_port}) {
    auto r = test_smtp(smtp_account(env, port), env.password);
    EXPECT_TRUE(r.ok()) << port << ": " << r.error().message;
  }
  // A password with a double quote, a backslash and a space goes through AUTH unharmed.
  Account q = smtp_account(env, env.smtp_starttls_port);
  q.id = q.email = env.quote_user;
  auto r = test_smtp(q, env.quote_password);
  EXPECT_TRUE(r.ok()) << r.error().message;
}

TEST(SmtpServer, RefusedLoginIsAuth) {
  VREL_REQUIRE_MAILSERVER(env);
  if (env.smtp_host.empty()) GTEST_SKIP() << "no SMTP test server";
  for (uint16_t port : {env.smtp_starttls_port, env.smtp_tls_port}) {
    auto r = test_smtp(smtp_account(env, port), "wrong-password");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), AppError::auth("Inloggningen för att skicka vrel misslyckades. Lösenordet kan ha ändrats."))
        << port;
    EXPECT_EQ(r.error().message.find("wrong-password"), std::string::npos);
  }
}

TEST(SmtpServer, ServerWithoutStarttlsNeverReceivesAuth) {
  VREL_REQUIRE_MAILSERVER(env);
  if (env.smtp_host.empty() || env.smtp_command_log.empty()) GTEST_SKIP() << "no SMTP command log";
  size_t before = read_lines(env.smtp_command_log).size();
  auto r = test_smtp(smtp_account(env, env.smtp_plain_port), env.password);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), offline_error());

  auto log = read_lines(env.smtp_command_log);
  std::vector<std::string> ours;
  const std::string port = std::to_string(env.smtp_plain_port) + " ";
  for (size_t i = before; i < log.size(); ++i)
    if (log[i].rfind(port, 0) == 0) ours.push_back(log[i]);
  EXPECT_EQ(ours, std::vector<std::string>{port + "EHLO"});
}

TEST(SmtpServer, SentMessageArrivesByteExact) {
  VREL_REQUIRE_MAILSERVER(env);
  if (env.smtp_host.empty()) GTEST_SKIP() << "no SMTP test server";
  for (uint16_t port : {env.smtp_starttls_port, env.smtp_tls_port}) {
    const std::string token = unique_token();
    const std::string raw =
        "From: Testare <" + env.user + ">\r\n"
        "To: mottagare@annan.test\r\n"
        "Subject: Prov " + token + "\r\n"
        "Message-ID: <" + token + "@example.test>\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n"
        "Content-Transfer-Encoding: 8bit\r\n"
        "\r\n"
        "Hej!\r\n"
        ".\r\n"
        ". en rad som börjar med punkt\r\n"
        "..två punkter\r\n"
        "\r\n"
        "Hälsningar\r\n";
    auto r = send_message(smtp_account(env, port), env.password,
                          {env.user, {"mottagare@annan.test", "kopia@annan.test"}}, raw);
    ASSERT_TRUE(r.ok()) << port << ": " << r.error().message;

    std::optional<test::SpooledMessage> found;
    for (auto& m : test::mailserver_smtp_spool())
      if (m.raw.find(token) != std::string::npos) found = m;
    ASSERT_TRUE(found) << "message not in the spool";
    EXPECT_EQ(found->raw, raw);
    EXPECT_EQ(found->envelope["mail_from"], env.user);
    EXPECT_EQ(found->envelope["rcpt_tos"], nlohmann::json::array({"mottagare@annan.test", "kopia@annan.test"}));
    EXPECT_EQ(found->envelope["tls"], true);
    EXPECT_EQ(found->envelope["auth"], env.user);
  }
}

}  // namespace
}  // namespace vrel::smtp
