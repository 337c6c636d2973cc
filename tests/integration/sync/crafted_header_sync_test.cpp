// Crafted and failing headers against the real Dovecot: each message still gets its row, and
// none holds back the others.
#include <gtest/gtest.h>

#include <new>

#include "mail/header_parse.h"
#include "sync/folder_sync.h"
#include "sync_fixture.h"
#include "util/fault_point.h"

using namespace vrel;
using namespace vrel::test;

namespace {

struct Row {
  std::string subject, from_addr, message_id, to_json, cc_json;
};

Row row_of(DovecotState& d, uint32_t uid) {
  std::lock_guard lock(d.state->db_mu);
  auto st = d.state->db.prepare("SELECT subject, from_addr, message_id, to_json, cc_json FROM messages WHERE uid=" +
                                std::to_string(uid));
  if (!*st->step()) return {};
  return {st->text(0), st->text(1), st->text(2), st->text(3), st->text(4)};
}

std::string message(const std::string& head) {
  return head + "Date: Mon, 01 Jan 2024 10:00:00 +0100\r\nMIME-Version: 1.0\r\n\r\nHej!\r\n";
}

}  // namespace

TEST(CraftedHeaderSync, AFailingParseAndHugeFieldsHoldBackNoOtherMail) {
  VREL_REQUIRE_MAILSERVER(env);
  const std::string user = env.sync_users.at(2);
  ASSERT_TRUE(mailserver_clear(user));
  const uint32_t base = mailserver_uidnext(user, "INBOX") - 1;

  std::string subject;  // a plain subject of a little over 1 MiB, in words
  while (subject.size() < (1u << 20) + 1000) subject += "Ordinary words of a long subject ";
  std::string bare;     // 300 kB of bare words in To
  while (bare.size() < 300'000) bare += "abcdefghi, ";
  std::string shield;   // the shape that made the placeholders grow
  while (shield.size() < 300'000) shield += "vrelord" + std::string(20'000, 'x') + " =?a?q?b?=,";
  std::vector<SeedMessage> seed = {
      {mailserver_make_message(1)},
      {message("Subject: explode-me =?utf-8?q?R=C3=A4kning?=\r\nFrom: \"Eva\" <eva@example.se>\r\n"
               "Message-ID: <boom@example.se>\r\n")},
      {message("From: Stor <stor@example.se>\r\nSubject: " + subject + "\r\nTo: Bo <bo@example.se>\r\n"
               "Message-ID: <stor@example.se>\r\n")},
      {message("From: Ord <ord@example.se>\r\nSubject: ord\r\nTo: " + bare + "Bo <bo@example.se>\r\n"
               "Cc: " + shield + " =?utf-8?q?=C3=85sa?= <asa@example.se>\r\nMessage-ID: <ord@example.se>\r\n")},
      {mailserver_make_message(5)},
  };
  ASSERT_TRUE(mailserver_seed(user, "INBOX", seed));

  // The parse of one message runs out of memory, as a crafted header once made it do.
  set_fault_hook([](std::string_view step) {
    if (step.find("explode-me") != std::string_view::npos) throw std::bad_alloc();
  });
  DovecotState d(user, env.host, env.tls_port);
  auto synced = sync_folder(*d.state, user, "inbox");
  set_fault_hook(nullptr);
  ASSERT_TRUE(synced.ok()) << synced.error().message;
  EXPECT_EQ(d.rows("inbox"), 5);

  EXPECT_EQ(row_of(d, base + 1).subject, "Meddelande 1");
  EXPECT_EQ(row_of(d, base + 5).subject, "Meddelande 5");

  // What can be read without the parser: the subject as written, the sender, the Message-ID.
  Row failed = row_of(d, base + 2);
  EXPECT_EQ(failed.subject, "explode-me =?utf-8?q?R=C3=A4kning?=");
  EXPECT_EQ(failed.from_addr, "eva@example.se");
  EXPECT_EQ(failed.message_id, "boom@example.se");

  // Over the 1 MiB cap: the fields after the subject are kept, the subject cut at a word.
  Row big = row_of(d, base + 3);
  EXPECT_EQ(big.from_addr, "stor@example.se");
  EXPECT_EQ(big.message_id, "stor@example.se");
  EXPECT_EQ(big.to_json, R"([["Bo","bo@example.se"]])");
  EXPECT_GT(big.subject.size(), 900'000u);
  EXPECT_LT(big.subject.size(), 1u << 20);
    EXPECT_EQ(subject.compare(0, big.subject.size(), big.subject), 0);

  Row crafted = row_of(d, base + 4);
  EXPECT_EQ(crafted.from_addr, "ord@example.se");
  EXPECT_EQ(crafted.message_id, "ord@example.se");
  // 27,000 bare words: the first kMaxAddresses of them are listed.
  size_t words = 0;
  for (size_t at = 0; (at = crafted.to_json.find(R"(["","abcdefghi"])", at)) != std::string::npos; ++at) ++words;
  EXPECT_EQ(words, kMaxAddresses);
  EXPECT_EQ(crafted.cc_json, R"([["Åsa","asa@example.se"]])");
}
