/*
 * Runs whole outbox passes against the fixture's scripted sender and checks what becomes of each
 * row. A sent row is deleted; a failed one stays with a status and an error text, either due again
 * after 20 seconds or parked with send_after at INT64_MAX. The answer member decides what the
 * sender returns, and calls shows what reached it, so an empty calls means the row was stopped
 * before the sender. Most tests run one pass on the test's own thread; the last runs two at once
 * with a sender of its own.
 */
#include <thread>

#include "outbox/worker.h"
#include "outbox_fixture.h"
#include "state/login_problems.h"
#include "sync/connection.h"

using namespace vrel;

namespace {
struct Worker : test::OutboxFixture {
  int64_t send_after(int64_t id) {
    std::lock_guard lock(state->db_mu);
    auto st = state->db.prepare("SELECT send_after FROM outbox WHERE id=" + std::to_string(id));
    // No test expects -1, so a row that has vanished fails the comparison instead of passing as
    // due.
    return *st->step() ? st->int64(0) : -1;
  }
};
}  // namespace

TEST_F(Worker, EachFailureKindGetsItsStatusDueTimeAndEventOrder) {
  struct Case {
    AppError error;
    const char* status;
    bool parked;
    // Compared as a whole list, so an extra, missing or moved event fails the case.
    std::vector<std::string> events;
  } cases[] = {
      {AppError::offline(std::string(OFFLINE_MESSAGE)), "waiting", false, {"outbox", "net", "send-failed", "outbox"}},
      {AppError::auth("Inloggningen för att skicka vrel misslyckades. Lösenordet kan ha ändrats."), "password", true,
       {"outbox", "auth-changed", "send-failed", "outbox"}},
      {AppError::other("Vrelet kunde inte skickas. Servern svarade: permanent error (550): nej"), "error", true,
       {"outbox", "send-failed", "outbox"}},
      {AppError::input("x"), "error", true, {"outbox", "send-failed", "outbox"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Both are reset for each case: a login problem left by an earlier one would park the next row
    // before the sender is called, and its answer would never be used.
    clear_auth_problem(*state, kAccount);
    state->online = true;
    answer = c.error;
    const int64_t id = insert();
    shell->clear_events();
    const int64_t before = now_secs();
    run_outbox_pass(*state);
    EXPECT_EQ(status(id), c.status);
    EXPECT_EQ(text("SELECT error FROM outbox WHERE id=" + std::to_string(id)), c.error.message);
    if (c.parked) {
      EXPECT_EQ(send_after(id), INT64_MAX);
    } else {
      // The clock may tick during the pass, so the due time is held between two readings. If
      // before is 1000 and the pass ends at 1001, both 1020 and 1021 are right.
      EXPECT_GE(send_after(id), before + 20);
      EXPECT_LE(send_after(id), now_secs() + 20);
    }
    EXPECT_EQ(event_names(), c.events);
    auto failed = shell->events_named("send-failed");
    ASSERT_EQ(failed.size(), 1u);
    // The payload is compared as text, so the key order id, kind, message counts too; ordered_json
    // keeps it as written.
    EXPECT_EQ(failed[0].payload, nlohmann::ordered_json({{"id", id}, {"kind", std::string(kind_word(c.error.kind))},
                                                         {"message", c.error.message}})
                                     .dump());
    exec("DELETE FROM outbox");
  }
}

TEST_F(Worker, ARecentRefusedLoginParksTheRowWithoutTryingTheServer) {
  set_auth_problem(*state, kAccount);
  const int64_t id = insert();
  shell->clear_events();
  run_outbox_pass(*state);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(status(id), "password");
  EXPECT_EQ(text("SELECT error FROM outbox WHERE id=" + std::to_string(id)), RECENT_AUTH_PROBLEM_MESSAGE);
  EXPECT_EQ(std::string(RECENT_AUTH_PROBLEM_MESSAGE).size(), 69u);
  EXPECT_EQ(send_after(id), INT64_MAX);
  // No "send-failed" or "auth-changed" here, unlike a login that the server refuses during the
  // pass.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"outbox"}));
  // A new password clears the problem: the row is due at once and goes out.
  clear_auth_problem(*state, kAccount);
  EXPECT_EQ(status(id), "queued");
  run_outbox_pass(*state);
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(status(id), "<none>");
}

TEST_F(Worker, EnvelopeKeepsOnlyAddressesAndNeedsOne) {
  // The envelope holds one address per line. The blank line and the one that is no address are
  // dropped, and the other two keep their order.
  const int64_t good = insert("bo@exempel.test\n\ningen adress\nce@exempel.test");
  const int64_t none = insert("\ningen adress\nbo@exempel.test\r\nRCPT TO:<x@y.se>");
  run_outbox_pass(*state);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].to, (std::vector<std::string>{"bo@exempel.test", "ce@exempel.test"}));
  EXPECT_EQ(calls[0].from, kAccount);
  EXPECT_EQ(status(good), "<none>");
  EXPECT_EQ(status(none), "error");
  EXPECT_EQ(text("SELECT error FROM outbox WHERE id=" + std::to_string(none)), NO_RECIPIENT_MESSAGE);
}

TEST_F(Worker, ABadSenderOrAGoneAccountIsAnErrorRow) {
  const int64_t bad_from = insert();
  // Both rows are spoiled after the insert because the fixture fills in a valid sender and
  // account. One pass must handle both, so the first error may not end it.
  exec("UPDATE outbox SET env_from='inte en adress' WHERE id=" + std::to_string(bad_from));
  const int64_t gone = insert();
  exec("UPDATE outbox SET account='borta@exempel.test' WHERE id=" + std::to_string(gone));
  run_outbox_pass(*state);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(text("SELECT status || ':' || error FROM outbox WHERE id=" + std::to_string(bad_from)),
            "error:Ogiltig avsändaradress.");
  EXPECT_EQ(text("SELECT status || ':' || error FROM outbox WHERE id=" + std::to_string(gone)),
            "error:Kontot finns inte längre.");
}

TEST_F(Worker, ARowThatCannotBeReadBecomesAnErrorThatCanBeCancelled) {
  const int64_t id = insert();
  // SQLite keeps this value as text, while the worker expects the message as bytes, so reading the
  // row fails.
  exec("UPDATE outbox SET raw='text, not bytes' WHERE id=" + std::to_string(id));
  shell->clear_events();
  run_outbox_pass(*state);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(status(id), "error");
  EXPECT_EQ(text("SELECT error FROM outbox WHERE id=" + std::to_string(id)), UNREADABLE_ROW_MESSAGE);
  EXPECT_EQ(event_names(), (std::vector<std::string>{"outbox"}));
}

TEST_F(Worker, SuccessDeletesTheRowRecordsContactsAndSaysSentFirst) {
  Compose c;
  c.account = kAccount;
  c.to = "Bo Ek <bo@exempel.test>, anna@exempel.test";
  c.cc = "inte en adress; Ce <CE@Exempel.test>";
  c.reply_to = MsgRef{"inbox", 3};
  // The message that reply_to names has to exist for its answered flag to be set.
  exec("INSERT INTO messages(account, folder, uid) VALUES('anna@exempel.test','inbox',3)");
  const int64_t id = insert("bo@exempel.test", compose_json_text(c));
  shell->clear_events();
  run_outbox_pass(*state);
  EXPECT_EQ(status(id), "<none>");
  EXPECT_EQ(scalar("SELECT answered FROM messages WHERE uid=3"), 1);
  EXPECT_EQ(text("SELECT group_concat(addr || '=' || name, ';') FROM (SELECT * FROM contacts ORDER BY addr)"),
            "bo@exempel.test=Bo Ek;ce@exempel.test=Ce");
  auto names = event_names();
  // Only the first four events are pinned, and later ones are allowed. Stopping here when there
  // are fewer keeps the iterator range and the indexes below valid.
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
            (std::vector<std::string>{"outbox", "mail-changed", "sent", "outbox"}));
  EXPECT_EQ(shell->events()[2].payload, std::to_string(id));
  EXPECT_EQ(shell->events()[1].payload, R"({"account":"anna@exempel.test","folder":"inbox"})");
}

TEST_F(Worker, TwoPassesAtOnceSendARowOnce) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(insert());
  std::mutex mu;
  outbox_sender() = [&](const Account&, const std::string&, const std::string& from, const std::vector<std::string>& to,
                        std::string_view raw, const smtp::DeliveryHooks&) -> Status {
    // The pause makes the two passes overlap. It comes before the lock, as sleeping inside it
    // would make the senders take turns.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Both threads can be in the sender at once, and calls is a plain vector.
    std::lock_guard lock(mu);
    calls.push_back({from, to, std::string(raw)});
    return {};
  };
  std::thread a([&] { run_outbox_pass(*state); });
  std::thread b([&] { run_outbox_pass(*state); });
  a.join();
  b.join();
  // Read without mu, which is fine only after both joins. A row sent twice would give more than 20
  // calls, and one left behind would show in the count below.
  EXPECT_EQ(calls.size(), ids.size());
  EXPECT_EQ(scalar("SELECT count(*) FROM outbox"), 0);
}
