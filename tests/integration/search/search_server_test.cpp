/*
 * Drives search, paging and read-marking against a live IMAP server, with the local message
 * database in between. The fixture empties one test user's mailbox and builds a state that holds
 * just that account. Each test then seeds mail on the server and, where it needs local rows, syncs
 * the folder. After that it dispatches commands by name or calls the sync functions directly.
 * Results are checked in up to four places: the JSON answer, the rows in the messages table, the
 * recorded shell events and the flags on the server. Seeding before or after the sync decides
 * whether a message is known locally.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "commands/dispatcher.h"
#include "loop_test_account.h"
#include "mailserver_helpers.h"
#include "state/passwords.h"
#include "state_fixture.h"
#include "store/message_list.h"
#include "sync/folder_sync.h"
#include "sync/mark_read.h"
#include "sync/search.h"

using namespace vrel;

namespace {

// The sender and subject go into the headers as given, so callers must pass encoded words
// themselves for text outside ASCII. The Date is the same in each message, so the newest-first
// order expected below cannot come from that header.
std::string message(const std::string& id, const std::string& from, const std::string& subject) {
  return "From: " + from + "\r\nTo: Mottagare <user8@example.test>\r\nSubject: " + subject +
         "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0100\r\nMessage-ID: <" + id + "@example.test>\r\n\r\nHej.\r\n";
}

// Members are destroyed in reverse order, so managed lets go of its share of the state before the
// fixture that made it goes away.
struct Search : ::testing::Test {
  const test::MailServerEnv* env = nullptr;
  std::string user;
  std::unique_ptr<test::StateFixture> f;
  std::shared_ptr<Managed> managed;

  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies may use env without a
    // null check.
    if (!test::mailserver_env()) GTEST_SKIP() << "needs the test mail servers: run under tests/support/with-services";
    env = &*test::mailserver_env();
    user = env->plain_users[2];
    // The tests share this one mailbox. Mail left by an earlier test would shift the counts and
    // UIDs that they compare.
    ASSERT_TRUE(test::mailserver_clear(user));
    f = std::make_unique<test::StateFixture>(std::vector<Account>{test::custom_account(user, env->host, env->tls_port)});
    remember_password(*f->state, user, test::mailserver_password(user));
    managed = std::make_shared<Managed>(Managed{f->state});
  }

  // Runs a command the way the dispatcher receives it and waits up to 60 seconds for the answer.
  // An answer of null parses to a JSON null, and a bare number can be compared directly. A failed
  // command is reported with its text, but parsing is still attempted.
  nlohmann::json send(const std::string& name, nlohmann::json args) {
    auto r = std::make_shared<test::RecordingResponder>();
    EXPECT_TRUE(dispatch_command(managed, Request{name, std::move(args), false, r}));
    EXPECT_TRUE(r->wait(60'000));
    EXPECT_TRUE(r->ok()) << r->text();
    return nlohmann::json::parse(r->text());
  }
  // The condition is pasted into the SQL as it stands, so pass only literal text.
  int64_t count(const std::string& where) {
    return f->scalar("SELECT count(*) FROM messages WHERE account='" + user + "' AND " + where);
  }
  // Keeps the order of the list, so comparing the result checks the sorting as well as the hits.
  std::vector<std::string> subjects(const nlohmann::json& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m["subject"]);
    return out;
  }
};

}  // namespace

TEST_F(Search, HitsAreStoredTransientAndStayOutOfListsAndCountsUntilLoadMoreReachesThem) {
  // These three go in before the 200 generated messages, which makes them the oldest. The sync of
  // the newest 200 then leaves exactly them unfetched.
  ASSERT_TRUE(test::mailserver_seed(user, "INBOX",
                                    {{message("f1", "Anna <anna@example.test>", "Faktura april"), 0, ""},
                                     {message("f2", "Bo <bo@example.test>", "Faktura maj"), 0, ""},
                                     {message("m1", "Faktura AB <info@faktura.example>", "=?UTF-8?Q?M=C3=B6te_i_morgon?="), 0, ""}}));
  ASSERT_TRUE(test::mailserver_seed_generated(user, "INBOX", 200, "", test::MailServer::Main, 10));
  ASSERT_TRUE(sync_folder(*f->state, user, "inbox").ok());  // the newest 200 only
  ASSERT_EQ(count("folder='inbox'"), 200);
  f->shell->clear_events();

  // Sender or subject; the sender's address matches too. The answer lists hits newest first.
  auto hits = send("search_server", {{"account", user}, {"folder", "inbox"}, {"q", " \"faktura\t"}});
  EXPECT_EQ(subjects(hits), (std::vector<std::string>{"Möte i morgon", "Faktura maj", "Faktura april"}));
  EXPECT_EQ(count("transient=1"), 3);
  // This hit already has a transient row from the first search. The query is compared with the
  // decoded subject, not with the encoded word that was sent.
  EXPECT_EQ(subjects(send("search_server", {{"account", user}, {"folder", "inbox"}, {"q", "Möte"}})),
            std::vector<std::string>{"Möte i morgon"});
  EXPECT_TRUE(f->shell->events_named("mail-changed").empty());

  EXPECT_EQ(send("list_messages", {{"account", user}, {"folder", "inbox"}}).size(), 200u);
  EXPECT_EQ(send("unread_counts", nlohmann::json::object())[user], 200);
  // The local search finds nothing because the only rows that match are transient.
  EXPECT_EQ(send("search_local", {{"account", user}, {"folder", "inbox"}, {"q", "faktura"}}).size(), 0u);

  // Older mail continues below the oldest ordinary row and turns the hits into ordinary rows.
  EXPECT_EQ(send("load_more", {{"account", user}, {"folder", "inbox"}}), 3);
  EXPECT_EQ(count("transient=1"), 0);
  EXPECT_EQ(send("list_messages", {{"account", user}, {"folder", "inbox"}}).size(), 203u);
  EXPECT_EQ(send("load_more", {{"account", user}, {"folder", "inbox"}}), 0);
}

TEST_F(Search, TheAnswerTextIsTheOneTheListWouldMake) {
  // Quotes, a backslash, a tab and text outside ASCII in the fields of the answer; one match is
  // stored before the search, the other only found on the server.
  ASSERT_TRUE(test::mailserver_seed(user, "INBOX",
                                    {{message("q1", "\"Bo \\\"B\\\" Ek\" <bo@example.test>", "Faktura\tapril"), 0, ""}}));
  // Syncing between the two seeds is what makes q1 a stored row and leaves q2 known to the server
  // only.
  ASSERT_TRUE(sync_folder(*f->state, user, "inbox").ok());
  ASSERT_TRUE(test::mailserver_seed(
      user, "INBOX",
      {{message("q2", "=?utf-8?q?=C3=85sa_=5C_Ek?= <asa@example.test>", "=?utf-8?q?Faktura_=22maj=22_=5C_=E2=9C=89?="), 0, ""}}));
  // Dispatched by hand because send() returns parsed JSON, and this test needs the exact text.
  auto r = std::make_shared<test::RecordingResponder>();
  ASSERT_TRUE(dispatch_command(managed, Request{"search_server", {{"account", user}, {"folder", "inbox"}, {"q", "faktura"}},
                                                false, r}));
  ASSERT_TRUE(r->wait(60'000));
  ASSERT_TRUE(r->ok()) << r->text();

  auto hits = search_server_hits(*f->state, user, "inbox", "faktura");
  ASSERT_TRUE(hits.ok()) << hits.error().message;
  std::string expected;
  {
    std::lock_guard lock(f->state->db_mu);
    auto rows = store::message_query(f->state->db, user, "inbox", "faktura", *hits);
    ASSERT_TRUE(rows.ok());
    // Compact output with UTF-8 left unescaped; bytes that are not valid UTF-8 are replaced
    // instead of making dump throw.
    expected = store::summaries_json(*rows).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  // Comparing text also catches differences in key order and escaping, which a comparison of
  // parsed values would miss.
  EXPECT_EQ(r->text(), expected);
  EXPECT_EQ(subjects(nlohmann::json::parse(r->text())),
            (std::vector<std::string>{"Faktura \"maj\" \\ \u2709", "Faktura\tapril"}));
}

TEST_F(Search, LoadMoreBringsOlderMailInBatchesOfAHundred) {
  ASSERT_TRUE(test::mailserver_seed_generated(user, "INBOX", 450));
  ASSERT_TRUE(sync_folder(*f->state, user, "inbox").ok());
  ASSERT_EQ(count("folder='inbox'"), 200);
  f->shell->clear_events();

  std::vector<int> answers;
  for (int i = 0; i < 4; ++i) answers.push_back(send("load_more", {{"account", user}, {"folder", "inbox"}}));
  // The sync took 200 of 450 and left 250, which come as 100, 100 and 50. The fourth call finds
  // nothing.
  EXPECT_EQ(answers, (std::vector<int>{100, 100, 50, 0}));
  EXPECT_EQ(count("folder='inbox' AND transient=0"), 450);
  // Four calls but three events: the one that brought no mail must stay silent.
  EXPECT_EQ(test::loop_count_events(*f->shell, "mail-changed", R"({"account":")" + user + R"(","folder":"inbox"})"), 3);

  // Refresh of an unchanged folder answers null without an event.
  EXPECT_TRUE(send("refresh", {{"account", user}, {"folder", "inbox"}}).is_null());
  EXPECT_EQ(f->shell->events_named("mail-changed").size(), 3u);
}

TEST_F(Search, OpeningAMessageSetsSeenOnTheServer) {
  ASSERT_TRUE(test::mailserver_seed_generated(user, "INBOX", 2));
  ASSERT_TRUE(test::mailserver_create_folder(user, "Kvitton"));
  ASSERT_TRUE(test::mailserver_seed_generated(user, "Kvitton", 1));
  // Reads the flags from the server itself, one value per message, so a change made only in the
  // local database would not pass.
  auto seen = [&](const std::string& folder) {
    std::vector<bool> out;
    for (const auto& m : test::mailserver_messages(user, folder))
      out.push_back(std::find(m.flags.begin(), m.flags.end(), "\\Seen") != m.flags.end());
    return out;
  };
  const uint32_t first = test::mailserver_messages(user, "INBOX")[0].uid;
  const uint32_t kvitto = test::mailserver_messages(user, "Kvitton")[0].uid;

  // Before the folders are known a role folder cannot be resolved: nothing is sent. A user
  // folder names its mailbox itself.
  mark_read_on_server(f->state, user, "inbox", first);
  EXPECT_EQ(seen("INBOX"), (std::vector<bool>{false, false}));
  mark_read_on_server(f->state, user, "u:Kvitton", kvitto);
  EXPECT_EQ(seen("Kvitton"), std::vector<bool>{true});

  ASSERT_TRUE(sync_folder(*f->state, user, "inbox").ok());
  mark_read_on_server(f->state, user, "inbox", first);
  // Only the message with the given UID is flagged; its neighbour stays unread.
  EXPECT_EQ(seen("INBOX"), (std::vector<bool>{true, false}));
  EXPECT_TRUE(f->shell->events_named("op-failed").empty());
}

TEST_F(Search, WordsWithLettersOutsideAsciiGoAsLiterals) {
  ASSERT_TRUE(test::mailserver_seed(user, "INBOX",
                                    {{message("s1", "Bo <bo@example.test>", "=?utf-8?q?=C3=85ngb=C3=A5t_till_Visby?="), 0, ""},
                                     {message("s2", "Eva <eva@example.test>", "Buss till Visby"), 0, ""}}));
  // No sync has run, so the hit can only come from the server. The lower-case query must match the
  // capital Å, and the second message shares the words after it to show that they are not what
  // matched.
  auto list = send("search_server", {{"account", user}, {"folder", "inbox"}, {"q", "ångbåt"}});
  EXPECT_EQ(subjects(list), std::vector<std::string>{"Ångbåt till Visby"});
}
