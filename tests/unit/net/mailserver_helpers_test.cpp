// The helpers other tests lean on: seeding, changes from a second client, SMTP delivery.
#include "mailserver_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "net/stream.h"

namespace vrel::test {
namespace {

// Calls the mailserver_* helpers against a running test server and reads the outcome back through
// mailserver_messages, mailserver_folders and mailserver_smtp_spool. VREL_REQUIRE_MAILSERVER comes
// first in every test, as it brings env into scope. Each test also calls mailserver_clear on its
// user before the comparisons, since counts, uids and folder lists are compared exactly and
// leftovers would shift them. The last test speaks SMTP by hand over net::Stream and then finds
// the same mail both in the recipient's inbox and in the server's spool.
TEST(MailServerHelpers, SeedsManyMessagesInOrderWithFlagsAndDates) {
  VREL_REQUIRE_MAILSERVER(env);
  const std::string& user = env.plain_users.back();
  ASSERT_TRUE(mailserver_clear(user));
  ASSERT_TRUE(mailserver_seed_generated(user, "Seed", 10'000, "S"));
  // The number 10'001 goes into the subject, so this message fits the numbering the loop below
  // checks. The letters F and R come back as \Flagged and \Answered.
  ASSERT_TRUE(mailserver_seed(user, "Seed", {{mailserver_make_message(10'001), 1'700'000'000, "FR"}}));

  auto messages = mailserver_messages(user, "Seed");
  ASSERT_EQ(messages.size(), 10'001u);
  for (size_t i = 0; i < messages.size(); ++i) {
    // Uids must run from 1 without holes: index 0 has uid 1, index 10'000 has uid 10'001. ASSERT
    // stops at the first misplaced message instead of reporting thousands.
    ASSERT_EQ(messages[i].uid, i + 1);
    // The closing CRLF matters: without it, "Meddelande 1" would also be found in "Meddelande 10".
    ASSERT_NE(messages[i].raw.find("Subject: Meddelande " + std::to_string(i + 1) + "\r\n"), std::string::npos)
        << "uid " << messages[i].uid;
  }
  EXPECT_EQ(messages[0].flags, std::vector<std::string>{"\\Seen"});
  EXPECT_EQ(messages.back().flags, (std::vector<std::string>{"\\Answered", "\\Flagged"}));
  EXPECT_EQ(messages.back().internal_date, 1'700'000'000);
  ASSERT_TRUE(mailserver_delete_folder(user, "Seed"));
}

TEST(MailServerHelpers, SecondClientChangesAreVisible) {
  VREL_REQUIRE_MAILSERVER(env);
  const std::string& user = env.plain_users.back();
  ASSERT_TRUE(mailserver_clear(user));
  ASSERT_TRUE(mailserver_seed_generated(user, "Andra", 3));

  // After these three changes message 1 has both flags, message 2 only \Seen, and message 3 is
  // gone.
  ASSERT_TRUE(mailserver_flags_add(user, "Andra", "1:2", "\\Seen \\Flagged"));
  ASSERT_TRUE(mailserver_flags_remove(user, "Andra", "2", "\\Flagged"));
  ASSERT_TRUE(mailserver_expunge(user, "Andra", "3"));
  auto messages = mailserver_messages(user, "Andra");
  ASSERT_EQ(messages.size(), 2u);
  // Vectors compare in order, and the flags are expected alphabetically, not in the order they
  // were added.
  EXPECT_EQ(messages[0].flags, (std::vector<std::string>{"\\Flagged", "\\Seen"}));
  EXPECT_EQ(messages[1].flags, std::vector<std::string>{"\\Seen"});

  ASSERT_TRUE(mailserver_set_uidvalidity(user, "Andra", 4242));
  EXPECT_EQ(mailserver_uidvalidity(user, "Andra"), 4242u);
  // Still 4 with two messages left: the expunged uid 3 is not handed out again, and the new
  // uidvalidity leaves the counter alone.
  EXPECT_EQ(mailserver_uidnext(user, "Andra"), 4u);

  ASSERT_TRUE(mailserver_clear(user));
  EXPECT_EQ(mailserver_folders(user), std::vector<std::string>{"INBOX"});
}

TEST(MailServerHelpers, SpecialUseUsersKeepTheirFoldersAcrossClear) {
  VREL_REQUIRE_MAILSERVER(env);
  // A user of its own: the outbox tests, running at the same time, file mail in user5's Sent.
  const std::string user = "helpers1@example.test";
  ASSERT_NE(std::find(env.special_use_users.begin(), env.special_use_users.end(), user), env.special_use_users.end());
  // One standard folder is taken away and one foreign folder added, so clear has to both restore
  // and remove to give the list below.
  ASSERT_TRUE(mailserver_delete_folder(user, "Junk"));
  ASSERT_TRUE(mailserver_create_folder(user, "Kvitton/2026"));
  ASSERT_TRUE(mailserver_clear(user));
  auto folders = mailserver_folders(user);
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::string>{"Archive", "Drafts", "INBOX", "Junk", "Sent", "Trash"}));
}

TEST(MailServerHelpers, SmtpDeliversIntoTheRecipientsInbox) {
  VREL_REQUIRE_MAILSERVER(env);
  if (env.smtp_host.empty()) GTEST_SKIP() << "the SMTP test server is not running";
  const std::string& to = env.plain_users.front();
  ASSERT_TRUE(mailserver_clear(to));
  // The spool is not emptied first; this count is where the search for new entries starts further
  // down.
  size_t spooled_before = mailserver_smtp_spool().size();

  auto s = net::Stream::connect_tls(env.smtp_host, env.smtp_tls_port, net::Timeouts::uniform(std::chrono::seconds(20)));
  ASSERT_TRUE(s.ok()) << s.error().diagnostic;
  // Reads one whole SMTP reply and returns its last line. "250-SIZE" has a dash at index 3 and
  // continues, "250 OK" ends the reply. A line under four characters also ends it, before index 3
  // is touched. A read error comes back as text whose first three letters match no reply code.
  auto reply = [&] {
    std::string last;
    for (;;) {
      auto line = s->read_line();
      if (!line) return "error: " + line.error().diagnostic;
      if (line->size() < 4 || (*line)[3] != '-') return *line;
    }
  };
  std::string message = "From: <user1@example.test>\r\nTo: <" + to + ">\r\nSubject: Provleverans\r\n\r\nHej\r\n";
  ASSERT_EQ(reply().substr(0, 3), "220");
  ASSERT_TRUE(s->write_all("EHLO [127.0.0.1]\r\n").ok());
  ASSERT_EQ(reply().substr(0, 3), "250");
  ASSERT_TRUE(s->write_all("AUTH PLAIN AHVzZXIxQGV4YW1wbGUudGVzdABzZWNyZXQtdXNlcjE=\r\n").ok());  // user1
  ASSERT_EQ(reply().substr(0, 3), "235");
  for (const std::string& cmd : std::vector<std::string>{"MAIL FROM:<user1@example.test>", "RCPT TO:<" + to + ">"}) {
    ASSERT_TRUE(s->write_all(cmd + "\r\n").ok());
    ASSERT_EQ(reply().substr(0, 3), "250") << cmd;
  }
  ASSERT_TRUE(s->write_all("RCPT TO:<nobody@example.test>\r\n").ok());
  // A refused recipient does not end the transaction: the one accepted earlier stands, so DATA
  // still gets 354.
  EXPECT_EQ(reply().substr(0, 3), "550");
  ASSERT_TRUE(s->write_all("DATA\r\n").ok());
  ASSERT_EQ(reply().substr(0, 3), "354");
  // The message ends with CRLF, so the dot stands alone on its line and ends the data. No line of
  // it begins with a dot, so none needs doubling.
  ASSERT_TRUE(s->write_all(message + ".\r\n").ok());
  ASSERT_EQ(reply().substr(0, 3), "250");
  ASSERT_TRUE(s->write_all("QUIT\r\n").ok());

  auto inbox = mailserver_messages(to, "INBOX");
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].raw, message);
  // Other test programs deliver through the same server at the same time: look for ours.
  auto spool = mailserver_smtp_spool();
  ASSERT_GT(spool.size(), spooled_before);
  // The match is on the whole recipient list, so the refused address must not be in it either.
  auto ours = std::find_if(spool.begin() + static_cast<std::ptrdiff_t>(spooled_before), spool.end(), [&](const auto& entry) {
    return entry.envelope["rcpt_tos"] == nlohmann::json::array({to});
  });
  ASSERT_NE(ours, spool.end());
  EXPECT_EQ(ours->envelope["auth"], "user1@example.test");
}

}  // namespace
}  // namespace vrel::test
