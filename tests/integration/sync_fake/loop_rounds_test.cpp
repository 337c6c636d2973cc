// The loop's order and its first passes against a scripted server: the active account first,
// a first pass repeated from the inbox after a lost connection, and the contacts of sent mail.
#include <gtest/gtest.h>

#include "fake_account.h"
#include "state/passwords.h"
#include "sync/headers.h"
#include "sync/loop.h"

using namespace vrel;
using namespace vrel::test;

namespace {

std::string tag_of(const std::string& line) { return line.substr(0, line.find(' ')); }

FakeScript::Responder ok(std::string untagged = "") {
  return [untagged](const std::string& line) { return untagged + tag_of(line) + " OK klart\r\n"; };
}

// A whole first pass of an account on one connection: login, discovery, four empty folders.
FakeScript& first_pass(FakeScript& s) {
  s.send_line("* OK ready").respond(ok()).respond(ok("* CAPABILITY IMAP4rev1 MOVE UIDPLUS\r\n"));
  s.respond(ok("* LIST () \"/\" INBOX\r\n* LIST (\\Sent) \"/\" Sent\r\n* LIST (\\Drafts) \"/\" Drafts\r\n"
               "* LIST (\\Trash) \"/\" Trash\r\n"));
  for (int i = 0; i < 4; ++i) s.respond(ok("* 0 EXISTS\r\n* OK [UIDVALIDITY 3] ok\r\n"));
  return s;
}

Account account_named(const std::string& email, uint16_t port) {
  Account a = fake_account(port);
  a.id = a.email = email;
  return a;
}

}  // namespace

TEST(LoopRounds, TheActiveAccountComesFirst) {
  FakeServer server(FakeServer::Tls);
  first_pass(server.on_connection()).read_until_close();
  first_pass(server.on_connection()).read_until_close();
  server.start();
  imap_settings().tls.extra_root_file = FakeServer::ca_file();
  {
    StateFixture f({account_named("forsta@exempel.test", server.port()), account_named("andra@exempel.test", server.port())});
    for (const char* id : {"forsta@exempel.test", "andra@exempel.test"}) remember_password(*f.state, id, "hemligt");
    f.state->active = {"andra@exempel.test", "inbox"};
    SyncLoop loop(f.state);
    loop.cycle();
    EXPECT_TRUE(loop.fully_synced("forsta@exempel.test"));
    EXPECT_TRUE(loop.fully_synced("andra@exempel.test"));
  }
  ASSERT_TRUE(server.wait_done());
  EXPECT_EQ(server.lines(0).at(0), "a1 LOGIN \"andra@exempel.test\" \"hemligt\"");
  EXPECT_EQ(server.lines(1).at(0), "a1 LOGIN \"forsta@exempel.test\" \"hemligt\"");
  imap_settings() = ImapSettings{};
}

TEST(LoopRounds, AFirstPassCutShortStartsAgainFromTheInbox) {
  FakeAccount a;
  // Round 1: INBOX, then the connection is lost at Sent, twice (the retry).
  login(a.server.on_connection())
      .expect_line("a4 SELECT \"INBOX\"")
      .send(select_reply("a4", 0))
      .expect_line("a5 SELECT \"Sent\"")
      .reset();
  login(a.server.on_connection(), false).expect_line("a3 SELECT \"Sent\"").close();
  // Round 2: the whole first pass again, from the inbox.
  auto& again = login(a.server.on_connection(), false);
  for (const char* box : {"INBOX", "Sent", "Drafts", "Trash"}) {
    again.respond([box](const std::string& line) {
      EXPECT_NE(line.find(std::string("SELECT \"") + box + "\""), std::string::npos) << line;
      return "* 0 EXISTS\r\n* OK [UIDVALIDITY 3] ok\r\n" + tag_of(line) + " OK klart\r\n";
    });
  }
  again.read_until_close();
  a.start();
  {
    SyncLoop loop(a.f->state);
    loop.cycle();
    EXPECT_FALSE(loop.fully_synced(kUser));
    EXPECT_FALSE(a.f->state->online.load());
    loop.cycle();
    EXPECT_TRUE(loop.fully_synced(kUser));
  }
  a.finish();
}

TEST(LoopRounds, SentMailRecordsItsRecipientsAsContacts) {
  FakeAccount a;
  const std::string header =
      "From: Anna <anna@exempel.test>\r\nTo: Bo <bo@exempel.test>, <cia@exempel.test>\r\n"
      "Cc: Bo <BO@exempel.test>\r\nSubject: Hej\r\n\r\n";
  const std::string answer = "* 1 FETCH (UID 5 FLAGS (\\Seen) BODY[HEADER] {" + std::to_string(header.size()) + "}\r\n" +
                             header + ")\r\n";
  login(a.server.on_connection())
      .respond([&](const std::string& line) { return answer + tag_of(line) + " OK klart\r\n"; })
      .respond([&](const std::string& line) { return answer + tag_of(line) + " OK klart\r\n"; })
      .read_until_close();
  a.start();
  auto& f = *a.f;
  for (bool transient : {true, false}) {
    auto n = with_connection_result<int64_t>(*f.state, kUser, ConnectionKind::Sync, [&](ImapConnection& c) {
      return fetch_headers(*f.state, c, kUser, "sent", {5}, transient);
    });
    ASSERT_TRUE(n.ok()) << n.error().message;
    // A search hit in Sent records nobody; a stored sent message records each To and Cc entry.
    EXPECT_EQ(f.scalar("SELECT count(*) FROM contacts"), transient ? 0 : 2) << transient;
  }
  EXPECT_EQ(f.scalar("SELECT uses FROM contacts WHERE addr='bo@exempel.test'"), 2);
  a.finish();
}
