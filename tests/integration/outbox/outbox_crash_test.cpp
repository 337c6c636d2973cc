// Crash safety: a process that sends the outbox is killed with SIGKILL at random moments and
// started again, as a user's program would be. No message may be lost; a message may arrive
// twice only when the kill fell after the server accepted it and before its row was deleted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "mailserver_helpers.h"
#include "outbox/queue.h"
#include "outbox/worker.h"
#include "state/passwords.h"
#include "state_fixture.h"
#include "store/schema.h"
#include "test_account.h"
#include "util/clock.h"

using namespace vrel;
using namespace vrel::test;

namespace {

Account sender_account(const MailServerEnv& env, const std::string& user) {
  Account a = custom_account(user, env.host, env.tls_port);
  a.smtp_host = env.smtp_host;
  a.smtp_port = env.smtp_starttls_port;
  return a;
}

size_t spooled(const std::string& tag) {
  size_t n = 0;
  for (const auto& m : mailserver_smtp_spool())
    if (m.raw.find(tag) != std::string::npos) ++n;
  return n;
}

pid_t start_child(const std::string& db, const std::string& user) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("VREL_OUTBOX_CHILD_DB", db.c_str(), 1);
    ::setenv("VREL_OUTBOX_CHILD_USER", user.c_str(), 1);
    ::execl("/proc/self/exe", "outbox-child", "--gtest_filter=OutboxChild.DISABLED_SendsUntilKilled",
            "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

}  // namespace

// The program side of the crash test; runs only when the test below starts it.
TEST(OutboxChild, DISABLED_SendsUntilKilled) {
  const char* db_path = ::getenv("VREL_OUTBOX_CHILD_DB");
  if (!db_path) GTEST_SKIP();
  VREL_REQUIRE_MAILSERVER(env);
  const std::string user = ::getenv("VREL_OUTBOX_CHILD_USER");
  auto db = store::open_database(db_path);  // puts rows cut off in 'sending' back, as at start-up
  ASSERT_TRUE(db.ok());
  auto state = std::make_shared<AppState>(std::make_shared<RecordingShell>(), std::filesystem::path(db_path).parent_path(),
                                          std::move(db).value(), std::vector<Account>{sender_account(env, user)});
  remember_password(*state, user, mailserver_password(user));
  install_outbox();
  for (int i = 0; i < 3000; ++i) {
    run_outbox_pass(*state);
    ::usleep(10'000);
  }
}

TEST(OutboxCrash, KilledAtRandomMomentsNothingIsLostAndDuplicatesOnlyInTheWindow) {
  VREL_REQUIRE_MAILSERVER(env);
  const std::string user = env.special_use_users[4];
  StateFixture f({sender_account(env, user)});
  remember_password(*f.state, user, mailserver_password(user));
  const std::string db = (f.dir.path() / "vrel.db").string();
  std::mt19937 rng(std::random_device{}());

  auto row_status = [&]() -> std::string {
    std::lock_guard lock(f.state->db_mu);
    auto st = f.state->db.prepare("SELECT status FROM outbox");
    return st && *st->step() ? st->text(0) : "<none>";
  };
  // Waits until a pass has claimed the row (or it is already gone); polling, no timing assumed.
  auto wait_for = [&](const std::vector<std::string>& wanted) {
    for (int i = 0; i < 60'000; ++i) {
      auto s = row_status();
      if (std::find(wanted.begin(), wanted.end(), s) != wanted.end()) return;
      ::usleep(1000);
    }
    FAIL() << "the outbox row stayed " << row_status();
  };
  auto queue = [&](const std::string& tag) {
    Compose c;
    c.account = user;
    c.to = user;
    c.subject = tag;
    c.body = std::string(2'000'000, 'k');  // long enough that kills land inside the transfer
    auto id = send_email_body(*f.state, c);
    ASSERT_TRUE(id.ok()) << id.error().message;
    f.exec("UPDATE outbox SET send_after=0");
  };
  auto finish = [&](pid_t child) {
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
  };
  const std::string run = std::to_string(::getpid()) + "-" + std::to_string(now_secs());

  // One undisturbed send measures how long sending takes here and now.
  queue("Krasch matning " + run);
  pid_t child = start_child(db, user);
  wait_for({"sending", "<none>"});
  const auto t0 = std::chrono::steady_clock::now();
  wait_for({"<none>"});
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  finish(child);
  ASSERT_EQ(spooled("Krasch matning " + run), 1u);
  const int window_us = std::max<int>(50'000, 2 * static_cast<int>(took.count()));

  int interrupted = 0, in_window = 0;
  for (int trial = 0; trial < 20; ++trial) {
    const std::string tag = "Krasch " + run + "-" + std::to_string(trial);
    queue(tag);
    child = start_child(db, user);
    wait_for({"sending", "<none>"});
    ::usleep(std::uniform_int_distribution<int>(0, window_us)(rng));
    finish(child);
    size_t expected = 1;
    if (row_status() != "<none>") {
      ++interrupted;
      // Accepted by the server while the row is still there: the next start sends it again.
      if (spooled(tag) == 1) ++expected, ++in_window;
      child = start_child(db, user);
      wait_for({"<none>"});
      finish(child);
    }
    EXPECT_EQ(spooled(tag), expected) << tag;
  }
  std::printf("20 kills while sending: %d cut a send off, %d of them after the server had accepted the message\n",
              interrupted, in_window);
}
