#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "app/startup.h"
#include "fake_server_tcp.h"
#include "loop_test_account.h"
#include "mailserver_helpers.h"
#include "state/passwords.h"
#include "store/schema.h"
#include "sync/connection.h"
#include "sync/folder_sync.h"
#include "sync/loop.h"
#include "sync/pending_ops.h"
#include "temp_dir.h"

using namespace vrel;

namespace {

// The background threads of setup_app are not needed here (only the flush carries out work)
// and must not outlive the tests: they are not started.
const bool kNoBackgroundThreads = [] {
  background_thread_starter() = [](std::function<void()>) { return true; };
  return true;
}();

// The program as set up at start-up, in a private data folder, with one account added.
struct StartedProgram {
  test::TempDir home;
  std::string old_home = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
  std::shared_ptr<test::RecordingShell> shell = std::make_shared<test::RecordingShell>();
  std::shared_ptr<Managed> managed = std::make_shared<Managed>();
  StatePtr state;

  StartedProgram(const Account& account, const std::string& password) {
    // Only the flush may carry out operations here, and the loop keeps to its first round.
    pending_timing().worker_period_ms = 1'000'000'000;
    loop_timing().online_ticks = 100'000'000;
    loop_timing().offline_ticks = 100'000'000;
    setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    auto s = setup_app(shell, {"vrel"}, managed);
    EXPECT_TRUE(s.ok());
    state = managed->state;
    remember_password(*state, account.id, password);
    std::unique_lock lock(state->accounts_mu);
    state->accounts.push_back(account);
  }
  ~StartedProgram() { setenv("XDG_DATA_HOME", old_home.c_str(), 1); }

  std::filesystem::path db_path() const { return home.path() / "se.tirva.vrel" / "vrel.db"; }

  std::string send(const std::string& name, nlohmann::json args) {
    auto r = std::make_shared<test::RecordingResponder>();
    EXPECT_TRUE(dispatch_command(managed, Request{name, std::move(args), false, r}));
    EXPECT_TRUE(r->wait());
    return r->text();
  }

  std::string op_status(store::Db& db) {
    auto st = db.prepare("SELECT group_concat(status) FROM pending_ops");
    EXPECT_TRUE(*st->step());
    return st->text(0);
  }
};

}  // namespace

TEST(Quit, QueuedMoveIsCarriedOutBeforeTheProgramEnds) {
  VREL_REQUIRE_MAILSERVER(env);
  const std::string user = env.special_use_users[3];
  ASSERT_TRUE(test::mailserver_clear(user));
  ASSERT_TRUE(test::mailserver_seed_generated(user, "INBOX", 2));
  ASSERT_TRUE(test::mailserver_create_folder(user, "Arkiv"));
  StartedProgram p(test::custom_account(user, env.host, env.tls_port), test::mailserver_password(user));
  ASSERT_TRUE(sync_folder(*p.state, user, "inbox").ok());

  const uint32_t second = test::mailserver_messages(user, "INBOX").at(1).uid;  // UIDs keep rising across runs
  const std::string id = p.send("move_message", {{"account", user}, {"folder", "inbox"}, {"uid", second}, {"dest", "u:Arkiv"}});
  ASSERT_GT(std::stoll(id), 0);  // due in 8 s

  ExitRequest quit(std::nullopt);
  on_run_event(p.shell, p.managed, quit);
  EXPECT_TRUE(quit.prevented());
  auto code = p.shell->wait_exit(60'000);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);

  const auto arkiv = test::mailserver_messages(user, "Arkiv");
  ASSERT_EQ(arkiv.size(), 1u);
  EXPECT_NE(arkiv[0].raw.find("Subject: Meddelande 2"), std::string::npos);
  EXPECT_EQ(test::mailserver_messages(user, "INBOX").size(), 1u);
  std::lock_guard lock(p.state->db_mu);
  EXPECT_EQ(p.op_status(p.state->db), "");
}

TEST(Quit, ServerThatNeverAnswersDoesNotKeepTheProgramAndTheOperationWaitsForTheNextStart) {
  auto server_owner = std::make_unique<test::FakeServer>(test::FakeServer::Tls);
  auto& server = *server_owner;
  server.on_connection().stall();
  server.start();
  imap_settings().tls = net::TlsConfig{test::FakeServer::ca_file()};
  imap_settings().timeouts = net::Timeouts::uniform(net::Millis(60'000));
  shutdown_timing().limit_whole_seconds = 0;  // gives up after one second
  StartedProgram p(test::custom_account("tyst@example.test", server.host(), server.port()), "hemligt");
  p.state->folder_roles["tyst@example.test"] = {{"inbox", "INBOX"}};
  p.send("move_message", {{"account", "tyst@example.test"}, {"folder", "inbox"}, {"uid", 5}, {"dest", "u:Arkiv"}});

  ExitRequest quit(std::nullopt);
  on_run_event(p.shell, p.managed, quit);
  auto code = p.shell->wait_exit(60'000);
  shutdown_timing().limit_whole_seconds = 24;
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  {
    std::lock_guard lock(p.state->db_mu);
    EXPECT_EQ(p.op_status(p.state->db), "running");  // the flush is still waiting for the server
  }

  auto next_start = store::open_database(p.db_path());
  ASSERT_TRUE(next_start.ok());
  EXPECT_EQ(p.op_status(*next_start), "queued");

  // The flush thread outlives the watchdog: it must be done before the settings it reads change.
  server_owner.reset();
  EXPECT_TRUE(test::loop_eventually([&] {
    std::lock_guard lock(p.state->db_mu);
    return p.op_status(p.state->db) == "queued";
  }));
  wait_for_running_ops(*p.state);
  imap_settings() = ImapSettings{};
}
