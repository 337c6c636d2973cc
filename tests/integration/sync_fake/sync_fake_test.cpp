// The exact commands of synchronisation and the connection rules, against a scripted server:
// window sequence sets, UID chunks, quoting, refused names, dropped connections, refused logins,
// and answers the server sends for messages nobody asked about.
#include <gtest/gtest.h>

#include "fake_account.h"
#include "fake_server_tcp.h"
#include "state/passwords.h"
#include "state_fixture.h"
#include "sync/folder_sync.h"
#include "sync/search.h"

using namespace vrel;
using namespace vrel::test;

// The window is the newest 200 messages by sequence number: it starts at EXISTS - 199, but not
// below 1. So 201 messages give 2:201 and 150 give 1:150. The reply holds no FETCH lines, so no
// new UID turns up and the script ends without a header fetch.
TEST(SyncFake, WindowSequenceSets) {
  struct Case {
    uint32_t exists;
    std::string fetch;
  } cases[] = {{150, "a5 FETCH 1:150 (UID FLAGS)"}, {200, "a5 FETCH 1:200 (UID FLAGS)"}, {201, "a5 FETCH 2:201 (UID FLAGS)"}};
  for (const auto& c : cases) {
    FakeAccount a;
    login(a.server.on_connection())
        .expect_line("a4 SELECT \"INBOX\"")
        .send(select_reply("a4", c.exists))
        .expect_line(c.fetch)
        .send_line("a5 OK klart")
        .read_until_close();
    a.start();
    auto r = sync_folder(*a.f->state, kUser, "inbox");
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_TRUE(*r);  // the first synchronisation of a folder always counts as a change
    a.finish();
  }
}

// All 120 messages are new to the store, so their headers are asked for in groups of 50 UIDs from
// the top: 120 to 71, 70 to 21, then the remaining 20 to 1. The chunk replies hold no message
// data, and the round still has to succeed.
TEST(SyncFake, NewHeadersInChunksOfFiftyNewestFirst) {
  FakeAccount a;
  std::string window;
  for (uint32_t i = 1; i <= 120; ++i) window += "* " + std::to_string(i) + " FETCH (UID " + std::to_string(i) + " FLAGS ())\r\n";
  // Comma list from hi down to lo: chunk(3, 1) gives 3,2,1. lo must be at least 1, because u is
  // unsigned and u >= 0 would hold for ever.
  auto chunk = [](uint32_t hi, uint32_t lo) {
    std::string s;
    for (uint32_t u = hi; u >= lo; --u) s += (s.empty() ? "" : ",") + std::to_string(u);
    return s;
  };
  login(a.server.on_connection())
      .expect_line("a4 SELECT \"INBOX\"")
      .send(select_reply("a4", 120))
      .expect_line("a5 FETCH 1:120 (UID FLAGS)")
      .send(window + "a5 OK klart\r\n")
      .expect_line("a6 UID FETCH " + chunk(120, 71) + " (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])")
      .send_line("a6 OK klart")
      .expect_line("a7 UID FETCH " + chunk(70, 21) + " (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])")
      .send_line("a7 OK klart")
      .expect_line("a8 UID FETCH " + chunk(20, 1) + " (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])")
      .send_line("a8 OK klart")
      .read_until_close();
  a.start();
  ASSERT_TRUE(sync_folder(*a.f->state, kUser, "inbox").ok());
  a.finish();
}

// Both replies carry a FETCH line for a message outside the request: UID 3 in the window reply,
// UID 450 in the header reply. The first must not create a row and the second must not overwrite
// one.
TEST(SyncFake, AnswersForMessagesNobodyAskedAboutChangeNothing) {
  FakeAccount a;
  // The blank line at the end is part of the header block, and header.size() in the literal below
  // counts it.
  const std::string header =
      "From: Bo <bo@exempel.test>\r\nSubject: Hej\r\nMessage-ID: <m1@exempel.test>\r\n\r\n";
  login(a.server.on_connection())
      .expect_line("a4 SELECT \"INBOX\"")
      .send(select_reply("a4", 201))
      .expect_line("a5 FETCH 2:201 (UID FLAGS)")
      // Sequence number 1 lies below the window: a flag change reported unasked.
      .send("* 1 FETCH (UID 3 FLAGS (\\Seen))\r\n* 201 FETCH (UID 500 FLAGS ())\r\na5 OK klart\r\n")
      .expect_line("a6 UID FETCH 500 (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])")
      .send("* 77 FETCH (UID 450 FLAGS (\\Seen))\r\n"
            "* 201 FETCH (UID 500 FLAGS () INTERNALDATE \"01-Jan-2024 10:00:00 +0100\" RFC822.SIZE 10 "
            "BODY[HEADER] {" + std::to_string(header.size()) + "}\r\n" + header + ")\r\na6 OK klart\r\n")
      .read_until_close();
  a.start();
  auto& f = *a.f;
  // Row 450 lies below the window, whose reported UID is 500. The mailbox has 201 messages, one
  // more than the window covers, so a stored row under it does not count as deleted.
  f.exec("INSERT INTO messages(account, folder, uid, subject, in_reply_to) VALUES('" + kUser +
         "','inbox',450,'kvar','<x@y>')");
  f.exec("INSERT INTO folder_state VALUES('" + kUser + "','inbox',7)");
  auto r = sync_folder(*f.state, kUser, "inbox");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(f.scalar("SELECT count(*) FROM messages WHERE uid=3"), 0);
  // 10:00 at +0100 is 09:00 UTC on 1 January 2024, so the zone in INTERNALDATE has to be applied.
  EXPECT_EQ(f.scalar("SELECT date FROM messages WHERE uid=500"), 1704099600);
  // The row the server mentioned unasked is left exactly as it was.
  EXPECT_EQ(f.scalar("SELECT count(*) FROM messages WHERE uid=450 AND seen=0 AND in_reply_to='<x@y>'"), 1);
  a.finish();
}

// The mailbox name follows the u: prefix and goes out as a quoted string, with a backslash before
// its quote and before its own backslash. A NO to SELECT surfaces as an Other error with the
// server's text, and the program stays online.
TEST(SyncFake, MailboxNamesAreQuotedAndLineBreaksNeverSent) {
  FakeAccount a;
  login(a.server.on_connection(), true, "* LIST () \"/\" \"Kv\\\"it\\\\ton\"\r\n")
      .expect_line("a4 SELECT \"Kv\\\"it\\\\ton\"")
      .send_line("a4 NO [NONEXISTENT] finns inte")
      .read_until_close();
  a.start();
  auto& st = *a.f->state;
  auto quoted = sync_folder(st, kUser, "u:Kv\"it\\ton");
  ASSERT_FALSE(quoted.ok());
  EXPECT_EQ(quoted.error().kind, ErrorKind::Other);
  EXPECT_EQ(quoted.error().message, "E-postservern svarade med ett fel (No Response: finns inte).");
  // CR LF inside a quoted string would end the command and start another on the same connection.
  // The name is refused before anything is written, so the script has no line for it.
  auto refused = sync_folder(st, kUser, "u:a\r\nb");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::Other);
  EXPECT_NE(refused.error().message.find("Invalid character in input"), std::string::npos);
  EXPECT_TRUE(st.online.load());
  a.finish();
  EXPECT_EQ(a.server.accepted(), 1u);
}

// Tags start over on a new connection, and the second login is scripted one command shorter, hence
// a3 after a4. In the first block the repeated SELECT succeeds, so the caller sees neither an
// error nor a net event. In the second the repeat is cut off as well, which gives Offline and a
// single net event.
TEST(SyncFake, ADroppedConnectionIsRetriedOnceThenTheProgramGoesOffline) {
  {
    FakeAccount a;
    login(a.server.on_connection()).expect_line("a4 SELECT \"INBOX\"").close();
    login(a.server.on_connection(), false)
        .expect_line("a3 SELECT \"INBOX\"")
        .send("* 0 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\na3 OK klart\r\n")
        .read_until_close();
    a.start();
    auto r = sync_folder(*a.f->state, kUser, "inbox");
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_TRUE(a.f->state->online.load());
    EXPECT_TRUE(a.f->shell->events_named("net").empty());
    a.finish();
    EXPECT_EQ(a.server.accepted(), 2u);
  }
  FakeAccount a;
  login(a.server.on_connection()).expect_line("a4 SELECT \"INBOX\"").reset();
  login(a.server.on_connection(), false).expect_line("a3 SELECT \"INBOX\"").close();
  a.start();
  auto r = sync_folder(*a.f->state, kUser, "inbox");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Offline);
  EXPECT_EQ(r.error().message, OFFLINE_MESSAGE);
  EXPECT_FALSE(a.f->state->online.load());
  auto net = a.f->shell->events_named("net");
  ASSERT_EQ(net.size(), 1u);
  EXPECT_EQ(net[0].payload, "false");
  a.finish();
}

// NO and BAD to LOGIN both count as refused credentials. The second call comes at once and is
// answered from the recorded refusal, with another message and no new connection, so accepted()
// stays at 1. A refused login is no network failure, so online stays true.
TEST(SyncFake, RefusedLoginIsRecordedAndNotRetriedForHalfAnHour) {
  for (const char* answer : {"a1 NO [AUTHENTICATIONFAILED] fel", "a1 BAD nej"}) {
    FakeAccount a;
    a.server.on_connection()
        .send_line("* OK ready")
        .expect_line("a1 LOGIN \"" + kUser + "\" \"hemligt\"")
        .send_line(answer)
        .read_until_close();
    a.start();
    auto& st = *a.f->state;
    auto r = sync_folder(st, kUser, "inbox");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Auth);
    EXPECT_EQ(r.error().message, "Inloggningen misslyckades. E-postadressen eller lösenordet stämmer inte.");
    EXPECT_EQ(a.f->shell->events_named("auth-changed").size(), 1u);
    auto again = sync_folder(st, kUser, "inbox");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message, "Vrel kan inte logga in på kontot. Lösenordet har troligen ändrats.");
    EXPECT_TRUE(st.online.load());
    a.finish();
    EXPECT_EQ(a.server.accepted(), 1u) << answer;
  }
}

// Sixty new messages make two chunks, 60 to 11 and 10 to 1. The server refuses the second, so the
// call fails, yet the 50 rows of the first must already be stored.
TEST(SyncFake, AFailedChunkKeepsTheRowsOfEarlierChunks) {
  FakeAccount a;
  std::string window, first_chunk, uids;
  for (uint32_t i = 1; i <= 60; ++i) window += "* " + std::to_string(i) + " FETCH (UID " + std::to_string(i) + " FLAGS ())\r\n";
  for (uint32_t u = 60; u >= 11; --u) {
    uids += (uids.empty() ? "" : ",") + std::to_string(u);
    // The literal length 14 is "Subject: x" (10 bytes) plus two CR LF pairs; if the subject
    // changes, the number must follow.
    first_chunk += "* " + std::to_string(u) + " FETCH (UID " + std::to_string(u) + " FLAGS () BODY[HEADER] {14}\r\nSubject: x\r\n\r\n)\r\n";
  }
  login(a.server.on_connection())
      .expect_line("a4 SELECT \"INBOX\"")
      .send(select_reply("a4", 60))
      .expect_line("a5 FETCH 1:60 (UID FLAGS)")
      .send(window + "a5 OK klart\r\n")
      .expect_line("a6 UID FETCH " + uids + " (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])")
      .send(first_chunk + "a6 OK klart\r\n")
      .expect_prefix("a7 UID FETCH 10,9,8,7,6,5,4,3,2,1 ")
      .send_line("a7 NO [UNAVAILABLE] upptagen")
      .read_until_close();
  a.start();
  auto r = sync_folder(*a.f->state, kUser, "inbox");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Other);
  EXPECT_EQ(a.f->scalar("SELECT count(*) FROM messages WHERE subject='x'"), 50);
  a.finish();
}

TEST(SyncFake, ServerSearchNamesTheCharsetForEveryQuery) {
  // Some servers compare a search text with the decoded words of encoded headers only when the
  // search names a charset, so a plain ASCII word goes with CHARSET UTF-8 too.
  FakeAccount a;
  login(a.server.on_connection(), false)
      .expect_line("a3 SELECT \"INBOX\"")
      .send(select_reply("a3", 1))
      .expect_line("a4 UID SEARCH CHARSET UTF-8 OR FROM \"kaffe\" SUBJECT \"kaffe\"")
      .send("* SEARCH\r\na4 OK klart\r\n")
      .expect_line("a5 SELECT \"Sent\"")
      .send(select_reply("a5", 1))
      .expect_line("a6 UID SEARCH CHARSET UTF-8 OR TO \"kaffe\" SUBJECT \"kaffe\"")
      .send("* SEARCH\r\na6 OK klart\r\n")
      .read_until_close();
  a.start();
  auto& st = *a.f->state;
  st.folder_roles[kUser] = {{"inbox", "INBOX"}, {"sent", "Sent"}};
  // The padded text must reach the server without its spaces. The role picks the address field:
  // FROM for the inbox, TO for sent mail.
  for (const char* folder : {"inbox", "sent"}) {
    auto hits = search_server_hits(st, kUser, folder, " kaffe ");
    ASSERT_TRUE(hits.ok()) << hits.error().message;
    EXPECT_TRUE(hits->empty());
  }
  a.finish();
}
