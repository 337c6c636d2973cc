// The header fetch keeps the server busy while the store writes: the next chunk's command goes
// out while the rows of the one before still wait for the database.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>

#include "loop_test_account.h"
#include "sync/folders.h"
#include "sync/headers.h"
#include "sync_fixture.h"

using namespace vrel;
using namespace vrel::test;

TEST(HeaderFetchOverlap, NextCommandGoesOutWhileTheStoreIsBusy) {
  VREL_REQUIRE_MAILSERVER(env);
  const std::string user = env.special_use_users[1];
  ASSERT_TRUE(mailserver_clear(user));
  const uint32_t base = mailserver_uidnext(user, "INBOX") - 1;
  ASSERT_TRUE(mailserver_seed_generated(user, "INBOX", 120));
  DovecotState d(user, env.host, env.tls_port);
  std::vector<uint32_t> uids;
  for (uint32_t n = 120; n >= 1; --n) uids.push_back(base + n);

  // Log in and discover the folders first: both touch the store.
  auto slot_ready = with_connection(*d.state, user, ConnectionKind::Sync, [&](ImapConnection& c) -> Status {
    return ensure_selected(c, "INBOX");
  });
  ASSERT_TRUE(slot_ready.ok()) << slot_ready.error().message;

  std::mutex mu;
  std::vector<std::string> sent;
  auto fetches = [&] {
    std::lock_guard lock(mu);
    return std::count_if(sent.begin(), sent.end(), [](const std::string& l) { return l.find("UID FETCH") != std::string::npos; });
  };
  std::unique_lock store_busy(d.state->db_mu);
  auto done = std::async(std::launch::async, [&] {
    return with_connection_result<int64_t>(*d.state, user, ConnectionKind::Sync, [&](ImapConnection& c) {
      c.session.set_trace([&](std::string_view line) {
        std::lock_guard lock(mu);
        sent.emplace_back(line);
      });
      auto r = fetch_headers(*d.state, c, user, "inbox", uids, false);
      c.session.set_trace({});
      return r;
    });
  });
  // The first chunk's rows wait for the store; the second command goes out all the same.
  EXPECT_TRUE(loop_eventually([&] { return fetches() >= 2; }));
  store_busy.unlock();
  auto written = done.get();
  ASSERT_TRUE(written.ok()) << written.error().message;
  EXPECT_EQ(*written, 120);
  EXPECT_EQ(d.rows("inbox"), 120);
  // The same three commands, in the same order, as one after the other.
  ASSERT_EQ(fetches(), 3);
  std::lock_guard lock(mu);
  EXPECT_NE(sent[0].find("UID FETCH " + std::to_string(base + 120) + ","), std::string::npos) << sent[0];
  EXPECT_NE(sent[2].find("," + std::to_string(base + 1) + " (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])"),
            std::string::npos) << sent[2];
}
