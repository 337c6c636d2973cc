#include <gtest/gtest.h>

#include <vector>

#include "imap/command.h"
#include "imap/mailbox_name.h"

using namespace vrel::imap;

TEST(ImapCommand, ExactCommandTexts) {
  const std::vector<std::uint32_t> three = {7, 5, 3};
  std::string_view seen_draft[] = {"\\Seen", "\\Draft"};
  std::string_view seen[] = {"\\Seen"};
  const std::vector<std::pair<ImapResult<std::string>, std::string>> cases = {
      {cmd::login("anna@example.se", "hemligt"), "LOGIN \"anna@example.se\" \"hemligt\""},
      {cmd::login("a\"b", "p\\w\"d"), "LOGIN \"a\\\"b\" \"p\\\\w\\\"d\""},
      {cmd::list_all(), "LIST \"\" *"},
      {cmd::select("INBOX"), "SELECT \"INBOX\""},
      {cmd::select("Mina \"bästa\" \\ saker"), "SELECT \"Mina \\\"bästa\\\" \\\\ saker\""},
      {cmd::create("INBOX.Drafts"), "CREATE \"INBOX.Drafts\""},
      {cmd::subscribe("Sent"), "SUBSCRIBE \"Sent\""},
      {cmd::fetch(SequenceSet::range(1, 150), kFlagItems), "FETCH 1:150 (UID FLAGS)"},
      {cmd::fetch(SequenceSet::range(2, 201), kFlagItems), "FETCH 2:201 (UID FLAGS)"},
      {cmd::uid_fetch(SequenceSet::list(three), kHeaderItems),
       "UID FETCH 7,5,3 (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])"},
      {cmd::uid_fetch(SequenceSet::single(4294967295u), kBodyItems), "UID FETCH 4294967295 (UID BODY.PEEK[])"},
      {cmd::uid_search("UID 1:1"), "UID SEARCH UID 1:1"},
      {cmd::uid_search("CHARSET UTF-8 OR FROM \"ö\" SUBJECT \"ö\""), "UID SEARCH CHARSET UTF-8 OR FROM \"ö\" SUBJECT \"ö\""},
      {cmd::uid_store(SequenceSet::single(42), "+FLAGS (\\Seen)"), "UID STORE 42 +FLAGS (\\Seen)"},
      {cmd::uid_store(SequenceSet::single(42), "+FLAGS (\\Deleted)"), "UID STORE 42 +FLAGS (\\Deleted)"},
      {cmd::uid_copy(SequenceSet::single(42), "Arkiv \"2023\""), "UID COPY 42 \"Arkiv \\\"2023\\\"\""},
      {cmd::uid_move(SequenceSet::single(42), "Trash"), "UID MOVE 42 \"Trash\""},
      {cmd::expunge(), "EXPUNGE"},
      {cmd::uid_expunge(SequenceSet::single(42)), "UID EXPUNGE 42"},
      {cmd::append("Sent", seen, 1234), "APPEND \"Sent\" (\\Seen) {1234}"},
      {cmd::append("Drafts", seen_draft, 0), "APPEND \"Drafts\" (\\Seen \\Draft) {0}"},
      {cmd::logout(), "LOGOUT"},
      {cmd::starttls(), "STARTTLS"},
      {cmd::capability(), "CAPABILITY"},
  };
  for (const auto& [built, want] : cases) {
    ASSERT_TRUE(built.ok()) << want;
    EXPECT_EQ(*built, want);
  }
}

TEST(ImapCommand, LineBreaksAreRefusedBeforeAnythingIsBuilt) {
  std::string_view seen[] = {"\\Seen"};
  const std::vector<std::pair<ImapResult<std::string>, char>> cases = {
      {cmd::login("anna", "pass\rword"), '\r'},
      {cmd::login("an\nna", "password"), '\n'},
      {cmd::select("In\r\nbox"), '\r'},
      {cmd::create("A\nB"), '\n'},
      {cmd::subscribe("A\nB"), '\n'},
      {cmd::uid_copy(SequenceSet::single(1), "A\rB"), '\r'},
      {cmd::uid_move(SequenceSet::single(1), "A\nB"), '\n'},
      {cmd::append("A\nB", seen, 3), '\n'},
      {cmd::uid_search("ALL\r\na2 DELETE INBOX"), '\r'},
  };
  for (const auto& [built, c] : cases) {
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.failure().kind, FailureKind::InvalidInput);
    EXPECT_EQ(built.failure().description, std::string("Invalid character in input: ") + c);
  }
}

TEST(ImapCommand, SetsAndChunks) {
  EXPECT_EQ(SequenceSet::range(1, 1).to_string(), "1:1");
  EXPECT_TRUE(SequenceSet::range(10, 20).contains(15));
  EXPECT_FALSE(SequenceSet::range(10, 20).contains(21));
  const std::vector<std::uint32_t> ids = {9, 8, 7};
  EXPECT_EQ(join_uids(ids), "9,8,7");
  EXPECT_TRUE(SequenceSet::list(ids).contains(8));
  EXPECT_FALSE(SequenceSet::list(ids).contains(6));

  std::vector<std::uint32_t> many;
  for (std::uint32_t i = 120; i >= 1; --i) many.push_back(i);
  auto chunks = chunk_ids(many, 50);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].size(), 50u);
  EXPECT_EQ(chunks[1].size(), 50u);
  EXPECT_EQ(chunks[2].size(), 20u);
  EXPECT_EQ(chunks[0].front(), 120u);
  EXPECT_EQ(chunks[2].back(), 1u);
  EXPECT_TRUE(chunk_ids({}, 50).empty());
}

TEST(MailboxName, Decodes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"INBOX", "INBOX"},
      {"Skr&AOQ-p", "Skräp"},
      {"&AOU- and &APY-", "å and ö"},
      {"&U,BTFw-", "台北"},
      {"Fakturor &- kvitton", "Fakturor & kvitton"},
      {"A&B", "A&B"},
      {"&Jjo!-", "&Jjo!-"},
      {"&AB-", "&AB-"},
      {"&AA-", ""},
      {"&2D0-", "\xEF\xBF\xBD"},
      {"&2D3eAA-", "\xF0\x9F\x98\x80"},  // a surrogate pair
      {"a+b/c", "a+b/c"},
      {"&A=A-", "&A=A-"},
      {"&A-", "&A-"},  // 4k+1 characters
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(vrel::decode_mailbox_name(in), want) << in;
}
