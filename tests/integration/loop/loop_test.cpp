#include <gtest/gtest.h>

#include <thread>

#include "commands/dispatcher.h"
#include "switchable_relay.h"
#include "loop_test_account.h"
#include "mailserver_helpers.h"
#include "state/passwords.h"
#include "state_fixture.h"
#include "store/message_list.h"
#include "sync/connection.h"
#include "sync/loop.h"

using namespace vrel;
using namespace std::chrono_literals;

namespace {

// Waits that only a wake request ends while a test runs (offline waits as given).
struct LoopTimingScope {
  LoopTiming& t = loop_timing();
  LoopTimingScope(int offline_ticks = 100'000'000) {
    t.tick_ms = 10;
    t.online_ticks = 100'000'000;
    t.offline_ticks = offline_ticks;
  }
  ~LoopTimingScope() {
    t.tick_ms = 500;
    t.online_ticks = 60;
    t.offline_ticks = 30;
  }
};

// A loop on its own thread, stopped and joined at the end of the test.
struct RunningLoop {
  StatePtr state;
  SyncLoop loop;
  std::thread thread;
  explicit RunningLoop(StatePtr s) : state(s), loop(s), thread([this] { loop.run(); }) {}
  ~RunningLoop() {
    state->stop = true;
    state->wake = true;
    thread.join();
  }
};

int64_t stored(test::StateFixture& f, const std::string& account, const std::string& folder) {
  return f.scalar("SELECT count(*) FROM messages WHERE account='" + account + "' AND folder='" + folder + "'");
}

}  // namespace

TEST(SyncLoop, NewMailArrivesInTheRoundAfterWakeSync) {
  VREL_REQUIRE_MAILSERVER(env);
  const std::string user = env.special_use_users[2];
  ASSERT_TRUE(test::mailserver_clear(user));
  ASSERT_TRUE(test::mailserver_seed_generated(user, "INBOX", 3));
  ASSERT_TRUE(test::mailserver_create_folder(user, "Projekt"));
  ASSERT_TRUE(test::mailserver_seed_generated(user, "Projekt", 2, "S", test::MailServer::Main, 10));

  LoopTimingScope timing;
  test::StateFixture f({test::custom_account(user, env.host, env.tls_port)});
  remember_password(*f.state, user, test::mailserver_password(user));
  RunningLoop r(f.state);

  // The first pass walks the inbox, the role folders and the user folder, then waits for good.
  ASSERT_TRUE(test::loop_eventually([&] { return r.loop.finished_cycles() == 1; }));
  EXPECT_EQ(stored(f, user, "inbox"), 3);
  EXPECT_EQ(stored(f, user, "u:Projekt"), 2);
  const std::string inbox_changed = R"({"account":")" + user + R"(","folder":"inbox"})";
  EXPECT_EQ(test::loop_count_events(*f.shell, "mail-changed", inbox_changed), 1);
  EXPECT_EQ(f.scalar("SELECT count(*) FROM messages WHERE account='" + user + "' AND folder='inbox' AND raw IS NOT NULL"), 3);

  // Another client delivers a message; the page asks for a round.
  ASSERT_TRUE(test::mailserver_seed_generated(user, "INBOX", 1, "", test::MailServer::Main, 4));
  f.shell->clear_events();
  auto responder = std::make_shared<test::RecordingResponder>();
  auto managed = std::make_shared<Managed>(Managed{f.state});
  ASSERT_TRUE(dispatch_command(managed, Request{"wake_sync", nlohmann::json::object(), false, responder}));

  ASSERT_TRUE(test::loop_eventually([&] { return r.loop.finished_cycles() == 2; }));
  EXPECT_EQ(r.loop.cycles(), 2u);
  EXPECT_EQ(stored(f, user, "inbox"), 4);
  EXPECT_EQ(test::loop_count_events(*f.shell, "mail-changed", inbox_changed), 1);
  // Nothing changed elsewhere, so nothing else is announced.
  EXPECT_EQ(f.shell->events_named("mail-changed").size(), 1u);
  std::lock_guard lock(f.state->db_mu);
  auto list = store::list_messages(f.state->db, user, "inbox");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].subject, "Meddelande 4");
}

TEST(SyncLoop, GoesOfflineWhenTheServerIsGoneAndSyncsAtOnceWhenItIsBack) {
  VREL_REQUIRE_MAILSERVER(env);
  const std::string user = env.special_use_users[2];
  ASSERT_TRUE(test::mailserver_clear(user));
  ASSERT_TRUE(test::mailserver_seed_generated(user, "INBOX", 2));

  test::SwitchableRelay relay(env.host, env.tls_port);  // not listening yet: connections are refused
  LoopTimingScope timing;                         // every wait lasts until a wake request
  test::StateFixture f({test::custom_account(user, "127.0.0.1", relay.port())});
  remember_password(*f.state, user, test::mailserver_password(user));
  RunningLoop r(f.state);

  ASSERT_TRUE(test::loop_eventually([&] { return r.loop.finished_cycles() == 1; }));
  ASSERT_EQ(f.shell->events_named("net").size(), 1u);
  EXPECT_EQ(f.shell->events_named("net")[0].payload, "false");
  EXPECT_FALSE(f.state->online.load());
  EXPECT_EQ(stored(f, user, "inbox"), 0);

  // The server is back; the end of the offline wait starts round 2, which connects. Going
  // online wakes the loop again, so round 3 follows at once although online waits are endless.
  ASSERT_TRUE(relay.on());
  f.state->wake = true;
  ASSERT_TRUE(test::loop_eventually([&] { return r.loop.finished_cycles() == 3; }));
  ASSERT_EQ(f.shell->events_named("net").size(), 2u);
  EXPECT_EQ(f.shell->events_named("net")[1].payload, "true");
  EXPECT_EQ(stored(f, user, "inbox"), 2);
  EXPECT_FALSE(f.state->wake.load());
}

TEST(SyncLoop, OlderMailExpungedElsewhereLeavesTheListInTheRoundAfterWakeSync) {
  VREL_REQUIRE_MAILSERVER(env);
  const std::string user = env.special_use_users[2];
  ASSERT_TRUE(test::mailserver_clear(user));
  ASSERT_TRUE(test::mailserver_seed_generated(user, "INBOX", 230));

  LoopTimingScope timing;
  const Account account = test::custom_account(user, env.host, env.tls_port);
  test::StateFixture f({account});
  remember_password(*f.state, user, test::mailserver_password(user));
  RunningLoop r(f.state);
  ASSERT_TRUE(test::loop_eventually([&] { return r.loop.finished_cycles() == 1; }));
  ASSERT_EQ(stored(f, user, "inbox"), 200);

  // The user loads the older mail; it lies below the window of the newest 200.
  auto managed = std::make_shared<Managed>(Managed{f.state});
  auto loaded = std::make_shared<test::RecordingResponder>();
  ASSERT_TRUE(dispatch_command(managed, Request{"load_more", {{"account", user}, {"folder", "inbox"}}, false, loaded}));
  ASSERT_TRUE(loaded->wait(60'000));
  ASSERT_EQ(loaded->text(), "30");
  ASSERT_EQ(stored(f, user, "inbox"), 230);

  // Another client deletes the second oldest message for good.
  const auto on_server = test::mailserver_messages(user, "INBOX");
  ASSERT_EQ(on_server.size(), 230u);
  const uint32_t gone = on_server[1].uid;
  {
    auto other = connect_imap(account, test::mailserver_password(user));
    ASSERT_TRUE(other.ok()) << other.error().message;
    ASSERT_TRUE(other->session.select("INBOX"));
    ASSERT_TRUE(other->session.uid_store(imap::SequenceSet::single(gone), "+FLAGS (\\Deleted)"));
    ASSERT_TRUE(other->session.expunge());
    (void)other->session.logout();
  }
  f.shell->clear_events();

  auto woken = std::make_shared<test::RecordingResponder>();
  ASSERT_TRUE(dispatch_command(managed, Request{"wake_sync", nlohmann::json::object(), false, woken}));
  ASSERT_TRUE(test::loop_eventually([&] { return r.loop.finished_cycles() == 2; }));
  EXPECT_EQ(stored(f, user, "inbox"), 229);
  EXPECT_EQ(f.scalar("SELECT count(*) FROM messages WHERE folder='inbox' AND uid=" + std::to_string(gone)), 0);
  EXPECT_EQ(f.scalar("SELECT count(*) FROM messages WHERE folder='inbox' AND uid=" + std::to_string(on_server[0].uid)), 1);
  const std::string inbox_changed = R"({"account":")" + user + R"(","folder":"inbox"})";
  EXPECT_EQ(test::loop_count_events(*f.shell, "mail-changed", inbox_changed), 1);
}
