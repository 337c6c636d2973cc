/*
 * Sends moves and trashes through the command dispatcher and follows them to a real mail server,
 * once with MOVE and once without. The messages are seeded and synced first, so that there are
 * rows to hide. Operations are then queued, some undone, one made due and run, and a last one
 * flushed before its time. Server folders are read back through the test helpers, independently of
 * the program, while the local side is checked in the database and in the shell's events.
 */
#include <gtest/gtest.h>

#include "commands/dispatcher.h"
#include "loop_test_account.h"
#include "mailserver_helpers.h"
#include "state/passwords.h"
#include "state_fixture.h"
#include "store/message_list.h"
#include "sync/folder_sync.h"
#include "sync/pending_ops.h"
#include "sync/wake.h"

using namespace vrel;

namespace {

// Sends one command and answers its JSON text.
std::string send(const StatePtr& state, const std::string& name, nlohmann::json args) {
  // The responder collects the answer, and its text may be read only after wait. The checks are
  // EXPECT because a function that returns a value cannot use ASSERT.
  auto r = std::make_shared<test::RecordingResponder>();
  auto managed = std::make_shared<Managed>(Managed{state});
  EXPECT_TRUE(dispatch_command(managed, Request{name, std::move(args), false, r}));
  EXPECT_TRUE(r->wait());
  return r->text();
}

std::vector<std::string> subjects_on_server(const std::string& user, const std::string& folder, test::MailServer server) {
  std::vector<std::string> out;
  for (const auto& m : test::mailserver_messages(user, folder, server)) {
    auto at = m.raw.find("Subject: ");
    // Skips the nine characters of "Subject: " and stops at the carriage return: "Subject:
    // Meddelande 2" gives "Meddelande 2". The message must have such a line, as the seeded ones
    // do.
    out.push_back(m.raw.substr(at + 9, m.raw.find('\r', at) - at - 9));
  }
  return out;
}

// The parameter is the server, so the same body runs against both.
class QueuedOps : public ::testing::TestWithParam<test::MailServer> {};

}  // namespace

TEST_P(QueuedOps, HeldBackUndoableAndCarriedOutAfterTheirDelay) {
  VREL_REQUIRE_MAILSERVER(env);
  const auto server = GetParam();
  const std::string user = env.special_use_users[3];
  const bool main = server == test::MailServer::Main;
  // The exact counts further down hold only if nothing is left from an earlier run.
  ASSERT_TRUE(test::mailserver_clear(user, server));
  ASSERT_TRUE(test::mailserver_seed_generated(user, "INBOX", 3, "", server));
  ASSERT_TRUE(test::mailserver_create_folder(user, "Arkiv", true, server));

  // Host and port must be switched together, and must match the server given to the helpers, or
  // the checks would look at another mailbox.
  test::StateFixture f({test::custom_account(user, main ? env.host : env.nomove_host, main ? env.tls_port : env.nomove_tls_port)});
  remember_password(*f.state, user, test::mailserver_password(user));
  auto synced = sync_folder(*f.state, user, "inbox");
  ASSERT_TRUE(synced.ok()) << synced.error().message;

  // "Meddelande 1..3" in UID order (UIDs keep rising across tests). Move 1, trash 2 and 3,
  // then take back the move and the trash of 3.
  std::vector<uint32_t> uid;
  for (const auto& m : test::mailserver_messages(user, "INBOX", server)) uid.push_back(m.uid);
  // ASSERT, because the indexes 0 to 2 are used from here on.
  ASSERT_EQ(uid.size(), 3u);
  // The answer is the operation's id as text, ready for stoll in the undo and for the SQL below.
  const std::string move = send(f.state, "move_message", {{"account", user}, {"folder", "inbox"}, {"uid", uid[0]}, {"dest", "u:Arkiv"}});
  const std::string trash = send(f.state, "trash_message", {{"account", user}, {"folder", "inbox"}, {"uid", uid[1]}});
  const std::string trash3 = send(f.state, "trash_message", {{"account", user}, {"folder", "inbox"}, {"uid", uid[2]}});
  {
    // The lock ends with its block, before the next calls need the database.
    std::lock_guard lock(f.state->db_mu);
    EXPECT_TRUE(store::list_messages(f.state->db, user, "inbox")->empty());  // hidden at once
  }
  run_pending_ops(*f.state);  // nothing is due yet
  EXPECT_EQ(subjects_on_server(user, "INBOX", server).size(), 3u);
  EXPECT_EQ(send(f.state, "undo_op", {{"id", std::stoll(move)}}), "true");
  EXPECT_EQ(send(f.state, "undo_op", {{"id", std::stoll(trash3)}}), "true");
  {
    std::lock_guard lock(f.state->db_mu);
    // Messages 1 and 3 are back; 2 stays hidden while its trash is waiting.
    EXPECT_EQ(store::list_messages(f.state->db, user, "inbox")->size(), 2u);
  }

  // The trash is due; the undone operations never reach the server.
  f.shell->clear_events();
  // Moves the due time back instead of zeroing it, so the delay is tested as well: one longer than
  // 11 seconds would leave the trash undone and fail the checks below.
  f.exec("UPDATE pending_ops SET run_after=run_after-11 WHERE id=" + trash);
  run_pending_ops(*f.state);
  EXPECT_EQ(subjects_on_server(user, "INBOX", server), (std::vector<std::string>{"Meddelande 1", "Meddelande 3"}));
  EXPECT_EQ(subjects_on_server(user, "Trash", server), (std::vector<std::string>{"Meddelande 2"}));
  EXPECT_EQ(subjects_on_server(user, "Arkiv", server).size(), 0u);
  // Zero also covers the two undone operations, which leave no row behind.
  EXPECT_EQ(f.scalar("SELECT count(*) FROM pending_ops"), 0);
  EXPECT_EQ(f.scalar("SELECT count(*) FROM messages WHERE folder='inbox' AND uid=" + std::to_string(uid[1])), 0);
  EXPECT_EQ(f.scalar("SELECT count(*) FROM messages WHERE folder='trash'"), 1);  // synced afterwards
  const auto changed = f.shell->events_named("mail-changed");
  // The source folder is announced first, then the destination.
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0].payload, R"({"account":")" + user + R"(","folder":"inbox"})");
  EXPECT_EQ(changed[1].payload, R"({"account":")" + user + R"(","folder":"trash"})");

  // A new move, flushed as at quitting: carried out at once, also without MOVE.
  send(f.state, "move_message", {{"account", user}, {"folder", "inbox"}, {"uid", uid[2]}, {"dest", "u:Arkiv"}});
  // The move is not due yet and its time is left alone; this call carries it out anyway, and has
  // finished when it returns.
  wake_queues(*f.state);
  EXPECT_EQ(subjects_on_server(user, "INBOX", server), (std::vector<std::string>{"Meddelande 1"}));
  EXPECT_EQ(subjects_on_server(user, "Arkiv", server), (std::vector<std::string>{"Meddelande 3"}));
  EXPECT_EQ(f.scalar("SELECT count(*) FROM messages WHERE folder='u:Arkiv'"), 1);
  EXPECT_TRUE(f.shell->events_named("op-failed").empty());
}

// Names the runs Main and NoMove, where gtest would otherwise number them 0 and 1.
INSTANTIATE_TEST_SUITE_P(Servers, QueuedOps, ::testing::Values(test::MailServer::Main, test::MailServer::NoMove),
                         [](const auto& info) { return info.param == test::MailServer::Main ? "Main" : "NoMove"; });
