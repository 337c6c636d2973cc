/*
 * Tests what can be done to a queued message outside a sending pass: list it, retry it, take it
 * back as a Compose or throw it away. Rows go straight into the table through the fixture and SQL
 * then forces the status a test needs, so the worker never runs here. Each outcome is judged by
 * the row that is left, the value returned and, in some tests, the shell's events, which are
 * cleared after the setup.
 */
#include "outbox/queue.h"
#include "outbox_fixture.h"

using namespace vrel;

namespace {
struct Queue : test::OutboxFixture {};
}  // namespace

TEST_F(Queue, ListRetryAndCancelWithTheirEvents) {
  Compose c;
  c.account = kAccount;
  c.to = "bo@exempel.test";
  // The spaces, the reply reference and the largest 32-bit uid must all survive the stored JSON,
  // since the Compose that cancel_send returns is compared with c as a whole.
  c.subject = "  Hej  ";
  c.reply_to = MsgRef{"inbox", 7};
  c.draft_uid = 4294967295u;
  const int64_t a = insert("bo@exempel.test", compose_json_text(c), 100);
  const int64_t b = insert();
  exec("UPDATE outbox SET status='error', error='fel' WHERE id=" + std::to_string(b));
  shell->clear_events();

  auto list = outbox_list(*state);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(outbox_items_json(*list)[1].dump(),
            R"({"id":)" + std::to_string(b) + R"(,"account":"anna@exempel.test","subject":"x","status":"error","error":"fel","send_after":0})");

  ASSERT_TRUE(retry_send(*state, b).ok());
  EXPECT_EQ(status(b), "queued");
  // In SQL, NULL joined with || gives NULL, so "/0" also shows that retry_send leaves an empty
  // error text and not NULL.
  EXPECT_EQ(text("SELECT error || '/' || send_after FROM outbox WHERE id=" + std::to_string(b)), "/0");
  ASSERT_TRUE(retry_send(*state, 999).ok());  // no row: still null and "outbox"
  EXPECT_EQ(event_names(), (std::vector<std::string>{"outbox", "outbox"}));

  auto taken = cancel_send(*state, a);
  ASSERT_TRUE(taken.ok());
  ASSERT_TRUE(taken->has_value());
  EXPECT_EQ(**taken, c);
  auto again = cancel_send(*state, a);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->has_value());
  EXPECT_EQ(status(a), "<none>");
}

TEST_F(Queue, ARowBeingSentIsNeitherCancelledNorQueuedAgain) {
  const int64_t id = insert();
  // 77 is a marker: retry_send sets send_after to 0 on a row it accepts, so finding 77 afterwards
  // shows the row was not touched.
  exec("UPDATE outbox SET status='sending', send_after=77 WHERE id=" + std::to_string(id));
  auto taken = cancel_send(*state, id);
  ASSERT_TRUE(taken.ok());
  EXPECT_FALSE(taken->has_value());
  // Queueing it again would let a second pass send it while the first one still is.
  ASSERT_TRUE(retry_send(*state, id).ok());
  EXPECT_EQ(status(id), "sending");
  EXPECT_EQ(text("SELECT send_after FROM outbox WHERE id=" + std::to_string(id)), "77");
}

TEST_F(Queue, CancellingARowWhoseRecordDoesNotReadKeepsTheMessage) {
  // A key given twice counts as unreadable; neither "a" nor "b" is picked as the recipient.
  for (const char* bad : {"inte json", "{\"to\":\"a\",\"to\":\"b\"}", ""}) {
    SCOPED_TRACE(bad);
    const int64_t id = insert("bo@exempel.test", bad, 100);
    auto taken = cancel_send(*state, id);
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().kind, ErrorKind::Other);
    EXPECT_EQ(taken.error().message, UNREADABLE_COMPOSE_MESSAGE);
    // Kept, and held back from sending as the user asked; retry_send can still send it.
    EXPECT_EQ(status(id), "error");
    EXPECT_EQ(text("SELECT error FROM outbox WHERE id=" + std::to_string(id)), UNREADABLE_COMPOSE_MESSAGE);
  }
}

TEST_F(Queue, OnlyARowThatCannotBeTakenBackCanBeThrownAway) {
  const int64_t unreadable = insert("bo@exempel.test", "inte json", 100);
  const int64_t readable = insert();
  // Its record is unreadable too, so only the status "sending" can be what keeps this row from
  // being discarded.
  const int64_t sending = insert("bo@exempel.test", "inte json", 0);
  exec("UPDATE outbox SET status='sending' WHERE id=" + std::to_string(sending));
  ASSERT_FALSE(cancel_send(*state, unreadable).ok());  // parked, as the page first tries "Ändra"
  shell->clear_events();

  auto gone = discard_send(*state, unreadable);
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE(*gone);
  EXPECT_EQ(status(unreadable), "<none>");
  EXPECT_EQ(event_names(), (std::vector<std::string>{"outbox"}));
  // A readable message goes back to the view through cancel_send; one on its way stays.
  for (int64_t id : {readable, sending, unreadable, int64_t{999}}) {
    // The unreadable row is gone by now and 999 never existed: a missing row answers false, just
    // like a refused one, and is no error.
    auto kept = discard_send(*state, id);
    ASSERT_TRUE(kept.ok());
    EXPECT_FALSE(*kept) << id;
  }
  EXPECT_EQ(status(readable), "queued");
  EXPECT_EQ(status(sending), "sending");
}

TEST_F(Queue, StorageFailuresAreReportedAndSendNoEvent) {
  // Without the table every statement on it fails, and an event would tell the view of a change
  // that never happened.
  exec("DROP TABLE outbox");
  shell->clear_events();
  auto list = outbox_list(*state);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message.rfind("Internt fel i den lokala lagringen (", 0), 0u);
  EXPECT_FALSE(retry_send(*state, 1).ok());
  EXPECT_FALSE(cancel_send(*state, 1).ok());
  EXPECT_TRUE(shell->events().empty());
}
