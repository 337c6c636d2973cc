#include <gtest/gtest.h>

#include <thread>

#include "state_fixture.h"
#include "sync/loop.h"

using namespace vrel;

namespace {

// Ticks so many that only a wake request can end a wait while the test runs.
struct EndlessWaits {
  LoopTiming& t = loop_timing();
  int64_t tick = t.tick_ms.load();
  int online = t.online_ticks.load(), offline = t.offline_ticks.load();
  EndlessWaits() {
    t.tick_ms = 5;
    t.online_ticks = 100'000'000;
    t.offline_ticks = 100'000'000;
  }
  ~EndlessWaits() {
    t.tick_ms = tick;
    t.online_ticks = online;
    t.offline_ticks = offline;
  }
};

}  // namespace

TEST(LoopWait, WakeEndsTheWaitAndIsTakenOnce) {
  EndlessWaits w;
  test::StateFixture f;
  SyncLoop loop(f.state);
  for (bool online : {true, false}) {
    f.state->online = online;
    std::thread waker([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      f.state->wake = true;
    });
    loop.wait();  // returns only through the wake request
    waker.join();
    EXPECT_FALSE(f.state->wake.load());
  }
}

TEST(LoopWait, CyclesWithoutAccountsCountAndStopEndsTheLoopAfterTheWait) {
  EndlessWaits w;
  test::StateFixture f;
  SyncLoop loop(f.state);
  std::thread runner([&] { loop.run(); });
  ASSERT_TRUE([&] {
    for (int i = 0; i < 6000 && loop.finished_cycles() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return loop.finished_cycles() >= 1;
  }());
  f.state->stop = true;
  f.state->wake = true;  // the loop is in its wait
  runner.join();
  EXPECT_EQ(loop.cycles(), 1u);
  EXPECT_EQ(loop.finished_cycles(), 1u);
  EXPECT_TRUE(f.shell->events().empty());
}

TEST(LoopWait, StopBeforeTheFirstCycleEndsAtOnce) {
  test::StateFixture f;
  f.state->stop = true;
  SyncLoop loop(f.state);
  loop.run();
  EXPECT_EQ(loop.cycles(), 0u);
}
