// Crash safety: a process that sends the outbox is killed with SIGKILL at random moments and
// started again, as a user's program would be. No message may be lost; a message may arrive
// twice only when the kill fell after the whole message had reached the server (which accepts
// it) and before its row was deleted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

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

struct TcpEntry {
  unsigned local_port = 0, remote_port = 0, state = 0;
  unsigned long inode = 0;
};

// The TCP connections of this network namespace, as /proc/net/tcp and tcp6 list them.
std::vector<TcpEntry> tcp_entries() {
  std::vector<TcpEntry> out;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      TcpEntry e;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> e.inode))
        continue;
      e.local_port = std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16);
      e.remote_port = std::stoul(remote.substr(remote.rfind(':') + 1), nullptr, 16);
      e.state = std::stoul(state, nullptr, 16);
      out.push_back(e);
    }
  }
  return out;
}

// The local ports of the process's connections to `server_port`.
std::set<unsigned> client_ports(pid_t pid, unsigned server_port) {
  std::set<unsigned long> sockets;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) sockets.insert(std::stoul(target.substr(8)));
  }
  std::set<unsigned> ports;
  for (const auto& e : tcp_entries())
    if (e.remote_port == server_port && sockets.count(e.inode)) ports.insert(e.local_port);
  return ports;
}

// Whether the server still has one of these client connections open: established, just
// arriving, or ended by the client but not yet finished by the server.
bool server_holds(unsigned server_port, const std::set<unsigned>& ports) {
  constexpr unsigned ESTABLISHED = 0x01, SYN_RECV = 0x03, CLOSE_WAIT = 0x08;
  for (const auto& e : tcp_entries())
    if (e.local_port == server_port && ports.count(e.remote_port) &&
        (e.state == ESTABLISHED || e.state == SYN_RECV || e.state == CLOSE_WAIT))
      return true;
  return false;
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
                                          std::move(db).value(), std::vector<Account>{sending_account(env, user)});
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
  StateFixture f({sending_account(env, user)});
  remember_password(*f.state, user, mailserver_password(user));
  const std::string db = (f.dir.path() / "vrel.db").string();
  std::mt19937 rng(std::random_device{}());
  // Twenty trials take about 30 s here, but many times that on a busy machine: no trial starts
  // after 120 s (still at least five), so the test ends well within its 300 s limit.
  constexpr int kTrials = 20, kMinTrials = 5;
  const auto trials_until = std::chrono::steady_clock::now() + std::chrono::seconds(120);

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
  // Kills the child and waits until the server is done with its connection. A message whose
  // last bytes were on their way when the kill came still reaches the server, which accepts it
  // afterwards; only then does the spool tell whether the kill fell in the window. The child is
  // stopped first so that its connections can still be read.
  auto finish = [&](pid_t child) {
    int status = 0;
    ::kill(child, SIGSTOP);
    ::waitpid(child, &status, WUNTRACED);
    std::set<unsigned> ports;
    if (WIFSTOPPED(status)) {
      ports = client_ports(child, env.smtp_starttls_port);
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    for (int i = 0; i < 60'000 && server_holds(env.smtp_starttls_port, ports); ++i) ::usleep(1000);
    ASSERT_FALSE(server_holds(env.smtp_starttls_port, ports)) << "the SMTP server kept the connection of the killed program";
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
  ASSERT_EQ(mailserver_spooled_with("Krasch matning " + run), 1u);
  const int window_us = std::max<int>(50'000, 2 * static_cast<int>(took.count()));

  int trials = 0, interrupted = 0, in_window = 0;
  for (; trials < kTrials && (trials < kMinTrials || std::chrono::steady_clock::now() < trials_until); ++trials) {
    const std::string tag = "Krasch " + run + "-" + std::to_string(trials);
    queue(tag);
    child = start_child(db, user);
    wait_for({"sending", "<none>"});
    ::usleep(std::uniform_int_distribution<int>(0, window_us)(rng));
    finish(child);
    size_t expected = 1;
    if (row_status() != "<none>") {
      ++interrupted;
      // Accepted by the server while the row is still there: the next start sends it again.
      if (mailserver_spooled_with(tag) == 1) ++expected, ++in_window;
      child = start_child(db, user);
      wait_for({"<none>"});
      finish(child);
    }
    EXPECT_EQ(mailserver_spooled_with(tag), expected) << tag;
  }
  std::printf("%d kills while sending: %d cut a send off, %d of them after the server had accepted the message\n",
              trials, interrupted, in_window);
}
