#include <gtest/gtest.h>

#include <thread>

#include "state/events.h"
#include "state_fixture.h"

using namespace vrel;

TEST(Events, SetOnlineSendsNetOnlyOnAChangeAndWakesWhenComingBack) {
  test::StateFixture f;
  auto& st = *f.state;
  EXPECT_TRUE(st.online.load());
  EXPECT_EQ(st.active, (std::pair<std::string, std::string>{"", "inbox"}));
  EXPECT_FALSE(st.wake.load());
  EXPECT_FALSE(st.stop.load());

  set_online(st, true);
  EXPECT_TRUE(f.shell->events().empty());
  EXPECT_FALSE(st.wake.load());

  set_online(st, false);
  ASSERT_EQ(f.shell->events().size(), 1u);
  EXPECT_EQ(f.shell->events()[0].name, "net");
  EXPECT_EQ(f.shell->events()[0].payload, "false");
  EXPECT_FALSE(st.wake.load());

  set_online(st, true);
  ASSERT_EQ(f.shell->events().size(), 2u);
  EXPECT_EQ(f.shell->events()[1].payload, "true");
  EXPECT_TRUE(st.wake.load());
}

TEST(Events, TwoThreadsReportingTheSameChangeGiveOneEvent) {
  for (int round = 0; round < 200; ++round) {
    test::StateFixture f;
    std::thread a([&] { set_online(*f.state, false); });
    std::thread b([&] { set_online(*f.state, false); });
    a.join();
    b.join();
    ASSERT_EQ(f.shell->events_named("net").size(), 1u);
  }
}

TEST(Events, PayloadsAreJsonValues) {
  test::StateFixture f;
  emit_outbox(*f.state);
  emit_auth_changed(*f.state, {});
  emit_auth_changed(*f.state, {"a@b.se"});
  emit_mail_changed(*f.state, "a@b.se", "u:Kvitton \"2024\"");
  auto ev = f.shell->events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].name, "outbox");
  EXPECT_EQ(ev[0].payload, "null");
  EXPECT_EQ(ev[1].payload, "[]");
  EXPECT_EQ(ev[2].payload, R"(["a@b.se"])");
  EXPECT_EQ(ev[3].payload, R"({"account":"a@b.se","folder":"u:Kvitton \"2024\""})");
}

TEST(Events, EmittingWithoutAShellReturnsNormally) {
  test::StateFixture f;
  f.state->app.reset();
  set_online(*f.state, false);
  emit_outbox(*f.state);
  SUCCEED();
}
