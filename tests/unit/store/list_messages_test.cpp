#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>

#include "list_fixture.h"
#include "store/folders.h"
#include "store/message_list.h"

using namespace vrel;
using namespace vrel::store;

namespace {

struct MessageList : test::StoreFixture {
  std::vector<uint32_t> uids(const Result<std::vector<MessageSummary>>& r) {
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    std::vector<uint32_t> out;
    if (r.ok())
      for (const auto& m : *r) out.push_back(m.uid);
    return out;
  }
  std::vector<uint32_t> listed(const std::string& folder = "inbox") { return uids(list_messages(db, "me@x.se", folder)); }
  uint32_t unread() { return unread_counts(db, {"me@x.se"}).at(0).second; }
  uint32_t inbox_unread() {
    auto r = folder_unread(db, "me@x.se");
    EXPECT_TRUE(r.ok());
    for (auto& [k, n] : *r)
      if (k == "inbox") return n;
    return 0;
  }
};

using U = std::vector<uint32_t>;

}  // namespace

TEST_F(MessageList, PendingOperationHidesMessageUntilItsRowIsGone) {
  add({.uid = 1, .subject = "Faktura", .date = 100});
  add({.uid = 2, .subject = "Faktura igen", .date = 200});
  for (const char* status : {"queued", "running"}) {
    SCOPED_TRACE(status);
    exec(std::string("INSERT INTO pending_ops(id, account, folder, uid, op, run_after, status) "
                     "VALUES(7,'me@x.se','inbox',2,'trash',0,'") + status + "')");
    EXPECT_EQ(listed(), U{1});
    EXPECT_EQ(uids(search_local(db, "me@x.se", "inbox", "Faktura")), U{1});
    EXPECT_EQ(unread(), 1u);
    EXPECT_EQ(inbox_unread(), 1u);

    exec("DELETE FROM pending_ops WHERE id=7");  // what taking the operation back does
    EXPECT_EQ(listed(), (U{2, 1}));
    EXPECT_EQ(uids(search_local(db, "me@x.se", "inbox", "Faktura")), (U{2, 1}));
    EXPECT_EQ(unread(), 2u);
    EXPECT_EQ(inbox_unread(), 2u);
  }
}

TEST_F(MessageList, PendingOperationOfAnotherFolderOrAccountHidesNothing) {
  add({.uid = 5});
  exec("INSERT INTO pending_ops(account, folder, uid, op, run_after) VALUES"
       "('me@x.se','u:Arkiv',5,'trash',0),('other@x.se','inbox',5,'trash',0)");
  EXPECT_EQ(listed(), U{5});
}

TEST_F(MessageList, NewestFirstAndHigherUidFirstOnEqualDates) {
  add({.uid = 3, .date = 50});
  add({.uid = 9, .date = 500});
  add({.uid = 4, .date = 500});
  add({.uid = 1, .date = 900});
  add({.folder = "sent", .uid = 2, .date = 1000});
  add({.account = "other@x.se", .uid = 8, .date = 1000});
  EXPECT_EQ(listed(), (U{1, 9, 4, 3}));
}

TEST_F(MessageList, TransientRowsAreOnlyServerSearchHits) {
  add({.uid = 1, .subject = "sol", .date = 10});
  add({.uid = 2, .subject = "sol", .date = 20, .transient = 1});
  add({.uid = 3, .subject = "regn", .date = 30, .transient = 1});
  EXPECT_EQ(listed(), U{1});
  EXPECT_EQ(unread(), 1u);
  EXPECT_EQ(inbox_unread(), 1u);
  EXPECT_EQ(uids(search_local(db, "me@x.se", "inbox", "sol")), U{1});
  EXPECT_EQ(uids(message_query(db, "me@x.se", "inbox", "sol", {3})), (U{3, 1}));
  EXPECT_EQ(uids(message_query(db, "me@x.se", "inbox", "", {2, 3})), (U{3, 2, 1}));
  // A hit is still hidden while an operation on it is pending.
  exec("INSERT INTO pending_ops(account, folder, uid, op, run_after) VALUES('me@x.se','inbox',3,'trash',0)");
  EXPECT_EQ(uids(message_query(db, "me@x.se", "inbox", "sol", {3})), U{1});
}

TEST_F(MessageList, AnsweredFromFlagOrFromReplyInSent) {
  struct Case {
    const char* what;
    Msg msg;
    std::vector<Msg> others;
    bool answered;
  } cases[] = {
      {"no flag, no reply", {.uid = 1, .message_id = "<a@x>"}, {}, false},
      {"stored flag", {.uid = 1, .answered = 1}, {}, true},
      {"reply in sent", {.uid = 1, .message_id = "<a@x>"}, {{.folder = "sent", .uid = 7, .in_reply_to = "<a@x>"}}, true},
      {"reply of another account",
       {.uid = 1, .message_id = "<a@x>"},
       {{.account = "other@x.se", .folder = "sent", .uid = 7, .in_reply_to = "<a@x>"}},
       false},
      {"reply outside sent", {.uid = 1, .message_id = "<a@x>"}, {{.folder = "drafts", .uid = 7, .in_reply_to = "<a@x>"}}, false},
      {"empty message id never matches", {.uid = 1}, {{.folder = "sent", .uid = 7, .in_reply_to = ""}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM messages");
    add(c.msg);
    for (const auto& o : c.others) add(o);
    auto r = list_messages(db, "me@x.se", "inbox");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->at(0).answered, c.answered);
  }
}

TEST_F(MessageList, RowBecomesSummaryWithFirstRecipientAndExactJson) {
  add({.uid = 4294967295, .subject = "Hej \"du\"\n", .date = -5, .seen = 1, .from_name = "Åsa",
       .from_addr = "asa@x.se", .to_json = R"([["Bo \u00c5", "bo@x.se"], ["Cy", "cy@x.se"]])"});
  exec("UPDATE messages SET has_att=1");
  auto r = list_messages(db, "me@x.se", "inbox");
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->at(0), (MessageSummary{"me@x.se", "inbox", 4294967295u, "Åsa", "asa@x.se", "Bo Å", "bo@x.se",
                                      "Hej \"du\"\n", -5, true, true, false}));
  const char* expected =
      R"([{"account":"me@x.se","folder":"inbox","uid":4294967295,"from_name":"Åsa","from_addr":"asa@x.se",)"
      R"("to_name":"Bo Å","to_addr":"bo@x.se","subject":"Hej \"du\"\n","date":-5,"seen":true,"has_att":true,)"
      R"("answered":false}])";
  EXPECT_EQ(write_message_summaries(*r), expected);
  EXPECT_EQ(summaries_json(*r).dump(), expected);
  EXPECT_EQ(write_message_summaries({}), "[]");
}

TEST_F(MessageList, BrokenTextNeverBreaksTheJson) {
  MessageSummary m;
  m.subject = std::string("a\x01\xff" "b\xc3", 5);
  auto text = write_message_summaries({m});
  EXPECT_NE(text.find(R"("subject":"a\u0001)" "\xEF\xBF\xBD" "b" "\xEF\xBF\xBD" "\""), std::string::npos) << text;
  EXPECT_TRUE(nlohmann::json::accept(text));
}

TEST(FirstRecipient, OnlyAListOfStringPairsCounts) {
  using P = std::pair<std::string, std::string>;
  struct Case {
    const char* json;
    std::optional<P> want;
  } cases[] = {
      {"[]", P{"", ""}},
      {" [ ] ", P{"", ""}},
      {R"([["Anna","anna@x.se"]])", P{"Anna", "anna@x.se"}},
      {"\n[ [ \"A\" , \"a@x\" ] , [\"B\",\"b@x\"] ]\t", P{"A", "a@x"}},
      {R"([["\ud83d\ude00 \/ \\","a@x"]])", P{"\xF0\x9F\x98\x80 / \\", "a@x"}},
      {"inte json", std::nullopt},
      {"", std::nullopt},
      {R"([["Anna"]])", std::nullopt},
      {R"([["A","a@x","extra"]])", std::nullopt},
      {R"([["A","a@x"], "B"])", std::nullopt},
      {R"([["A","a@x"], ["B", 5]])", std::nullopt},
      {R"([["A","a@x"]] x)", std::nullopt},
      {R"([[["A"],"a@x"]])", std::nullopt},
      {R"({"A":"a@x"})", std::nullopt},
      {R"([["A","a@x"],])", std::nullopt},
      {R"([["\ud83d","a@x"]])", std::nullopt},
      {"[[\"tab\there\",\"a\"]]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(first_recipient(c.json), c.want) << c.json;
}

TEST_F(MessageList, UnparsableRecipientsGiveEmptyFieldsNotErrors) {
  add({.uid = 1, .to_json = "[[\"Bara namn\"]]"});
  auto r = list_messages(db, "me@x.se", "inbox");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->at(0).to_name, "");
  EXPECT_EQ(r->at(0).to_addr, "");
}

TEST_F(MessageList, DatabaseFailureIsAStorageError) {
  exec("DROP TABLE pending_ops");
  auto r = list_messages(db, "me@x.se", "inbox");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), AppError::other("Internt fel i den lokala lagringen (no such table: pending_ops)."));
  EXPECT_FALSE(search_local(db, "me@x.se", "inbox", "").ok());
  EXPECT_FALSE(folder_unread(db, "me@x.se").ok());
  // The counts never fail: an unreadable count is 0.
  EXPECT_EQ(unread_counts(db, {"me@x.se", "b@x.se"}),
            (std::vector<std::pair<std::string, uint32_t>>{{"me@x.se", 0}, {"b@x.se", 0}}));
}

TEST_F(MessageList, RowReadersRefuseNullAndOutOfRangeValues) {
  auto one = [&](const char* sql) {
    auto st = db.prepare(sql);
    EXPECT_TRUE(st.ok());
    EXPECT_TRUE(*st->step());
    return std::move(st).value();
  };
  EXPECT_TRUE(uid_row(one("SELECT 4294967295")).ok());
  EXPECT_EQ(*uid_row(one("SELECT 4294967295")), 4294967295u);
  EXPECT_FALSE(uid_row(one("SELECT 4294967296")).ok());
  EXPECT_FALSE(uid_row(one("SELECT -1")).ok());
  EXPECT_FALSE(uid_row(one("SELECT NULL")).ok());
  EXPECT_EQ(*id_row(one("SELECT -9223372036854775808")), INT64_MIN);
  EXPECT_FALSE(id_row(one("SELECT NULL")).ok());
  EXPECT_FALSE(text_pair_row(one("SELECT 'a', NULL")).ok());
  EXPECT_EQ(*text_pair_row(one("SELECT 'a', 'b'")), (std::pair<std::string, std::string>{"a", "b"}));
  EXPECT_EQ(*column_name_row(one("SELECT 0, 'subject'")), "subject");
}

TEST_F(MessageList, StoredRawOnlyForFetchedBodies) {
  add({.uid = 1});
  add({.uid = 2});
  auto st = db.prepare("UPDATE messages SET raw=?1 WHERE uid=2");
  st->bind_blob(1, std::string("Subject: x\r\n\r\n\0body", 20));
  ASSERT_TRUE(st->run().ok());
  EXPECT_EQ(stored_raw(db, "me@x.se", "inbox", 1), std::nullopt);
  EXPECT_EQ(stored_raw(db, "me@x.se", "inbox", 3), std::nullopt);
  EXPECT_EQ(stored_raw(db, "me@x.se", "inbox", 2), std::string("Subject: x\r\n\r\n\0body", 20));
  exec("DROP TABLE messages");
  EXPECT_EQ(stored_raw(db, "me@x.se", "inbox", 2), std::nullopt);
}

TEST_F(MessageList, UserFoldersOfTheAccountOnly) {
  exec("INSERT INTO user_folders(account, key, label) VALUES('me@x.se','u:Kvitton','Kvitton'),"
       "('me@x.se','u:Jobb/2024','2024'),('other@x.se','u:Annat','Annat')");
  auto r = list_user_folders(db, "me@x.se");
  ASSERT_TRUE(r.ok());
  std::sort(r->begin(), r->end());
  EXPECT_EQ(*r, (std::vector<std::pair<std::string, std::string>>{{"u:Jobb/2024", "2024"}, {"u:Kvitton", "Kvitton"}}));
  EXPECT_TRUE(list_user_folders(db, "nobody@x.se")->empty());
}

// Work, not time: SQLite's virtual machine steps, counted in thousands through the progress
// handler while a folder of messages without a Message-ID is listed. Reading the account's
// other messages once per row would take millions.
TEST_F(MessageList, MessagesWithoutMessageIdAreListedInLinearWork) {
  constexpr int kRows = 2000;
  exec("BEGIN");
  for (int i = 1; i <= kRows; ++i) add({.uid = i, .subject = "utan id", .date = i});
  exec("COMMIT");
  int thousands = 0;
  sqlite3_progress_handler(
      db.raw(), 1000, [](void* n) { return ++*static_cast<int*>(n), 0; }, &thousands);
  auto r = list_messages(db, "me@x.se", "inbox");
  sqlite3_progress_handler(db.raw(), 0, nullptr, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), size_t{kRows});
  EXPECT_LT(thousands, kRows / 2) << "more than 500 steps a row";
}

// A flood of combining accents in a subject or a name froze the window as soon as its row was
// listed; every list and search answer keeps at most thirty marks after each letter.
TEST_F(MessageList, FloodsOfAccentsAreCutInEveryListAnswer) {
  auto marks = [](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "\xCC\x81";
    return s;
  };
  const std::string flood = "Bomb a" + marks(100'000), cut = "Bomb a" + marks(30);
  add({.uid = 1, .subject = flood, .date = 2, .from_name = "Eve" + marks(500), .from_addr = "eve@x.se",
       .to_json = "[[\"Bo" + marks(40) + "\", \"bo@x.se\"]]"});
  add({.uid = 2, .subject = "Smörgåsbord på Tiếng Việt och हिन्दी", .date = 1, .from_addr = "ann@x.se"});
  auto expected = [&](const std::string& subject, const std::string& name, const std::string& to_name) {
    return R"({"account":"me@x.se","folder":"inbox","uid":1,"from_name":")" + name +
           R"(","from_addr":"eve@x.se","to_name":")" + to_name + R"(","to_addr":"bo@x.se","subject":")" + subject +
           R"(","date":2,"seen":false,"has_att":false,"answered":false},{"account":"me@x.se","folder":"inbox","uid":2,)"
           R"("from_name":"","from_addr":"ann@x.se","to_name":"","to_addr":"","subject":"Smörgåsbord på Tiếng Việt och हिन्दी",)"
           R"("date":1,"seen":false,"has_att":false,"answered":false})";
  };
  const std::string want = "[" + expected(cut, "Eve" + marks(30), "Bo" + marks(30)) + "]";

  AnswerText list;
  ASSERT_TRUE(write_folder_list(db, "me@x.se", "inbox", list).ok());
  EXPECT_EQ(list.view(), want);
  AnswerText search;
  ASSERT_TRUE(write_message_query(db, "me@x.se", "inbox", "", {}, search).ok());
  EXPECT_EQ(search.view(), want);
  auto rows = list_messages(db, "me@x.se", "inbox");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->at(0).subject, flood);  // the store keeps the text; only the answer is cut
  EXPECT_EQ(write_message_summaries(*rows), want);
}
