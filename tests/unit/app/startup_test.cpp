#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include <sys/stat.h>

#include "accounts/accounts_file.h"
#include "app/startup.h"
#include "recording_shell.h"
#include "temp_dir.h"

using namespace vrel;

namespace {

// No background thread of these tests may outlive them (they would race with the end of the
// program): the three bodies are counted, not run.
std::atomic<int> g_threads_started{0};
const bool kNoBackgroundThreads = [] {
  background_thread_starter() = [](std::function<void()>) {
    ++g_threads_started;
    return true;
  };
  return true;
}();

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Points XDG_DATA_HOME at a private folder for one test.
struct DataHome {
  test::TempDir dir;
  DataHome() { setenv("XDG_DATA_HOME", dir.path().c_str(), 1); }
  std::filesystem::path app_dir() const { return dir.path() / "se.tirva.vrel"; }
};

struct Started {
  DataHome home;
  std::shared_ptr<test::RecordingShell> shell = std::make_shared<test::RecordingShell>();
  std::shared_ptr<Managed> managed = std::make_shared<Managed>();
  Status status;
  explicit Started(std::vector<std::string> args = {"vrel"}) { status = setup_app(shell, args, managed); }
};

}  // namespace

TEST(Startup, CreatesDataFolderAndDatabaseAndRegistersState) {
  Started s({"/usr/bin/vrel"});
  ASSERT_TRUE(s.status.ok()) << s.status.error().message;
  EXPECT_TRUE(std::filesystem::exists(s.home.app_dir() / "vrel.db"));
  ASSERT_TRUE(s.managed->state);
  EXPECT_EQ(s.managed->state->data_dir, s.home.app_dir());
  EXPECT_EQ(s.shell->minimised(), 0);
  EXPECT_GE(g_threads_started.load(), 3);
}

TEST(Startup, TheDataFolderIsPrivateWhateverTheUmask) {
  const mode_t old_umask = ::umask(022);
  {
    // A folder from an older version, made with the usual modes.
    DataHome home;
    std::filesystem::create_directories(home.app_dir() / "webview" / "localstorage");
    std::ofstream(home.app_dir() / "konton.json") << "[]";
    std::ofstream(home.app_dir() / "webview" / "localstorage" / "data.sqlite3") << "x";
    ::chmod(home.app_dir().c_str(), 0755);
    auto shell = std::make_shared<test::RecordingShell>();
    auto managed = std::make_shared<Managed>();
    ASSERT_TRUE(setup_app(shell, {"vrel"}, managed).ok());
    const auto dir = home.app_dir();
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "webview"), 0700u);
    EXPECT_EQ(mode_of(dir / "webview" / "localstorage"), 0700u);
    EXPECT_EQ(mode_of(dir / "webview" / "localstorage" / "data.sqlite3"), 0600u);
    EXPECT_EQ(mode_of(dir / "konton.json"), 0600u);
    for (const char* f : {"vrel.db", "vrel.db-wal", "vrel.db-shm"}) EXPECT_EQ(mode_of(dir / f), 0600u) << f;
    // A rewritten accounts file is private too.
    ASSERT_TRUE(write_accounts_file(dir, {}).ok());
    EXPECT_EQ(mode_of(dir / "konton.json"), 0600u);
  }
  {
    // A new folder.
    DataHome home;
    auto shell = std::make_shared<test::RecordingShell>();
    auto managed = std::make_shared<Managed>();
    ASSERT_TRUE(setup_app(shell, {"vrel"}, managed).ok());
    EXPECT_EQ(mode_of(home.app_dir()), 0700u);
    EXPECT_EQ(mode_of(home.app_dir() / "vrel.db"), 0600u);
  }
  ::umask(old_umask);
}

TEST(Startup, AutostartArgumentMinimises) {
  Started s({"/usr/bin/vrel", "--x", "--autostart"});
  ASSERT_TRUE(s.status.ok());
  EXPECT_EQ(s.shell->minimised(), 1);
  Started t({"/usr/bin/vrel", "--autostart=1", "-autostart"});
  EXPECT_EQ(t.shell->minimised(), 0);
}

TEST(Startup, DatabaseThatIsADirectoryStopsStartUp) {
  DataHome home;
  std::filesystem::create_directories(home.app_dir() / "vrel.db");
  auto shell = std::make_shared<test::RecordingShell>();
  auto managed = std::make_shared<Managed>();
  auto status = setup_app(shell, {"vrel"}, managed);
  EXPECT_FALSE(status.ok());
  EXPECT_FALSE(managed->state);
}

TEST(Shutdown, FirstRequestIsHeldBackAndTheWatchdogExitsSoonWithNothingQueued) {
  Started s;
  ASSERT_TRUE(s.status.ok());
  ExitRequest first(std::nullopt);
  auto t0 = std::chrono::steady_clock::now();
  on_run_event(s.shell, s.managed, first);
  EXPECT_TRUE(first.prevented());
  EXPECT_TRUE(s.managed->state->stop.load());
  auto code = s.shell->wait_exit(5000);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  // With nothing queued the flush ends at once; allow generous slack on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));

  // The watchdog's own request, and any later one, passes.
  ExitRequest again(0);
  on_run_event(s.shell, s.managed, again);
  EXPECT_FALSE(again.prevented());
  ExitRequest third(std::nullopt);
  on_run_event(s.shell, s.managed, third);
  EXPECT_FALSE(third.prevented());
}

TEST(Shutdown, RestartIsNotHeldBackButSetsStop) {
  Started s;
  ASSERT_TRUE(s.status.ok());
  ExitRequest restart(RESTART_EXIT_CODE);
  on_run_event(s.shell, s.managed, restart);
  EXPECT_FALSE(restart.prevented());
  EXPECT_TRUE(s.managed->state->stop.load());
}

TEST(Shutdown, FlushMakesQueuedWorkDue) {
  Started s;
  ASSERT_TRUE(s.status.ok());
  auto& st = *s.managed->state;
  {
    std::lock_guard lock(st.db_mu);
    ASSERT_TRUE(st.db.exec(
        "INSERT INTO outbox(account, raw, env_from, env_to, compose_json, send_after, status) VALUES"
        "('a', x'00', 'a', 'b', '{}', 9999999999, 'queued'), ('a', x'00', 'a', 'b', '{}', 9999999999, 'failed');"
        "INSERT INTO pending_ops(account, folder, uid, op, run_after) VALUES('a','inbox',1,'trash',9999999999);"));
  }
  ExitRequest first(std::nullopt);
  on_run_event(s.shell, s.managed, first);
  ASSERT_TRUE(s.shell->wait_exit(5000).has_value());
  std::lock_guard lock(st.db_mu);
  // The flush sent the queued row at once; its account does not exist, so it is parked as an
  // error. The row in another status was left alone.
  auto q = st.db.prepare(
      "SELECT group_concat(status || ':' || send_after) FROM (SELECT status, send_after FROM outbox ORDER BY id)");
  ASSERT_TRUE(*q->step());
  EXPECT_EQ(q->text(0), "error:9223372036854775807,failed:9999999999");
  // The flush ran the operation at once; its account does not exist, so it failed for good.
  auto p = st.db.prepare("SELECT count(*) FROM pending_ops");
  ASSERT_TRUE(*p->step());
  EXPECT_EQ(p->int64(0), 0);
  auto failed = s.shell->events_named("op-failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].payload, R"("Kontot finns inte längre.")");
}

TEST(Startup, AccountsAreLoadedWithPresetServersAndABrokenFileIsLeftAlone) {
  {
    DataHome home;
    std::filesystem::create_directories(home.app_dir());
    std::ofstream(home.app_dir() / "konton.json")
        << R"([{"id":"a@gmail.com","name":"A","email":"a@gmail.com","provider":"gmail","imap_host":"old.example",
                "imap_port":1,"smtp_host":"old.example","smtp_port":2,"color":"#112233"},
               {"id":"b@eget.se","name":"B","email":"b@eget.se","provider":"custom","imap_host":"imap.eget.se",
                "imap_port":993,"smtp_host":"smtp.eget.se","smtp_port":465,"color":"#445566","app_password":true}])";
    auto shell = std::make_shared<test::RecordingShell>();
    auto managed = std::make_shared<Managed>();
    ASSERT_TRUE(setup_app(shell, {"vrel"}, managed).ok());
    auto& accounts = managed->state->accounts;
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[0].imap_host, "imap.gmail.com");
    EXPECT_EQ(accounts[0].imap_port, 993);
    EXPECT_EQ(accounts[1].imap_host, "imap.eget.se");
    EXPECT_FALSE(accounts[1].app_password);
  }
  DataHome home;
  std::filesystem::create_directories(home.app_dir());
  const std::string broken = R"([{"id":"a@b.se"}] trailing)";
  std::ofstream(home.app_dir() / "konton.json") << broken;
  auto shell = std::make_shared<test::RecordingShell>();
  auto managed = std::make_shared<Managed>();
  ASSERT_TRUE(setup_app(shell, {"vrel"}, managed).ok());
  EXPECT_TRUE(managed->state->accounts.empty());
  std::ifstream in(home.app_dir() / "konton.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), broken);
}
