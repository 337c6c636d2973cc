#include <gtest/gtest.h>

#include <set>

#include "store/message_list.h"
#include "store/schema.h"
#include "temp_dir.h"

using namespace vrel;
using namespace vrel::store;

namespace {

std::set<std::string> names_of(Db& db, const char* type) {
  auto st = db.prepare(std::string("SELECT name FROM sqlite_master WHERE type='") + type + "'");
  std::set<std::string> out;
  while (*st->step()) out.insert(st->text(0));
  return out;
}

int64_t count(Db& db, const std::string& sql) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(*st->step());
  return st->int64(0);
}

}  // namespace

TEST(Database, FreshFolderGetsWholeLayoutAndSecondStartChangesNothing) {
  test::TempDir dir;
  auto path = dir.path() / "vrel.db";
  {
    auto db = open_database(path);
    ASSERT_TRUE(db.ok()) << db.error().message;
    auto tables = names_of(*db, "table");
    for (auto t : {"messages", "folder_state", "contacts", "outbox", "pending_ops", "user_folders"})
      EXPECT_TRUE(tables.count(t)) << t;
    auto idx = names_of(*db, "index");
    EXPECT_TRUE(idx.count("messages_date"));
    EXPECT_TRUE(idx.count("messages_reply"));
    EXPECT_TRUE(idx.count("pending_ops_message"));
    EXPECT_TRUE(*messages_has_column(*db, "answered"));
    EXPECT_TRUE(*messages_has_column(*db, "in_reply_to"));
    EXPECT_FALSE(*messages_has_column(*db, "Answered"));
    EXPECT_EQ(count(*db, "SELECT count(*) FROM messages"), 0);
    ASSERT_TRUE(db->exec("INSERT INTO messages(account, folder, uid) VALUES('a','sent',1),('a','inbox',2);"
                         "INSERT INTO folder_state VALUES('a','sent',7);"));
  }
  auto again = open_database(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(count(*again, "SELECT count(*) FROM messages"), 2);
  EXPECT_EQ(count(*again, "SELECT count(*) FROM folder_state"), 1);
  auto st = again->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->text(0), "wal");
}

TEST(Database, OldFileLosesSentRowsOnceAndKeepsTheRest) {
  test::TempDir dir;
  auto path = dir.path() / "vrel.db";
  {
    auto db = Db::open(path);
    ASSERT_TRUE(db.ok());
    // A file from before the reply column and before the answered column.
    ASSERT_TRUE(db->exec(
        "CREATE TABLE messages(account TEXT NOT NULL, folder TEXT NOT NULL, uid INTEGER NOT NULL,"
        "from_name TEXT NOT NULL DEFAULT '', from_addr TEXT NOT NULL DEFAULT '',"
        "to_json TEXT NOT NULL DEFAULT '[]', cc_json TEXT NOT NULL DEFAULT '[]',"
        "subject TEXT NOT NULL DEFAULT '', date INTEGER NOT NULL DEFAULT 0,"
        "seen INTEGER NOT NULL DEFAULT 0, has_att INTEGER NOT NULL DEFAULT 0,"
        "size INTEGER NOT NULL DEFAULT 0, message_id TEXT NOT NULL DEFAULT '',"
        "raw BLOB, transient INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(account, folder, uid));"
        "CREATE TABLE folder_state(account TEXT NOT NULL, folder TEXT NOT NULL, uidvalidity INTEGER NOT NULL,"
        "PRIMARY KEY(account, folder));"
        "INSERT INTO messages(account, folder, uid, subject) VALUES"
        "('a','sent',1,'s1'),('a','sent',2,'s2'),('a','inbox',3,'keep'),('b','u:Arkiv',4,'keep');"
        "INSERT INTO folder_state VALUES('a','sent',7),('a','inbox',8);"));
  }
  {
    auto db = open_database(path);
    ASSERT_TRUE(db.ok()) << db.error().message;
    EXPECT_EQ(count(*db, "SELECT count(*) FROM messages WHERE folder='sent'"), 0);
    EXPECT_EQ(count(*db, "SELECT count(*) FROM messages WHERE subject='keep'"), 2);
    EXPECT_EQ(count(*db, "SELECT count(*) FROM folder_state"), 1);
    EXPECT_TRUE(*messages_has_column(*db, "answered"));
    EXPECT_TRUE(*messages_has_column(*db, "in_reply_to"));
    // The record of Sent copies still owed is new; an old file gains it, empty.
    EXPECT_EQ(count(*db, "SELECT count(*) FROM sent_copies"), 0);
    ASSERT_TRUE(db->exec("INSERT INTO messages(account, folder, uid) VALUES('a','sent',9);"));
  }
  auto db = open_database(path);  // the deletion happens once only
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(count(*db, "SELECT count(*) FROM messages WHERE folder='sent'"), 1);
}

TEST(Database, InterruptedWorkIsQueuedAgain) {
  test::TempDir dir;
  auto path = dir.path() / "vrel.db";
  {
    auto db = open_database(path);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec(
        "INSERT INTO outbox(account, raw, env_from, env_to, compose_json, send_after, status) VALUES"
        "('a', x'00', 'a', 'b', '{}', 50, 'sending'), ('a', x'00', 'a', 'b', '{}', 60, 'failed'),"
        "('a', x'00', 'a', 'b', '{}', 70, 'password');"
        "INSERT INTO pending_ops(account, folder, uid, op, run_after, status) VALUES"
        "('a','inbox',1,'trash',5,'running'), ('a','inbox',2,'trash',6,'queued');"));
  }
  auto db = open_database(path);
  ASSERT_TRUE(db.ok());
  auto st = db->prepare("SELECT status, send_after FROM outbox ORDER BY id");
  std::vector<std::pair<std::string, int64_t>> rows;
  while (*st->step()) rows.emplace_back(st->text(0), st->int64(1));
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, int64_t>>{{"queued", 50}, {"failed", 60}, {"password", 70}}));
  EXPECT_EQ(count(*db, "SELECT count(*) FROM pending_ops WHERE status='queued'"), 2);
  EXPECT_EQ(count(*db, "SELECT run_after FROM pending_ops WHERE uid=1"), 5);
}

TEST(Database, DirectoryInPlaceOfTheFileFails) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "vrel.db");
  auto db = open_database(dir.path() / "vrel.db");
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().kind, ErrorKind::Other);
  EXPECT_EQ(db.error().message.rfind("Internt fel i den lokala lagringen (", 0), 0u);
}

// Every list and count asks whether a row has a queued operation; that must be an index lookup,
// or a long queue makes each listed row read the whole queue.
TEST(Database, QueuedOperationTestUsesAnIndex) {
  test::TempDir dir;
  auto db = open_database(dir.path() / "vrel.db");
  ASSERT_TRUE(db.ok());
  for (const std::string& sql : {folder_list_sql(), account_unread_sql(), folder_unread_sql(), message_query_sql({7, 9})}) {
    auto st = db->prepare("EXPLAIN QUERY PLAN " + sql);
    ASSERT_TRUE(st.ok()) << st.error().message;
    std::string plan;
    while (*st->step()) plan += st->text(3) + "\n";
    EXPECT_NE(plan.find("pending_ops_message"), std::string::npos) << sql << "\n" << plan;
    EXPECT_EQ(plan.find("SCAN p"), std::string::npos) << plan;
  }
}
