#include <gtest/gtest.h>

#include <fstream>

#include "commands/dispatcher.h"
#include "platform/open.h"
#include "state_fixture.h"

using namespace vrel;

namespace {

struct Dispatch {
  test::StateFixture f;
  std::shared_ptr<Managed> managed = std::make_shared<Managed>(Managed{f.state});

  // Sends one request; returns {taken, ok, answer text}.
  std::tuple<bool, bool, std::string> send(const std::string& name, nlohmann::json args, bool bytes = false) {
    auto r = std::make_shared<test::RecordingResponder>();
    Request req{name, std::move(args), bytes, r};
    bool taken = dispatch_command(managed, std::move(req));
    if (!taken) return {false, false, ""};
    EXPECT_TRUE(r->wait());
    return {true, r->ok(), r->text()};
  }
};

}  // namespace

TEST(Dispatcher, NamesAreMatchedByteForByte) {
  Dispatch d;
  for (const char* name : {"Undo_op", "undo_op ", " undo_op", "undo_o", "undo_op_x_y_z_w_v", "UNDO_OP", "nope", ""}) {
    auto [taken, ok, text] = d.send(name, {{"id", 1}});
    EXPECT_FALSE(taken) << name;
  }
  EXPECT_EQ(command_not_found_text("nope"), "Command nope not found");
  EXPECT_TRUE(std::get<0>(d.send("undo_op", {{"id", 1}})));
}

TEST(Dispatcher, IntegerArgumentsAreIntegersOnly) {
  Dispatch d;
  d.f.exec("INSERT INTO pending_ops(account, folder, uid, op, run_after) VALUES('a','inbox',1,'trash',0);");
  struct Case {
    nlohmann::json args;
    std::string answer;
  } cases[] = {
      {{{"id", "1"}}, R"("invalid args `id` for command `undo_op`: invalid type: string \"1\", expected i64")"},
      {nlohmann::json::parse(R"({"id": 1.0})"),
       R"("invalid args `id` for command `undo_op`: invalid type: floating point `1.0`, expected i64")"},
      {nlohmann::json::parse(R"({"id": 1e0})"),
       R"("invalid args `id` for command `undo_op`: invalid type: floating point `1.0`, expected i64")"},
      {{{"id", nullptr}}, R"("invalid args `id` for command `undo_op`: command undo_op missing required key id")"},
      {nlohmann::json::object(), R"("invalid args `id` for command `undo_op`: command undo_op missing required key id")"},
  };
  for (const auto& c : cases) {
    auto [taken, ok, text] = d.send("undo_op", c.args);
    EXPECT_TRUE(taken);
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, c.answer) << c.args.dump();
  }
  // None of the refused calls ran the statement.
  EXPECT_EQ(d.f.scalar("SELECT count(*) FROM pending_ops"), 1);
  auto [taken, ok, text] = d.send("undo_op", {{"id", 1}}, /*bytes=*/true);
  EXPECT_EQ(text, R"("invalid args `id` for command `undo_op`: command undo_op expected a value for key id but the IPC call used a bytes payload")");
}

TEST(Dispatcher, UndoOpTakesBackOnlyQueuedRows) {
  Dispatch d;
  d.f.exec("INSERT INTO pending_ops(id, account, folder, uid, op, run_after, status) VALUES"
           "(1,'a','inbox',1,'trash',0,'queued'),(2,'a','inbox',2,'trash',0,'running');");
  EXPECT_EQ(std::get<2>(d.send("undo_op", {{"id", 2}})), "false");
  EXPECT_EQ(std::get<2>(d.send("undo_op", {{"id", 99}})), "false");
  EXPECT_EQ(std::get<2>(d.send("undo_op", {{"id", 1}})), "true");
  EXPECT_EQ(d.f.scalar("SELECT count(*) FROM pending_ops"), 1);
}

TEST(Dispatcher, SmallInlineCommands) {
  Dispatch d;
  EXPECT_EQ(std::get<2>(d.send("is_online", {})), "true");
  EXPECT_EQ(std::get<2>(d.send("wake_sync", {})), "null");
  EXPECT_TRUE(d.f.state->wake.load());
  EXPECT_EQ(std::get<2>(d.send("set_active", {{"account", "finns@inte.se"}, {"folder", "u:Nej"}})), "null");
  EXPECT_EQ(d.f.state->active, (std::pair<std::string, std::string>{"finns@inte.se", "u:Nej"}));
}

TEST(Dispatcher, OpenUrlStartsOnlyWebLinksTrimmedWithCaseKept) {
  Dispatch d;
  auto log = d.f.dir.path() / "opened.txt";
  auto script = d.f.dir.path() / "fake-open";
  {
    std::ofstream s(script);
    s << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << log.string() << "'\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  set_open_program(script.string());

  struct Case {
    std::string url;
    std::string answer;
  } cases[] = {
      {"  HTTPS://Example.se/Väg?a=1&b=2 \n", "null"},
      {"http://", "null"},
      {"mailto:a@b.se", R"({"kind":"input","message":"Länken kan inte öppnas."})"},
      {"ftp://example.se/", R"({"kind":"input","message":"Länken kan inte öppnas."})"},
      {"http:/example.se", R"({"kind":"input","message":"Länken kan inte öppnas."})"},
      {"javascript:alert(1)", R"({"kind":"input","message":"Länken kan inte öppnas."})"},
      {"", R"({"kind":"input","message":"Länken kan inte öppnas."})"},
      {"http:", R"({"kind":"input","message":"Länken kan inte öppnas."})"},
  };
  for (const auto& c : cases) EXPECT_EQ(std::get<2>(d.send("open_url", {{"url", c.url}})), c.answer) << c.url;

  // The opener runs in the background; wait for both lines.
  std::string content;
  for (int i = 0; i < 100; ++i) {
    std::ifstream in(log);
    content.assign(std::istreambuf_iterator<char>(in), {});
    if (std::count(content.begin(), content.end(), '\n') >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(content.find("1|HTTPS://Example.se/Väg?a=1&b=2\n"), std::string::npos) << content;
  EXPECT_NE(content.find("1|http://\n"), std::string::npos) << content;

  set_open_program((d.f.dir.path() / "missing-program").string());
  EXPECT_EQ(std::get<2>(d.send("open_url", {{"url", "https://example.se"}})),
            R"({"kind":"other","message":"Webbläsaren kunde inte öppnas."})");
  set_open_program("xdg-open");
}

TEST(Dispatcher, OptionalKeysAcceptNullAndAbsenceRequiredOnesDoNot) {
  test::StateFixture f;
  auto managed = std::make_shared<Managed>(Managed{f.state});
  CommandTable t;
  t.add_sync("optional_cmd", [](CommandCall& c) {
    auto args = c.args();
    auto name = args.text("name");
    auto note = args.opt_text("note");
    c.answer(name + ":" + (note ? *note : "<none>"));
  });
  auto send = [&](nlohmann::json args) {
    auto r = std::make_shared<test::RecordingResponder>();
    EXPECT_TRUE(dispatch_command(t, managed, Request{"optional_cmd", std::move(args), false, r}));
    return r->text();
  };
  EXPECT_EQ(send({{"name", "a"}, {"note", nullptr}}), R"("a:<none>")");
  EXPECT_EQ(send({{"name", "a"}}), R"("a:<none>")");
  EXPECT_EQ(send({{"name", "a"}, {"note", "b"}, {"extra", 1}}), R"("a:b")");
  EXPECT_EQ(send({{"name", "a"}, {"note", 5}}),
            R"("invalid args `note` for command `optional_cmd`: invalid type: integer `5`, expected a string")");
  EXPECT_EQ(send({{"name", nullptr}}),
            R"("invalid args `name` for command `optional_cmd`: command optional_cmd missing required key name")");
}

TEST(Dispatcher, AsyncBodyThatThrowsAnswersInternalErrorAndProgramGoesOn) {
  test::StateFixture f;
  auto managed = std::make_shared<Managed>(Managed{f.state});
  CommandTable t;
  t.add_async("boom_cmd", [](CommandCall& c) -> AsyncBody {
    auto n = c.args().u32("n");
    return [n]() -> Result<nlohmann::ordered_json> {
      if (n == 0) throw std::runtime_error("kaputt");
      return nlohmann::ordered_json(n + 1);
    };
  });
  auto send = [&](nlohmann::json args) {
    auto r = std::make_shared<test::RecordingResponder>();
    EXPECT_TRUE(dispatch_command(t, managed, Request{"boom_cmd", std::move(args), false, r}));
    EXPECT_TRUE(r->wait());
    return r->text();
  };
  EXPECT_EQ(send({{"n", 0}}), R"({"kind":"other","message":"Ett internt fel uppstod."})");
  EXPECT_EQ(send({{"n", 4}}), "5");
  EXPECT_EQ(send({{"n", -1}}), R"("invalid args `n` for command `boom_cmd`: invalid value: integer `-1`, expected u32")");
  EXPECT_EQ(send({{"n", 4294967296}}),
            R"("invalid args `n` for command `boom_cmd`: invalid value: integer `4294967296`, expected u32")");
}
