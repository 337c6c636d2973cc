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

// The next start: interrupted work is queued again and carried out. Answers the rows left.
int64_t pending_after_next_start(const std::filesystem::path& db_path, const Account& account) {
  auto state = state_on(db_path, account);
  run_pending_ops(*state);
  std::lock_guard lock(state->db_mu);
  auto left = state->db.prepare("SELECT count(*) FROM pending_ops");
  if (!left || !*left->step()) throw std::runtime_error("no count of pending_ops");
  return left->int64(0);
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
    EXPECT_EQ(pending_after_next_start(db, account), 0);
    EXPECT_EQ(count_subject(user, c.folder, "Meddelande 2"), 0);
    EXPECT_EQ(count_subject(user, c.folder, "Meddelande 1"), 1);
    if (*c.target) {
      EXPECT_EQ(count_subject(user, c.target, "Meddelande 2"), 1);
    }
  }
}

namespace {

// A message of exactly `size` bytes; the Message-ID header only when `message_id` is not empty.
std::string sized_message(const std::string& subject, const std::string& message_id, std::size_t size) {
  std::string head = "From: Bo Ek <bo@example.test>\r\nTo: anna@example.test\r\nSubject: " + subject +
                     "\r\nDate: Mon, 7 Dec 2026 10:00:00 +0100\r\n";
  if (!message_id.empty()) head += "Message-ID: " + message_id + "\r\n";
  head += "\r\n";
  std::string body = "Hej";
  while (head.size() + body.size() + 2 < size) body += '.';
  return head + body + "\r\n";
}

}  // namespace

// The copy of a move without MOVE is recognised exactly, with and without a Message-ID, whatever
// the destination already holds: a message whose Message-ID contains the original's, or one of
// the same size, date and sender. Killed before each command of the move; the mark that
// recognises the copy may be lost too (a row left by an older version), and a look-alike may
// arrive in the destination after the mark was taken.
TEST(PendingCrash, TheCopyIsRecognisedExactlyWithAndWithoutMessageId) {
  VREL_REQUIRE_MAILSERVER(env);
  const std::string user = env.sync_users.at(1);
  const auto server = test::MailServer::NoMove;
  constexpr std::size_t kSize = 400;
  struct Case {
    const char* name;
    bool with_id;             // the original has a Message-ID
    const char* op;           // "trash" or a move
    const char* target;
    const char* before;       // the command the program dies before ("" for none)
    int occurrence;
    bool forget_copy = false;    // the COPY went out, its answer never arrived
    bool forget_mark = false;    // no mark recorded (an older version's row)
    bool late_lookalike = false;  // the look-alike arrives after the kill
  } cases[] = {
      {"id, before the mark is read", true, "trash", "Trash", " UID FETCH ", 1},
      {"id, before STATUS", true, "trash", "Trash", " STATUS ", 1},
      {"id, before COPY", true, "trash", "Trash", " UID COPY ", 1},
      {"id, COPY answer lost", true, "trash", "Trash", " UID STORE ", 1, true},
      {"id, before STORE", true, "trash", "Trash", " UID STORE ", 1},
      {"id, before EXPUNGE", true, "trash", "Trash", " EXPUNGE", 1},
      {"id, before COPY, look-alike arrives later", true, "trash", "Trash", " UID COPY ", 1, false, false, true},
      {"id, before COPY, no mark", true, "trash", "Trash", " UID COPY ", 1, true, true},
      {"id, COPY answer lost, no mark", true, "move:u:Arkiv", "Arkiv", " UID STORE ", 1, true, true},
      {"no id, before the mark is read", false, "trash", "Trash", " UID FETCH ", 1},
      {"no id, before STATUS", false, "trash", "Trash", " STATUS ", 1},
      {"no id, before COPY", false, "trash", "Trash", " UID COPY ", 1},
      {"no id, COPY answer lost", false, "trash", "Trash", " UID STORE ", 1, true},
      {"no id, COPY answer lost, move", false, "move:u:Arkiv", "Arkiv", " UID STORE ", 1, true},
      {"no id, before STORE", false, "trash", "Trash", " UID STORE ", 1},
      {"no id, before EXPUNGE", false, "trash", "Trash", " EXPUNGE", 1},
      {"no id, after EXPUNGE", false, "trash", "Trash", " SELECT ", 2},
      {"no id, before COPY, look-alike arrives later", false, "trash", "Trash", " UID COPY ", 1, false, false, true},
      {"no id, before COPY, no mark", false, "trash", "Trash", " UID COPY ", 1, true, true},
      {"no id, COPY answer lost, no mark", false, "trash", "Trash", " UID STORE ", 1, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The original, and in the destination a message that a careless search takes for its copy:
    // with a Message-ID that contains the original's, or without one and with the same size,
    // date and sender.
    const std::string original = sized_message("Originalet", c.with_id ? "<1@example.test>" : "", kSize);
    const std::string lookalike = sized_message("Likadant!!", c.with_id ? "<21@example.test>" : "", kSize);
    ASSERT_EQ(original.size(), lookalike.size());
    ASSERT_TRUE(test::mailserver_clear(user, server));
    ASSERT_TRUE(test::mailserver_create_folder(user, "Arkiv", true, server));
    ASSERT_TRUE(test::mailserver_seed(user, "INBOX", {{original}}, server));
    if (!c.late_lookalike) {
      ASSERT_TRUE(test::mailserver_seed(user, c.target, {{lookalike}}, server));
    }
    test::TempDir dir;
    const auto db = dir.path() / "vrel.db";
    const Account account = test::custom_account(user, env.nomove_host, env.nomove_tls_port);
    {
      auto state = state_on(db, account);
      auto synced = sync_folder(*state, user, "inbox");
      ASSERT_TRUE(synced.ok()) << synced.error().message;
      const uint32_t uid = test::mailserver_messages(user, "INBOX", server).at(0).uid;
      std::lock_guard lock(state->db_mu);
      ASSERT_TRUE(state->db
                      .exec("INSERT INTO pending_ops(account, folder, uid, op, run_after) VALUES('" + user +
                            "','inbox'," + std::to_string(uid) + ",'" + c.op + "',0)")
                      .ok());
    }
    EXPECT_TRUE(run_child(db.string(), user, env.nomove_host, env.nomove_tls_port, c.before, c.occurrence));
    if (c.forget_copy || c.forget_mark) {
      auto state = state_on(db, account);
      std::lock_guard lock(state->db_mu);
      if (c.forget_copy) {
        ASSERT_TRUE(state->db.exec("UPDATE pending_ops SET step='copying'").ok());
      }
      if (c.forget_mark) {
        ASSERT_TRUE(state->db.exec("UPDATE pending_ops SET copy_mark=''").ok());
      }
    }
    if (c.late_lookalike) {
      ASSERT_TRUE(test::mailserver_seed(user, c.target, {{lookalike}}, server));
    }
    EXPECT_EQ(pending_after_next_start(db, account), 0);
    EXPECT_EQ(count_subject(user, "INBOX", "Originalet"), 0);
    EXPECT_EQ(count_subject(user, c.target, "Originalet"), 1);
    EXPECT_EQ(count_subject(user, c.target, "Likadant!!"), 1);
  }
}
