#include "state/login_problems.h"

#include <gtest/gtest.h>

#include "state_fixture.h"
#include "util/clock.h"

namespace vrel {
namespace {

struct LoginProblemsTest : ::testing::Test {
  test::StateFixture f;
  AppState& st = *f.state;

  void add_outbox(const std::string& account, const std::string& status, int64_t send_after,
                  const std::string& error) {
    f.exec("INSERT INTO outbox(account, raw, env_from, env_to, compose_json, subject, send_after, status, error) "
           "VALUES('" + account + "', x'00', 'f', '[]', '{}', 's', " + std::to_string(send_after) + ", '" + status +
           "', '" + error + "')");
  }
  std::string rows() {
    std::lock_guard lock(st.db_mu);
    auto stmt = st.db.prepare("SELECT account, status, error, send_after FROM outbox ORDER BY id");
    std::string out;
    while (*stmt->step())
      out += stmt->text(0) + ":" + stmt->text(1) + ":" + stmt->text(2) + ":" + std::to_string(stmt->int64(3)) + " ";
    return out;
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& e : f.shell->events()) out.push_back(e.name + "=" + e.payload);
    return out;
  }
};

TEST_F(LoginProblemsTest, RecentMeansLessThan1800SecondsAgo) {
  struct Case {
    const char* what;
    std::optional<int64_t> stamp;
    int64_t now;
    bool recent;
  };
  const Case cases[] = {
      {"not registered", std::nullopt, 10'000, false},
      {"1799 s ago", 10'000 - 1799, 10'000, true},
      {"1800 s ago", 10'000 - 1800, 10'000, false},
      {"clock set back", 10'500, 10'000, true},
      {"retry reset", 0, 10'000, false},
      {"clock before 1970 counts every stamp as recent", 0, 0, true},
  };
  for (const auto& c : cases) {
    st.login_problems.clear();
    if (c.stamp) st.login_problems["a@x.se"] = *c.stamp;
    EXPECT_EQ(auth_problem_recent(st, "a@x.se", c.now), c.recent) << c.what;
    EXPECT_FALSE(auth_problem_recent(st, "A@x.se", c.now)) << c.what;
  }
}

TEST_F(LoginProblemsTest, SettingTwiceSendsOneEventAndMovesTheStamp) {
  set_auth_problem(st, "a@x.se");
  st.login_problems["a@x.se"] = 5;
  set_auth_problem(st, "a@x.se");
  EXPECT_EQ(event_names(), (std::vector<std::string>{R"(auth-changed=["a@x.se"])"}));
  EXPECT_GE(st.login_problems["a@x.se"], now_secs() - 1);
  EXPECT_TRUE(auth_problem_recent(st, "a@x.se"));
  EXPECT_EQ(auth_problem_accounts(st), std::vector<std::string>{"a@x.se"});
}

TEST_F(LoginProblemsTest, ClearingAnUnregisteredAccountDoesNothing) {
  add_outbox("a@x.se", "password", 99, "Inloggningen nekades.");
  clear_auth_problem(st, "a@x.se");
  EXPECT_EQ(rows(), "a@x.se:password:Inloggningen nekades.:99 ");
  EXPECT_TRUE(f.shell->events().empty());
  EXPECT_FALSE(st.wake.load());
}

TEST_F(LoginProblemsTest, ClearingReleasesOnlyTheAccountsParkedRows) {
  add_outbox("a@x.se", "password", 99, "nekad");
  add_outbox("a@x.se", "queued", 50, "");
  add_outbox("a@x.se", "waiting", 60, "");
  add_outbox("a@x.se", "sending", 70, "");
  add_outbox("a@x.se", "error", 80, "fel");
  add_outbox("b@x.se", "password", 90, "nekad");
  set_auth_problem(st, "a@x.se");
  set_auth_problem(st, "b@x.se");
  st.login_problems["a@x.se"] = 0;  // the user asked for a retry
  EXPECT_FALSE(auth_problem_recent(st, "a@x.se"));
  EXPECT_EQ(auth_problem_accounts(st).size(), 2u);
  f.shell->clear_events();

  clear_auth_problem(st, "a@x.se");
  EXPECT_EQ(rows(),
            "a@x.se:queued::0 a@x.se:queued::50 a@x.se:waiting::60 a@x.se:sending::70 a@x.se:error:fel:80 "
            "b@x.se:password:nekad:90 ");
  EXPECT_EQ(event_names(), (std::vector<std::string>{R"(auth-changed=["b@x.se"])", "outbox=null"}));
  EXPECT_TRUE(st.wake.load());

  st.wake.store(false);
  f.shell->clear_events();
  clear_auth_problem(st, "b@x.se");
  EXPECT_EQ(event_names(), (std::vector<std::string>{"auth-changed=[]", "outbox=null"}));
  EXPECT_TRUE(auth_problem_accounts(st).empty());
  EXPECT_TRUE(st.wake.load());
}

}  // namespace
}  // namespace vrel
