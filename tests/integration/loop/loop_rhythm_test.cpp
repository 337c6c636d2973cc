// The rhythm of the later passes against the real server, read from the command lines the
// sync connection sends: the inbox and the shown folder every round, the user folders every 4th
// round, the folder list every 20th; and the body prefetch's bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "loop_test_account.h"
#include "mailserver_helpers.h"
#include "state/passwords.h"
#include "state_fixture.h"
#include "sync/bodies.h"
#include "sync/connection.h"
#include "sync/folder_sync.h"
#include "sync/loop.h"

using namespace vrel;

namespace {

// Records the command lines of every connection made while it lives.
struct Trace {
  std::mutex mu;
  std::vector<std::string> lines;
  Trace() {
    imap_settings().trace = [this](std::string_view l) {
      std::lock_guard lock(mu);
      // Without the tag: "SELECT \"INBOX\"".
      lines.emplace_back(l.substr(l.find(' ') + 1));
    };
  }
  ~Trace() { imap_settings() = ImapSettings{}; }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
};

}  // namespace

TEST(LoopRhythm, LaterRoundsFollowTheirCounts) {
  VREL_REQUIRE_MAILSERVER(env);
  const std::string user = env.sync_users.at(0);
  ASSERT_TRUE(test::mailserver_clear(user));
  ASSERT_TRUE(test::mailserver_seed_generated(user, "INBOX", 2, "S"));
  ASSERT_TRUE(test::mailserver_create_folder(user, "Projekt"));
  ASSERT_TRUE(test::mailserver_seed_generated(user, "Projekt", 1, "S", test::MailServer::Main, 10));

  Trace trace;
  test::StateFixture f({test::custom_account(user, env.host, env.tls_port)});
  remember_password(*f.state, user, test::mailserver_password(user));
  f.state->active = {user, "drafts"};
  SyncLoop loop(f.state);
  loop.cycle();  // the first pass walks everything
  ASSERT_TRUE(loop.fully_synced(user));
  trace.take();

  const std::string inbox = "SELECT \"INBOX\"", drafts = "SELECT \"Drafts\"", projekt = "SELECT \"Projekt\"";
  for (uint64_t round = 2; round <= 20; ++round) {
    loop.cycle();
    std::vector<std::string> selects;
    bool listed = false;
    for (const auto& l : trace.take()) {
      if (l.rfind("SELECT", 0) == 0) selects.push_back(l);
      if (l == "LIST \"\" *") listed = true;
    }
    // The inbox, then the shown folder; every 4th round the user folders as well (the user's
    // Archive and Projekt, in the store's order).
    ASSERT_GE(selects.size(), 2u) << "round " << round;
    EXPECT_EQ(selects[0], inbox) << "round " << round;
    EXPECT_EQ(selects[1], drafts) << "round " << round;
    std::vector<std::string> rest(selects.begin() + 2, selects.end());
    std::sort(rest.begin(), rest.end());
    std::vector<std::string> want;
    if (round % 4 == 0) want = {"SELECT \"Archive\"", projekt};
    EXPECT_EQ(rest, want) << "round " << round;
    EXPECT_EQ(listed, round == 20) << "round " << round;
  }
}

TEST(LoopRhythm, PrefetchBoundsAndChunks) {
  VREL_REQUIRE_MAILSERVER(env);
  const std::string user = env.sync_users.at(0);
  ASSERT_TRUE(test::mailserver_clear(user));
  ASSERT_TRUE(test::mailserver_seed_generated(user, "INBOX", 14));
  Trace trace;  // before the connection is made
  test::StateFixture f({test::custom_account(user, env.host, env.tls_port)});
  remember_password(*f.state, user, test::mailserver_password(user));
  ASSERT_TRUE(sync_folder(*f.state, user, "inbox").ok());
  // Two rows are no candidates: one of exactly 4,000,000 bytes (the bound is strict) and one
  // that is only a search hit; one just under the bound is.
  auto uids = test::mailserver_messages(user, "INBOX");
  f.exec("UPDATE messages SET size=4000000 WHERE uid=" + std::to_string(uids[0].uid));
  f.exec("UPDATE messages SET size=3999999 WHERE uid=" + std::to_string(uids[1].uid));
  f.exec("UPDATE messages SET transient=1 WHERE uid=" + std::to_string(uids[2].uid));

  trace.take();
  prefetch_bodies(*f.state, user, "inbox");
  std::vector<size_t> chunk_sizes;
  for (const auto& l : trace.take()) {
    if (l.rfind("UID FETCH ", 0) != 0) continue;
    const std::string set = l.substr(10, l.find(' ', 10) - 10);
    chunk_sizes.push_back(static_cast<size_t>(std::count(set.begin(), set.end(), ',')) + 1);
  }
  EXPECT_EQ(chunk_sizes, (std::vector<size_t>{5, 5, 2}));
  EXPECT_EQ(f.scalar("SELECT count(*) FROM messages WHERE raw IS NOT NULL"), 12);
  EXPECT_EQ(f.scalar("SELECT count(*) FROM messages WHERE raw IS NULL AND (size=4000000 OR transient=1)"), 2);
}
