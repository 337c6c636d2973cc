// What a synchronisation of an unchanged folder costs the store: reads only, no transaction.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "sync/folder_sync.h"
#include "sync_fixture.h"

using namespace vrel;
using namespace vrel::test;

namespace {

// Records the text of every statement the connection runs.
struct StatementLog {
  sqlite3* db;
  std::vector<std::string> lines;
  explicit StatementLog(sqlite3* d) : db(d) {
    sqlite3_trace_v2(
        db, SQLITE_TRACE_STMT,
        [](unsigned, void* self, void*, void* sql) {
          static_cast<StatementLog*>(self)->lines.emplace_back(static_cast<const char*>(sql));
          return 0;
        },
        this);
  }
  ~StatementLog() { sqlite3_trace_v2(db, 0, nullptr, nullptr); }
  bool any_starting(const std::string& word) const {
    for (const auto& l : lines)
      if (l.rfind(word, 0) == 0) return true;
    return false;
  }
};

}  // namespace

TEST(SyncIdleRound, UnchangedFolderOnlyReadsAndAChangeIsOneTransaction) {
  VREL_REQUIRE_MAILSERVER(env);
  const std::string user = env.special_use_users[1];
  ASSERT_TRUE(mailserver_clear(user));
  const int64_t base = mailserver_uidnext(user, "INBOX") - 1;  // UIDs keep rising across clears
  ASSERT_TRUE(mailserver_seed_generated(user, "INBOX", 30));
  DovecotState d(user, env.host, env.tls_port);
  auto first = sync_folder(*d.state, user, "inbox");
  ASSERT_TRUE(first.ok()) << first.error().message;

  {
    StatementLog log(d.state->db.raw());
    const int64_t writes = sqlite3_total_changes64(d.state->db.raw());
    auto quiet = sync_folder(*d.state, user, "inbox");
    ASSERT_TRUE(quiet.ok()) << quiet.error().message;
    EXPECT_FALSE(*quiet);
    EXPECT_EQ(sqlite3_total_changes64(d.state->db.raw()), writes);
    ASSERT_FALSE(log.lines.empty());
    for (const auto& l : log.lines) EXPECT_EQ(l.rfind("SELECT", 0), 0u) << l;
  }

  // A change still goes to disk in one transaction.
  ASSERT_TRUE(mailserver_flags_add(user, "INBOX", std::to_string(base + 3), "\\Seen"));
  StatementLog log(d.state->db.raw());
  auto changed = sync_folder(*d.state, user, "inbox");
  ASSERT_TRUE(changed.ok());
  EXPECT_TRUE(*changed);
  EXPECT_TRUE(log.any_starting("BEGIN") && log.any_starting("UPDATE") && log.any_starting("COMMIT"));
  EXPECT_EQ(d.scalar("SELECT seen FROM messages WHERE uid=" + std::to_string(base + 3)), 1);
}
