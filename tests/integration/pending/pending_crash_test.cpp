// A queued move, trash or deletion on a server without MOVE, with the program killed (SIGKILL)
// just before each command of it: after the next start the message is exactly once where it
// belongs. The program is a child process running one pass of the queue; it kills itself when
// it is about to send the chosen command.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "loop_test_account.h"
#include "mailserver_helpers.h"
#include "recording_shell.h"
#include "state/passwords.h"
#include "store/schema.h"
#include "sync/connection.h"
#include "sync/folder_sync.h"
#include "sync/pending_ops.h"
#include "temp_dir.h"

extern char** environ;

using namespace vrel;

namespace {

const char* env_or(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

StatePtr state_on(const std::filesystem::path& db_path, const Account& account) {
  auto db = store::open_database(db_path);
  if (!db) throw std::runtime_error(db.error().message);
  auto state = std::make_shared<AppState>(std::make_shared<test::RecordingShell>(), db_path.parent_path(),
                                          std::move(db).value(), std::vector<Account>{account});
  remember_password(*state, account.id, test::mailserver_password(account.id));
  return state;
}

// Runs the child; answers whether it was killed by SIGKILL.
bool run_child(const std::string& db, const std::string& user, const std::string& host, uint16_t port,
               const std::string& kill_before, int occurrence) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  env_strings.push_back("VREL_CRASH_DB=" + db);
  env_strings.push_back("VREL_CRASH_USER=" + user);
  env_strings.push_back("VREL_CRASH_HOST=" + host);
  env_strings.push_back("VREL_CRASH_PORT=" + std::to_string(port));
  env_strings.push_back("VREL_CRASH_BEFORE=" + kill_before);
  env_strings.push_back("VREL_CRASH_OCCURRENCE=" + std::to_string(occurrence));
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe", filter = "--gtest_filter=PendingCrash.ChildRunsOnePass";
  std::vector<char*> argv = {exe.data(), filter.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

int count_subject(const std::string& user, const std::string& folder, const std::string& subject) {
  int n = 0;
  for (const auto& m : test::mailserver_messages(user, folder, test::MailServer::NoMove))
    if (m.raw.find("Subject: " + subject + "\r") != std::string::npos) ++n;
  return n;
}

}  // namespace

// The child: one pass of the queue of an existing store; dies before the chosen command.
TEST(PendingCrash, ChildRunsOnePass) {
  if (!std::getenv("VREL_CRASH_DB")) GTEST_SKIP() << "started by the crash tests only";
  const std::string before = env_or("VREL_CRASH_BEFORE");
  const int occurrence = std::atoi(env_or("VREL_CRASH_OCCURRENCE", "1"));
  // Each connection gets a copy of the trace: the count is shared.
  auto seen = std::make_shared<int>(0);
  imap_settings().trace = [before, occurrence, seen](std::string_view line) {
    if (line.find(before) != std::string_view::npos && ++*seen == occurrence) ::raise(SIGKILL);
  };
  auto state = state_on(env_or("VREL_CRASH_DB"),
                        test::custom_account(env_or("VREL_CRASH_USER"), env_or("VREL_CRASH_HOST"),
                                             static_cast<uint16_t>(std::atoi(env_or("VREL_CRASH_PORT")))));
  run_pending_ops(*state);
}

TEST(PendingCrash, KilledAtEveryStepTheMessageEndsUpExactlyOnce) {
  VREL_REQUIRE_MAILSERVER(env);
  const std::string user = env.sync_users.at(1);
  const auto server = test::MailServer::NoMove;
  struct Case {
    const char* name;
    const char* folder;      // where the message is
    const char* op;          // the queued operation
    const char* target;      // where it must end up ("" for a deletion)
    const char* before;      // the command the program dies before
    int occurrence;
    bool forget_copy = false;  // the copy was made, but the program never saw the answer
  } cases[] = {
      {"move, before COPY", "INBOX", "move:u:Arkiv", "Arkiv", " UID COPY ", 1},
      {"move, before STORE", "INBOX", "move:u:Arkiv", "Arkiv", " UID STORE ", 1},
      {"move, COPY answer lost", "INBOX", "move:u:Arkiv", "Arkiv", " UID STORE ", 1, true},
      {"move, before EXPUNGE", "INBOX", "move:u:Arkiv", "Arkiv", " EXPUNGE", 1},
      {"move, after EXPUNGE", "INBOX", "move:u:Arkiv", "Arkiv", " SELECT ", 2},
      {"trash, before COPY", "INBOX", "trash", "Trash", " UID COPY ", 1},
      {"trash, before STORE", "INBOX", "trash", "Trash", " UID STORE ", 1},
      {"trash, COPY answer lost", "INBOX", "trash", "Trash", " UID STORE ", 1, true},
      {"trash, before EXPUNGE", "INBOX", "trash", "Trash", " EXPUNGE", 1},
      {"trash, after EXPUNGE", "INBOX", "trash", "Trash", " SELECT ", 2},
      {"delete, before STORE", "Trash", "forever", "", " UID STORE ", 1},
      {"delete, before EXPUNGE", "Trash", "forever", "", " EXPUNGE", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(test::mailserver_clear(user, server));
    ASSERT_TRUE(test::mailserver_create_folder(user, "Arkiv", true, server));
    ASSERT_TRUE(test::mailserver_seed_generated(user, c.folder, 2, "", server));
    test::TempDir dir;
    const auto db = dir.path() / "vrel.db";
    const Account account = test::custom_account(user, env.nomove_host, env.nomove_tls_port);
    const std::string key = std::string(c.folder) == "INBOX" ? "inbox" : "trash";
    uint32_t uid = 0;
    {
      // The store knows the message (with its Message-ID) and the operation is due.
      auto state = state_on(db, account);
      auto synced = sync_folder(*state, user, key);
      ASSERT_TRUE(synced.ok()) << synced.error().message;
      uid = test::mailserver_messages(user, c.folder, server).at(1).uid;
      std::lock_guard lock(state->db_mu);
      ASSERT_TRUE(state->db
                      .exec("INSERT INTO pending_ops(account, folder, uid, op, run_after) VALUES('" + user + "','" + key +
                            "'," + std::to_string(uid) + ",'" + c.op + "',0)")
                      .ok());
    }
    EXPECT_TRUE(run_child(db.string(), user, env.nomove_host, env.nomove_tls_port, c.before, c.occurrence));
    if (c.forget_copy) {
      auto state = state_on(db, account);
      std::lock_guard lock(state->db_mu);
      ASSERT_TRUE(state->db.exec("UPDATE pending_ops SET step='copying'").ok());
    }
    {
      // The next start: interrupted work is queued again and carried out.
      auto state = state_on(db, account);
      run_pending_ops(*state);
      std::lock_guard lock(state->db_mu);
      auto left = state->db.prepare("SELECT count(*) FROM pending_ops");
      ASSERT_TRUE(*left->step());
      EXPECT_EQ(left->int64(0), 0);
    }
    EXPECT_EQ(count_subject(user, c.folder, "Meddelande 2"), 0);
    EXPECT_EQ(count_subject(user, c.folder, "Meddelande 1"), 1);
    if (*c.target) EXPECT_EQ(count_subject(user, c.target, "Meddelande 2"), 1);
  }
}
