// The undo window of a queued message lasts its full five seconds, counted from send_email,
// wherever in its second the call fell; a flush sends at once all the same.
#include "outbox/queue.h"
#include "outbox/worker.h"
#include "outbox_fixture.h"
#include "sync/outbox_port.h"
#include "sync/wake.h"
#include "test_clock.h"

using namespace vrel;

namespace {

constexpr int64_t kSecond = 1'700'000'000;  // x.000 in milliseconds is kSecond * 1000

struct HoldBack : test::OutboxFixture {
  HoldBack() { install_outbox(); }

  Compose message() {
    Compose c;
    c.account = kAccount;
    c.to = "bo@exempel.test";
    c.subject = "Hej";
    c.body = "Ses i morgon.";
    return c;
  }
  int64_t send() {
    auto id = send_email_body(*state, message());
    EXPECT_TRUE(id.ok()) << id.error().message;
    return id.ok() ? *id : -1;
  }
};

// Calls at the start and at the very end of a second.
const int64_t kCalledAt[] = {kSecond * 1000, kSecond * 1000 + 999};

}  // namespace

TEST_F(HoldBack, NotSentBeforeFiveSecondsHavePassedAndTakenBackAtFourPointNine) {
  for (int64_t at : kCalledAt) {
    SCOPED_TRACE(at);
    calls.clear();
    test::TestClock clock(at);
    const int64_t kept = send();
    const int64_t taken = send();
    EXPECT_EQ(text("SELECT send_after FROM outbox WHERE id=" + std::to_string(kept)), std::to_string(kSecond + 5));

    clock.set(at + 4900);
    run_outbox_pass(*state);
    auto back = cancel_send(*state, taken);
    ASSERT_TRUE(back.ok());
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ(**back, message());

    clock.set(at + 4999);
    run_outbox_pass(*state);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(status(kept), "queued");

    // Due once the second named by send_after is over.
    clock.set((kSecond + 6) * 1000);
    run_outbox_pass(*state);
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(status(kept), "<none>");
  }
}

TEST_F(HoldBack, AFlushSendsAtOnceAlsoWithAClockBefore1970) {
  for (int64_t at : {kSecond * 1000 + 999, int64_t{-1500}}) {
    SCOPED_TRACE(at);
    calls.clear();
    test::TestClock clock(at);
    const int64_t id = send();
    EXPECT_EQ(text("SELECT send_after FROM outbox WHERE id=" + std::to_string(id)),
              std::to_string(at < 0 ? 5 : kSecond + 5));
    run_outbox_pass(*state);
    EXPECT_TRUE(calls.empty());
    wake_queues(*state);
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(status(id), "<none>");
  }
}
