// Commands sent before the answer of the one before is read, against a server that answers a
// command once the next one has arrived, or after a round trip the client waits for.
#include <gtest/gtest.h>

#include <algorithm>

#include "imap/session.h"
#include "scripted_transport.h"

using namespace vrel;
using namespace vrel::imap;
using namespace vrel::imap::test;

namespace {

ScriptedSession pipelined(std::vector<Exchange> script, std::size_t chunk = 1 << 16) {
  auto f = scripted_session(std::move(script), {}, chunk);
  f.w->answer_when_next_arrives = true;
  return f;
}

std::string fetch_line(const std::string& tag, std::uint32_t uid) {
  return tag + " UID FETCH " + std::to_string(uid) + " (UID FLAGS)\r\n";
}
std::string fetch_answer(const std::string& tag, std::uint32_t uid) {
  return "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " FLAGS (\\Seen))\r\n" + tag + " OK klart\r\n";
}

// Sends the commands one ahead of the answers, as the header fetch does; answers the UIDs each
// answer carried, or the failure that ended it.
struct Run {
  std::vector<std::vector<std::uint32_t>> answers;
  std::optional<ImapFailure> failure;
};
Run one_ahead(ImapSession& s, const std::vector<std::string>& commands) {
  Run run;
  auto next = s.send_command(commands[0]);
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (!next) {
      run.failure = next.failure();
      return run;
    }
    const std::string tag = *next;
    if (i + 1 < commands.size()) next = s.send_command(commands[i + 1]);
    std::vector<std::uint32_t> uids;
    auto r = s.await_each(tag, [&](Response& resp) {
      if (resp.kind != ResponseKind::Fetch || !resp.fetch.uid) return false;
      uids.push_back(*resp.fetch.uid);
      return true;
    });
    if (!r) {
      run.failure = r.failure();
      return run;
    }
    run.answers.push_back(uids);
  }
  return run;
}

}  // namespace

TEST(ImapPipeline, TheNextCommandIsOnTheWireBeforeTheAnswerIsRead) {
  for (std::size_t chunk : {std::size_t{1} << 16, std::size_t{1}}) {
    auto [w, s] = pipelined({{fetch_line("a1", 7), fetch_answer("a1", 7)},
                             {fetch_line("a2", 5), fetch_answer("a2", 5)},
                             {fetch_line("a3", 3), fetch_answer("a3", 3)}},
                            chunk);
    auto run = one_ahead(s, {"UID FETCH 7 (UID FLAGS)", "UID FETCH 5 (UID FLAGS)", "UID FETCH 3 (UID FLAGS)"});
    ASSERT_FALSE(run.failure) << run.failure->description;
    EXPECT_EQ(run.answers, (std::vector<std::vector<std::uint32_t>>{{7}, {5}, {3}}));
    // Only the last answer had to be waited for: every other one was on its way while the
    // answer before it was read.
    EXPECT_EQ(std::count(w->events.begin(), w->events.end(), "wait"), 1);
    EXPECT_EQ(w->events[1], "C: " + fetch_line("a2", 5));
    EXPECT_EQ(s.outstanding(), 0u);
    EXPECT_TRUE(w->script.empty());
    EXPECT_FALSE(s.broken());
  }
}

TEST(ImapPipeline, ARefusalMidwayLeavesTheCommandAheadToBeReadAndDropped) {
  auto [w, s] = pipelined({{fetch_line("a1", 7), fetch_answer("a1", 7)},
                           {fetch_line("a2", 5), "a2 NO [UNAVAILABLE] upptagen\r\n"},
                           {fetch_line("a3", 3), fetch_answer("a3", 3)},
                           {"a4 NOOP\r\n", "* 9 EXISTS\r\na4 OK\r\n"}});
  auto run = one_ahead(s, {"UID FETCH 7 (UID FLAGS)", "UID FETCH 5 (UID FLAGS)", "UID FETCH 3 (UID FLAGS)"});
  ASSERT_TRUE(run.failure);
  EXPECT_EQ(run.failure->kind, FailureKind::No);
  EXPECT_EQ(run.answers, (std::vector<std::vector<std::uint32_t>>{{7}}));
  EXPECT_FALSE(s.broken());
  EXPECT_EQ(s.outstanding(), 1u);
  // The next command reads the answer still on its way first; that answer is not its own.
  ASSERT_TRUE(s.noop().ok());
  EXPECT_EQ(s.outstanding(), 0u);
  ASSERT_EQ(s.unsolicited().size(), 1u);
  EXPECT_EQ(s.unsolicited()[0].kind, ResponseKind::Exists);
  EXPECT_TRUE(w->script.empty());
}

TEST(ImapPipeline, ALostConnectionMidwayEndsEveryCommandStillOutstanding) {
  auto [w, s] = pipelined({{fetch_line("a1", 7), fetch_answer("a1", 7)},
                           {fetch_line("a2", 5), "* 5 FETCH (UID 5 FLA"},  // and the connection drops
                           {fetch_line("a3", 3), ""}});
  auto run = one_ahead(s, {"UID FETCH 7 (UID FLAGS)", "UID FETCH 5 (UID FLAGS)", "UID FETCH 3 (UID FLAGS)"});
  ASSERT_TRUE(run.failure);
  EXPECT_EQ(imap_error_record(*run.failure).kind, ErrorKind::Offline);
  EXPECT_EQ(run.answers.size(), 1u);
  EXPECT_TRUE(s.broken());
  EXPECT_EQ(s.outstanding(), 0u);
  const std::size_t written = w->written.size();
  EXPECT_FALSE(s.noop().ok());
  EXPECT_EQ(w->written.size(), written);
}

TEST(ImapPipeline, AnswersAreReadInTheOrderTheCommandsWentOut) {
  auto [w, s] = pipelined({{fetch_line("a1", 7), fetch_answer("a1", 7)}, {fetch_line("a2", 5), fetch_answer("a2", 5)}});
  auto first = s.send_command("UID FETCH 7 (UID FLAGS)");
  auto second = s.send_command("UID FETCH 5 (UID FLAGS)");
  ASSERT_TRUE(first.ok() && second.ok());
  auto wrong = s.await_each(*second, nullptr);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.failure().kind, FailureKind::Unexpected);
  EXPECT_TRUE(s.broken());
  EXPECT_EQ(s.send_command("NOOP\r\na9 LOGOUT").failure().kind, FailureKind::InvalidInput);
}

TEST(ImapPipeline, ACommandCompletedBeforeTheOneAheadOfItIsKeptForItsTurn) {
  auto w = wire("", {{fetch_line("a1", 7), ""},
                     {fetch_line("a2", 5), "* 2 FETCH (UID 5 FLAGS ())\r\na2 OK zwei\r\n" + fetch_answer("a1", 7)},
                     {"a3 NOOP\r\n", "a3 OK\r\n"}});
  ImapSession s(std::make_unique<ScriptedTransport>(w));
  auto first = s.send_command("UID FETCH 7 (UID FLAGS)");
  auto second = s.send_command("UID FETCH 5 (UID FLAGS)");
  ASSERT_TRUE(first.ok() && second.ok());
  std::vector<std::uint32_t> seen;
  auto one = s.await_each(*first, [&](Response& r) {
    if (r.fetch.uid) seen.push_back(*r.fetch.uid);
    return true;
  });
  ASSERT_TRUE(one.ok()) << one.failure().description;
  // Both answers reached the first await: telling them apart is the caller's part.
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{5, 7}));
  auto two = s.await_each(*second, nullptr);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->text, "zwei");
  EXPECT_EQ(s.outstanding(), 0u);
  EXPECT_TRUE(s.noop().ok());
  EXPECT_FALSE(s.broken());
}
