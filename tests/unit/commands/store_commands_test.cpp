#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "commands/dispatcher.h"
#include "commands/groups.h"
#include "state_fixture.h"
#include "store/message_list.h"

using namespace vrel;

namespace {

Account account(const std::string& id) {
  Account a;
  a.id = id;
  a.email = id;
  return a;
}

struct StoreCommands : ::testing::Test {
  test::StateFixture f{{account("a@x.se"), account("b@x.se")}};
  std::shared_ptr<Managed> managed = std::make_shared<Managed>(Managed{f.state});
  CommandTable table;

  void SetUp() override { register_store_commands(table); }

  struct Answer {
    bool ok;
    std::string text;
  };
  Answer send(const std::string& name, nlohmann::json args, bool bytes = false) {
    auto r = std::make_shared<test::RecordingResponder>();
    bool taken = dispatch_command(table, managed, Request{name, std::move(args), bytes, r});
    EXPECT_TRUE(taken) << name;
    EXPECT_TRUE(r->answered()) << name;  // sync and inline commands answer before returning
    return {r->ok(), r->text()};
  }
  void message(const std::string& account, const std::string& folder, int uid, int seen, const std::string& subject,
               int64_t date) {
    f.exec("INSERT INTO messages(account, folder, uid, seen, subject, date, from_name, from_addr, to_json) VALUES('" +
           account + "','" + folder + "'," + std::to_string(uid) + "," + std::to_string(seen) + ",'" + subject + "'," +
           std::to_string(date) + ",'Åsa','asa@x.se','[[\"Bo\",\"bo@x.se\"]]')");
  }
};


}  // namespace

TEST_F(StoreCommands, ListAndSearchAnswerSummariesAndHidePendingMessages) {
  message("a@x.se", "inbox", 1, 0, "Hej", 100);
  message("a@x.se", "inbox", 2, 1, "Hej igen", 200);
  f.exec("INSERT INTO pending_ops(id, account, folder, uid, op, run_after) VALUES(3,'a@x.se','inbox',2,'trash',0)");
  const char* one =
      R"([{"account":"a@x.se","folder":"inbox","uid":1,"from_name":"Åsa","from_addr":"asa@x.se","to_name":"Bo",)"
      R"("to_addr":"bo@x.se","subject":"Hej","date":100,"seen":false,"has_att":false,"answered":false}])";
  auto list = send("list_messages", {{"account", "a@x.se"}, {"folder", "inbox"}});
  EXPECT_TRUE(list.ok);
  EXPECT_EQ(list.text, one);
  auto search = send("search_local", {{"account", "a@x.se"}, {"folder", "inbox"}, {"q", "HEJ"}});
  EXPECT_EQ(search.text, one);
  EXPECT_EQ(send("search_local", {{"account", "a@x.se"}, {"folder", "inbox"}, {"q", "zzz"}}).text, "[]");

  f.exec("DELETE FROM pending_ops WHERE id=3");
  auto nl = nlohmann::json::parse(send("list_messages", {{"account", "a@x.se"}, {"folder", "inbox"}}).text);
  ASSERT_EQ(nl.size(), 2u);
  EXPECT_EQ(nl[0]["uid"], 2);
}

TEST_F(StoreCommands, CountsAnswerObjects) {
  message("a@x.se", "inbox", 1, 0, "x", 1);
  message("a@x.se", "u:Jobb", 2, 0, "x", 1);
  message("a@x.se", "u:Jobb", 3, 0, "x", 1);
  message("a@x.se", "sent", 4, 0, "x", 1);
  auto counts = send("unread_counts", nlohmann::json::object());
  EXPECT_TRUE(counts.ok);
  EXPECT_EQ(nlohmann::json::parse(counts.text), nlohmann::json::parse(R"({"a@x.se":3,"b@x.se":0})"));
  EXPECT_EQ(nlohmann::json::parse(send("folder_unread", {{"account", "a@x.se"}}).text),
            nlohmann::json::parse(R"({"inbox":1,"u:Jobb":2})"));
  EXPECT_EQ(send("folder_unread", {{"account", "b@x.se"}}).text, "{}");
}

TEST_F(StoreCommands, UnreadCountsWithoutAccountsIsEmpty) {
  f.state->accounts.clear();
  EXPECT_EQ(send("unread_counts", nlohmann::json::object()).text, "{}");
}

TEST_F(StoreCommands, ListFoldersAnswersKeyAndLabel) {
  f.exec("INSERT INTO user_folders(account, key, label) VALUES('a@x.se','u:Kvitton','Kvitton')");
  EXPECT_EQ(send("list_folders", {{"account", "a@x.se"}}).text, R"([{"key":"u:Kvitton","label":"Kvitton"}])");
  EXPECT_EQ(send("list_folders", {{"account", "b@x.se"}}).text, "[]");
}

TEST_F(StoreCommands, DatabaseFailuresAnswerStorageErrors) {
  f.exec("DROP TABLE pending_ops; DROP TABLE user_folders; DROP TABLE contacts;");
  struct Case {
    const char* name;
    nlohmann::json args;
    const char* table;
  } cases[] = {
      {"list_messages", {{"account", "a@x.se"}, {"folder", "inbox"}}, "pending_ops"},
      {"search_local", {{"account", "a@x.se"}, {"folder", "inbox"}, {"q", ""}}, "pending_ops"},
      {"folder_unread", {{"account", "a@x.se"}}, "pending_ops"},
      {"list_folders", {{"account", "a@x.se"}}, "user_folders"},
      {"suggest_contacts", {{"account", "a@x.se"}, {"q", "a"}}, "contacts"},
  };
  for (const auto& c : cases) {
    auto a = send(c.name, c.args);
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.text, std::string(R"({"kind":"other","message":"Internt fel i den lokala lagringen (no such table: )") +
                          c.table + ").\"}")
        << c.name;
  }
  // The total counts never fail.
  EXPECT_EQ(send("unread_counts", nlohmann::json::object()).text, R"({"a@x.se":0,"b@x.se":0})");
}

TEST_F(StoreCommands, ArgumentsMustHaveTheirTypes) {
  struct Case {
    const char* name;
    nlohmann::json args;
    bool bytes;
    const char* answer;
  } cases[] = {
      {"list_messages", {{"account", 5}, {"folder", "inbox"}}, false,
       R"("invalid args `account` for command `list_messages`: invalid type: integer `5`, expected a string")"},
      {"list_messages", {{"account", "a@x.se"}}, false,
       R"("invalid args `folder` for command `list_messages`: command list_messages missing required key folder")"},
      {"search_local", {{"account", "a@x.se"}, {"folder", "inbox"}, {"q", nullptr}}, false,
       R"("invalid args `q` for command `search_local`: command search_local missing required key q")"},
      {"folder_unread", {{"account", {"a@x.se"}}}, false,
       R"("invalid args `account` for command `folder_unread`: invalid type: sequence, expected a string")"},
      {"suggest_contacts", {{"account", "a@x.se"}, {"q", 1.5}}, false,
       R"("invalid args `q` for command `suggest_contacts`: invalid type: floating point `1.5`, expected a string")"},
      {"list_folders", {{"account", "a@x.se"}}, true,
       R"("invalid args `account` for command `list_folders`: command list_folders expected a value for key account but the IPC call used a bytes payload")"},
  };
  for (const auto& c : cases) {
    auto a = send(c.name, c.args, c.bytes);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, c.answer);
  }
}

TEST_F(StoreCommands, SuggestionsAndBlankQueryWithoutTheDatabase) {
  f.exec("INSERT INTO contacts(account, addr, name, uses, last) VALUES('a@x.se','anna@x.se','Anna Berg',2,5),"
         "('a@x.se','anders@x.se','',3,1),('b@x.se','anton@x.se','',9,9)");
  EXPECT_EQ(send("suggest_contacts", {{"account", "a@x.se"}, {"q", "  AN "}}).text,
            R"([{"name":"","addr":"anders@x.se"},{"name":"Anna Berg","addr":"anna@x.se"}])");
  EXPECT_EQ(send("suggest_contacts", {{"account", "a@x.se"}, {"q", "berg"}}).text,
            R"([{"name":"Anna Berg","addr":"anna@x.se"}])");

  // A blank query answers at once even while another thread holds the database.
  std::promise<void> held, release;
  std::thread holder([&] {
    std::lock_guard lock(f.state->db_mu);
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  auto answer = std::async(std::launch::async, [&] { return send("suggest_contacts", {{"account", "a@x.se"}, {"q", " \t "}}); });
  bool answered = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();
  holder.join();
  EXPECT_TRUE(answered);
  EXPECT_EQ(answer.get().text, "[]");
}

namespace {

// Takes a written-in-place answer as the page's bridge does: after its own opening text.
struct InPlaceResponder : test::RecordingResponder {
  bool in_place = false;
  AnswerText start_answer() override { return AnswerText("<<"); }
  void finish_answer(AnswerText text) noexcept override {
    in_place = text.view().substr(0, 2) == "<<";
    resolve(std::string(text.view().substr(2)));
  }
};

}  // namespace

// The lists are written straight from the statement; their text must be exactly what the
// record list and the JSON tree gave, also for text that is not clean UTF-8.
TEST_F(StoreCommands, ListsWrittenFromTheStatementMatchTheRecordPath) {
  struct Row {
    int64_t uid;
    std::string from_name, subject, to_json;
    int64_t date;
    int seen, has_att, answered;
  };
  const Row rows[] = {
      {1, "Åsa \"Ö\" \\ Berg", "Hej\n\tdu\x01", R"([["Bo \u00c5 \ud83d\ude00","bo@x.se"],["Cy","cy@x.se"]])", 100, 1, 0, 0},
      {2, std::string("tr\xC3", 3), "bruten \xE2\x82" "A och \xF0\x9F\x98 och \xED\xA0\x80", "[]", 100, 0, 1, 1},
      {3, std::string("nul\0i", 5), "\x80\xBF\xC0\xAF\xF5", R"([["\u0000\"","a\\b"]])", -7, 0, 0, 0},
      {4, "", "", "inte json", 9223372036854775807, 1, 1, 0},
      {5, "x", "emoji ✉ \xF0\x9F\x98\x80", "[[\"a\xFF\",\"b\"]]", 0, 0, 0, 1},
      {4294967295, "max", "uid", R"([["N"]])", 50, 0, 0, 0},
  };
  {
    std::lock_guard lock(f.state->db_mu);
    auto ins = f.state->db.prepare(
        "INSERT INTO messages(account, folder, uid, from_name, from_addr, subject, to_json, date, seen, has_att,"
        " answered) VALUES('a@x.se','inbox',?1,?2,'från@x.se',?3,?4,?5,?6,?7,?8)");
    ASSERT_TRUE(ins.ok());
    for (const auto& r : rows) {
      ins->reset();
      ins->bind(1, r.uid).bind(2, r.from_name).bind(3, r.subject).bind(4, r.to_json).bind(5, r.date);
      ins->bind(6, int64_t{r.seen}).bind(7, int64_t{r.has_att}).bind(8, int64_t{r.answered});
      ASSERT_TRUE(ins->run().ok());
    }
  }
  auto record_path = [&](bool search) {
    std::lock_guard lock(f.state->db_mu);
    auto list = search ? store::search_local(f.state->db, "a@x.se", "inbox", "")
                       : store::list_messages(f.state->db, "a@x.se", "inbox");
    if (!list) return std::string(write_app_error(list.error()).dump());
    return store::summaries_json(*list).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  auto in_place = [&](const char* name, nlohmann::json args) {
    auto r = std::make_shared<InPlaceResponder>();
    EXPECT_TRUE(dispatch_command(table, managed, Request{name, std::move(args), false, r}));
    EXPECT_TRUE(r->ok() && r->in_place) << name;
    return r->text();
  };

  const std::string list = record_path(false);
  ASSERT_EQ(list.front(), '[');
  EXPECT_EQ(nlohmann::json::parse(list).size(), std::size(rows));
  EXPECT_EQ(send("list_messages", {{"account", "a@x.se"}, {"folder", "inbox"}}).text, list);
  EXPECT_EQ(in_place("list_messages", {{"account", "a@x.se"}, {"folder", "inbox"}}), list);
  EXPECT_EQ(send("search_local", {{"account", "a@x.se"}, {"folder", "inbox"}, {"q", ""}}).text, record_path(true));
  EXPECT_EQ(in_place("search_local", {{"account", "a@x.se"}, {"folder", "inbox"}, {"q", "%"}}), record_path(true));
  EXPECT_EQ(send("list_messages", {{"account", "b@x.se"}, {"folder", "inbox"}}).text, "[]");

  // A row the reader refuses fails the whole answer with the record path's error, nothing partial.
  f.exec("INSERT INTO messages(account, folder, uid, date) VALUES('a@x.se','inbox',-1,75)");
  auto bad = send("list_messages", {{"account", "a@x.se"}, {"folder", "inbox"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.text, R"({"kind":"other","message":"Internt fel i den lokala lagringen (Integer -1 out of range at index 2)."})");
  EXPECT_EQ(bad.text, record_path(false));
}
