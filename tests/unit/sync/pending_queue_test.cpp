#include <gtest/gtest.h>

#include "loop_test_account.h"
#include "state/login_problems.h"
#include "state_fixture.h"
#include "store/pending_ops.h"
#include "sync/pending_ops.h"
#include "sync/wake.h"
#include "test_clock.h"
#include "util/clock.h"

using namespace vrel;

namespace {

struct QueueCase {
  const char* name;
  const char* command;  // move, inbox, trash
  std::string folder;
  std::string dest;
  std::string op;
  int64_t delay;  // kAtOnce: stored as 0, due at the next pass
};

constexpr int64_t kAtOnce = -1;

const QueueCase kQueue[] = {
    {"move_to_user_folder", "move", "inbox", "u:Arkiv", "move:u:Arkiv", 8},
    {"move_to_inbox_by_move", "move", "u:Arkiv", "inbox", "inbox", 8},
    {"move_to_inbox_now", "inbox", "spam", "", "inbox", kAtOnce},
    {"move_to_inbox_from_inbox", "inbox", "inbox", "", "inbox", kAtOnce},
    {"trash_from_inbox", "trash", "inbox", "", "trash", 10},
    {"trash_in_trash_is_forever", "trash", "trash", "", "forever", 10},
};

class Queueing : public ::testing::TestWithParam<QueueCase> {};

constexpr int64_t kSecond = 1'700'000'000;

}  // namespace

TEST_P(Queueing, StoresOpAndDueTime) {
  const auto& c = GetParam();
  test::StateFixture f;
  const int64_t before = now_secs();
  Result<int64_t> id = std::string(c.command) == "move"    ? enqueue_op(*f.state, "a@b.se", c.folder, 4294967295u, c.dest)
                       : std::string(c.command) == "inbox" ? enqueue_move_to_inbox(*f.state, "a@b.se", c.folder, 4294967295u)
                                                           : enqueue_trash(*f.state, "a@b.se", c.folder, 4294967295u);
  ASSERT_TRUE(id.ok()) << id.error().message;
  const int64_t after = now_secs();
  std::lock_guard lock(f.state->db_mu);
  auto st = f.state->db.prepare("SELECT id, account, folder, uid, op, run_after, status FROM pending_ops");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->int64(0), *id);
  EXPECT_EQ(st->text(1), "a@b.se");
  EXPECT_EQ(st->text(2), c.folder);
  EXPECT_EQ(st->int64(3), 4294967295);
  EXPECT_EQ(st->text(4), c.op);
  if (c.delay == kAtOnce) {
    EXPECT_EQ(st->int64(5), 0);
  } else {
    EXPECT_GE(st->int64(5), before + c.delay);
    EXPECT_LE(st->int64(5), after + c.delay);
  }
  EXPECT_EQ(st->text(6), "queued");
}

INSTANTIATE_TEST_SUITE_P(Cases, Queueing, ::testing::ValuesIn(kQueue),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PendingQueue, MoveToTheSameFolderIsRefusedAndNothingStored) {
  test::StateFixture f;
  for (const char* folder : {"inbox", "u:Arkiv"}) {
    auto id = enqueue_op(*f.state, "a@b.se", folder, 1, folder);
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().kind, ErrorKind::Input);
    EXPECT_EQ(id.error().message, "Vrelet ligger redan i den mappen.");
  }
  EXPECT_EQ(f.scalar("SELECT count(*) FROM pending_ops"), 0);
}

TEST(PendingQueue, FailureForGoodDropsTheRowShowsTheMessageAndTellsThePage) {
  // A removed account and one whose login was refused just now: both fail at once, without
  // any network, and both messages come back into their folders.
  test::StateFixture f({test::custom_account("refused@b.se", "127.0.0.1", 1)});
  test::TestClock clock(kSecond * 1000 + 999);
  set_auth_problem(*f.state, "refused@b.se");
  ASSERT_TRUE(enqueue_move_to_inbox(*f.state, "gone@b.se", "spam", 3).ok());
  ASSERT_TRUE(enqueue_move_to_inbox(*f.state, "refused@b.se", "u:X", 4).ok());
  f.shell->clear_events();
  // Due at once: the pass within the same second runs them.

  run_pending_ops(*f.state);

  EXPECT_EQ(f.scalar("SELECT count(*) FROM pending_ops"), 0);
  auto events = f.shell->events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].name, "mail-changed");
  EXPECT_EQ(events[0].payload, R"({"account":"gone@b.se","folder":"spam"})");
  EXPECT_EQ(events[1].name, "op-failed");
  EXPECT_EQ(events[1].payload, R"("Kontot finns inte längre.")");
  EXPECT_EQ(events[2].payload, R"({"account":"refused@b.se","folder":"u:X"})");
  EXPECT_EQ(events[3].name, "op-failed");
  EXPECT_EQ(events[3].payload, R"("Vrel kan inte logga in på kontot. Lösenordet har troligen ändrats.")");
}

TEST(PendingQueue, ClaimedRowCannotBeUndoneAndUndoneRowIsNeverRun) {
  test::StateFixture f;
  auto undone = enqueue_move_to_inbox(*f.state, "gone@b.se", "spam", 1);
  auto kept = enqueue_move_to_inbox(*f.state, "gone@b.se", "spam", 2);
  auto later = enqueue_trash(*f.state, "gone@b.se", "spam", 3);  // due in 10 s
  ASSERT_TRUE(undone.ok() && kept.ok() && later.ok());
  f.exec("DELETE FROM pending_ops WHERE id=" + std::to_string(*undone) + " AND status='queued'");
  f.exec("UPDATE pending_ops SET status='running' WHERE id=" + std::to_string(*kept));
  f.shell->clear_events();

  run_pending_ops(*f.state);

  // The claimed row belongs to another pass, the later one is not due: nothing happens.
  EXPECT_TRUE(f.shell->events().empty());
  EXPECT_EQ(f.scalar("SELECT count(*) FROM pending_ops"), 2);
  EXPECT_EQ(f.scalar("SELECT count(*) FROM pending_ops WHERE status='queued'"), 1);
}

TEST(PendingQueue, TheTimeToUndoLastsItsFullLengthAndAFlushRunsAtOnce) {
  struct Case {
    const char* command;
    int64_t delay;
  } cases[] = {{"move", 8}, {"trash", 10}};
  // Asked at the start and at the very end of a second.
  for (const auto& c : cases) {
    for (int64_t at : {kSecond * 1000, kSecond * 1000 + 999}) {
      SCOPED_TRACE(std::string(c.command) + " at " + std::to_string(at));
      test::StateFixture f;
      test::TestClock clock(at);
      auto queue = [&](uint32_t uid) {
        // The account is gone: an operation that runs fails for good at once, without a network.
        auto id = std::string(c.command) == "move" ? enqueue_op(*f.state, "gone@b.se", "inbox", uid, "u:Arkiv")
                                                   : enqueue_trash(*f.state, "gone@b.se", "inbox", uid);
        EXPECT_TRUE(id.ok());
        return id.ok() ? *id : -1;
      };
      const int64_t undone = queue(1);
      queue(2);

      clock.set(at + c.delay * 1000 - 100);
      run_pending_ops(*f.state);
      {
        std::lock_guard lock(f.state->db_mu);
        EXPECT_TRUE(*store::delete_queued_op(f.state->db, undone));
      }
      clock.set(at + c.delay * 1000 - 1);
      run_pending_ops(*f.state);
      EXPECT_TRUE(f.shell->events().empty());
      EXPECT_EQ(f.scalar("SELECT count(*) FROM pending_ops WHERE status='queued'"), 1);

      clock.set((kSecond + c.delay + 1) * 1000);
      run_pending_ops(*f.state);
      EXPECT_EQ(f.scalar("SELECT count(*) FROM pending_ops"), 0);
      EXPECT_EQ(f.shell->events_named("op-failed").size(), 1u);

      // Flushed, as at quitting: carried out in the second it was asked in.
      clock.set(at);
      queue(3);
      wake_queues(*f.state);
      EXPECT_EQ(f.scalar("SELECT count(*) FROM pending_ops"), 0);
      EXPECT_EQ(f.shell->events_named("op-failed").size(), 2u);
    }
  }
}
