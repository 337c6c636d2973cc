// Legal servers that behave unlike Dovecot, and hostile ones, against the synchronisation:
// split FETCH answers, folders that cannot be selected, namespaces, a connection lost during
// discovery, oversized messages and broken sessions.
#include <gtest/gtest.h>

#include "fake_account.h"
#include "sync/bodies.h"
#include "sync/folder_sync.h"
#include "sync/folders.h"
#include "sync/headers.h"
#include "sync/loop.h"
#include "sync/mark_read.h"
#include "sync/seen_marks.h"

using namespace vrel;
using namespace vrel::test;

namespace {

std::string literal(const std::string& s) { return "{" + std::to_string(s.size()) + "}\r\n" + s; }

// Answers any SELECT: NO for the names in `refused`, else an empty mailbox.
FakeScript::Responder select_answer(std::set<std::string> refused = {}) {
  return [refused](const std::string& line) {
    const std::string tag = line.substr(0, line.find(' '));
    for (const auto& r : refused)
      if (line.find("\"" + r + "\"") != std::string::npos) return tag + " NO [NOPERM] Permission denied\r\n";
    return "* 0 EXISTS\r\n* OK [UIDVALIDITY 3] ok\r\n" + tag + " OK klart\r\n";
  };
}

}  // namespace

TEST(OddServers, ResponsesOfOneMessageMakeOneCompleteRow) {
  FakeAccount a;
  const std::string header =
      "From: Bo <bo@exempel.test>\r\nSubject: Hej\r\nIn-Reply-To: <forra@exempel.test>\r\n\r\n";
  login(a.server.on_connection())
      .expect_line("a4 SELECT \"INBOX\"")
      .send(select_reply("a4", 2))
      .expect_line("a5 FETCH 1:2 (UID FLAGS)")
      .send("* 1 FETCH (UID 450 FLAGS ())\r\n* 2 FETCH (UID 500 FLAGS ())\r\na5 OK klart\r\n")
      .expect_line("a6 UID FETCH 500 (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])")
      // A flag update before the data and another, without the UID, after it.
      .send("* 2 FETCH (UID 500 FLAGS (\\Seen))\r\n"
            "* 2 FETCH (UID 500 FLAGS (\\Seen) INTERNALDATE \"01-Jan-2024 10:00:00 +0100\" RFC822.SIZE 5000000000 "
            "BODY[HEADER] " + literal(header) + ")\r\n"
            "* 2 FETCH (FLAGS (\\Seen \\Answered))\r\na6 OK klart\r\n")
      .read_until_close();
  a.start();
  auto& f = *a.f;
  f.exec("INSERT INTO folder_state VALUES('" + kUser + "','inbox',7)");
  f.exec("INSERT INTO messages(account, folder, uid, subject, in_reply_to) VALUES('" + kUser +
         "','inbox',450,'kvar','x@y')");
  ASSERT_TRUE(sync_folder(*f.state, kUser, "inbox").ok());
  EXPECT_EQ(f.scalar("SELECT count(*) FROM messages WHERE uid=500"), 1);
  EXPECT_EQ(f.scalar("SELECT count(*) FROM messages WHERE uid=500 AND subject='Hej' AND from_addr='bo@exempel.test' "
                     "AND in_reply_to='forra@exempel.test' AND seen=1 AND answered=1 AND date=1704099600"),
            1);
  // Past 32 bits the size saturates instead of wrapping to a small number.
  EXPECT_EQ(f.scalar("SELECT size FROM messages WHERE uid=500"), 4294967295);
  a.finish();
}

TEST(OddServers, AnAnswerWithoutHeaderNeverBlanksAStoredRow) {
  FakeAccount a;
  login(a.server.on_connection())
      .expect_line("a4 UID FETCH 450 (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])")
      .send("* 1 FETCH (UID 450 FLAGS (\\Seen))\r\na4 OK klart\r\n")
      .read_until_close();
  a.start();
  auto& f = *a.f;
  f.exec("INSERT INTO messages(account, folder, uid, subject, from_addr, in_reply_to) VALUES('" + kUser +
         "','inbox',450,'kvar','bo@exempel.test','x@y')");
  auto n = with_connection_result<int64_t>(*f.state, kUser, ConnectionKind::Sync, [&](ImapConnection& c) {
    return fetch_headers(*f.state, c, kUser, "inbox", {450}, false);
  });
  ASSERT_TRUE(n.ok()) << n.error().message;
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(f.scalar("SELECT count(*) FROM messages WHERE uid=450 AND subject='kvar' AND from_addr='bo@exempel.test' "
                     "AND in_reply_to='x@y' AND seen=1"),
            1);
  a.finish();
}

TEST(OddServers, FoldersThatCannotBeSelectedHoldNothingUp) {
  FakeAccount a;
  // \NoSelect in another letter case, \NonExistent, a name with a line break, and a shared
  // folder the server lists but refuses to open.
  auto& script = login(a.server.on_connection(), true,
                       "* LIST (\\noselect) \"/\" Delat\r\n* LIST (\\NonExistent) \"/\" Borta\r\n"
                       "* LIST () \"/\" " + literal("Rad\r\nbrytning") + "\r\n"
                       "* LIST () \"/\" Delat/Andras\r\n* LIST () \"/\" Kvitton\r\n");
  // The first pass: INBOX, Sent, Drafts, Trash, then the two user folders.
  for (int i = 0; i < 6; ++i) script.respond(select_answer({"Delat/Andras"}));
  script.read_until_close();
  a.start();
  auto& f = *a.f;
  {
    SyncLoop loop(f.state);
    loop.cycle();
    EXPECT_TRUE(loop.fully_synced(kUser));
  }
  EXPECT_EQ(f.scalar("SELECT count(*) FROM user_folders"), 2);
  EXPECT_EQ(f.scalar("SELECT count(*) FROM user_folders WHERE key IN ('u:Delat/Andras','u:Kvitton')"), 2);
  EXPECT_EQ(f.scalar("SELECT count(*) FROM folder_state WHERE folder='u:Kvitton'"), 1);
  a.finish();
}

TEST(OddServers, NamespacePrefixAndADiscoveryCutShort) {
  FakeAccount a;
  // Only INBOX, personal folders under "INBOX." (NAMESPACE): the missing ones are made there.
  auto& first = a.server.on_connection();
  first.send_line("* OK ready")
      .expect_line("a1 LOGIN \"" + kUser + "\" \"hemligt\"")
      .send_line("a1 OK inloggad")
      .expect_line("a2 CAPABILITY")
      .send("* CAPABILITY IMAP4rev1 NAMESPACE\r\na2 OK klart\r\n")
      .expect_line("a3 LIST \"\" *")
      .send("* LIST (\\HasNoChildren) \".\" INBOX\r\na3 OK klart\r\n")
      .expect_line("a4 NAMESPACE")
      .send("* NAMESPACE ((\"INBOX.\" \".\")) NIL ((\"#public.\" \".\"))\r\na4 OK klart\r\n")
      .expect_line("a5 CREATE \"INBOX.Sent\"")
      .send_line("a5 OK skapad")
      .expect_line("a6 SUBSCRIBE \"INBOX.Sent\"")
      .send_line("a6 OK")
      .expect_line("a7 CREATE \"INBOX.Drafts\"")
      // The connection breaks before the server answers: no role map may come of it.
      .reset();
  a.server.on_connection()
      .send_line("* OK ready")
      .expect_line("a1 LOGIN \"" + kUser + "\" \"hemligt\"")
      .send_line("a1 OK inloggad")
      .expect_line("a2 CAPABILITY")
      .send("* CAPABILITY IMAP4rev1 NAMESPACE\r\na2 OK klart\r\n")
      .expect_line("a3 LIST \"\" *")
      .send("* LIST () \".\" INBOX\r\n* LIST () \".\" INBOX.Sent\r\na3 OK klart\r\n")
      .expect_line("a4 NAMESPACE")
      .send("* NAMESPACE ((\"INBOX.\" \".\")) NIL NIL\r\na4 OK klart\r\n")
      .expect_line("a5 CREATE \"INBOX.Drafts\"")
      .send_line("a5 OK skapad")
      .expect_line("a6 SUBSCRIBE \"INBOX.Drafts\"")
      .send_line("a6 OK")
      .expect_line("a7 CREATE \"INBOX.Trash\"")
      .send_line("a7 OK skapad")
      .expect_line("a8 SUBSCRIBE \"INBOX.Trash\"")
      .send_line("a8 OK")
      .read_until_close();
  a.start();
  auto& st = *a.f->state;
  auto broken = with_connection(st, kUser, ConnectionKind::Sync, [](ImapConnection&) -> Status { return {}; });
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind, ErrorKind::Offline);
  EXPECT_EQ(st.folder_roles.count(kUser), 0u);

  ASSERT_TRUE(with_connection(st, kUser, ConnectionKind::Sync, [](ImapConnection&) -> Status { return {}; }).ok());
  EXPECT_EQ(st.folder_roles.at(kUser), (RoleMap{{"inbox", "INBOX"}, {"sent", "INBOX.Sent"},
                                                {"drafts", "INBOX.Drafts"}, {"trash", "INBOX.Trash"}}));
  a.finish();
}

TEST(OddServers, BodiesOverTheCapAndFoldersWithoutMailbox) {
  FakeAccount a;
  // The body is announced past the cap and never comes: the program does not wait for it.
  login(a.server.on_connection())
      .expect_line("a4 SELECT \"INBOX\"")
      .send(select_reply("a4", 2))
      .expect_line("a5 UID FETCH 7 (UID BODY.PEEK[])")
      .send("* 1 FETCH (UID 7 BODY[] {2000}\r\n")
      .read_until_close();
  login(a.server.on_connection(), false)
      .expect_line("a3 SELECT \"INBOX\"")
      .send(select_reply("a3", 2))
      .expect_line("a4 UID FETCH 8 (UID BODY.PEEK[])")
      .send("* 2 FETCH (UID 8 BODY[] " + literal("Subject: liten\r\n\r\nhej\r\n") + ")\r\na4 OK klart\r\n")
      .read_until_close();
  a.start();
  imap_settings().session.limits.max_literal = 1000;
  auto& st = *a.f->state;
  auto too_big = fetch_body(st, kUser, "inbox", 7);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().kind, ErrorKind::Other);
  EXPECT_EQ(too_big.error().message, MESSAGE_TOO_BIG_MESSAGE);
  EXPECT_TRUE(st.online.load());  // the server is fine: only this answer was refused
  // The connection was dropped at the announcement: the next message comes over a new one.
  auto small = fetch_body(st, kUser, "inbox", 8);
  ASSERT_TRUE(small.ok()) << small.error().message;
  EXPECT_NE(small->find("hej"), std::string::npos);

  // A folder without a server mailbox is not the server's doing: the online flag stays.
  st.online = false;
  auto none = fetch_body(st, kUser, "spam", 9);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, NO_FOLDER_MESSAGE);
  EXPECT_FALSE(st.online.load());
  a.finish();
  EXPECT_EQ(a.server.accepted(), 2u);
}

TEST(OddServers, AHostileLiteralInTheSynchronisationIsTheOfflineError) {
  FakeAccount a;
  // Both attempts of the connection pattern meet a terabyte announced in an answer.
  for (bool first : {true, false}) {
    const std::string select_tag = first ? "a4" : "a3";
    login(a.server.on_connection(), first)
        .expect_line(select_tag + " SELECT \"INBOX\"")
        .send(select_reply(select_tag, 1))
        .read_line()
        .send("* 1 FETCH (UID 5 FLAGS () X-HOSTILE {999999999999}\r\n")
        .read_until_close();
  }
  a.start();
  auto& st = *a.f->state;
  auto synced = sync_folder(st, kUser, "inbox");
  ASSERT_FALSE(synced.ok());
  EXPECT_EQ(synced.error().kind, ErrorKind::Offline);
  EXPECT_EQ(synced.error().message, offline_error().message);
  EXPECT_FALSE(st.online.load());
  EXPECT_FALSE(connection_slot(st, kUser, ConnectionKind::Sync)->connection.has_value());
  a.finish();
  EXPECT_EQ(a.server.accepted(), 2u);
}

TEST(OddServers, ASessionBrokenByGarbageLeavesItsSlotAtOnce) {
  FakeAccount a;
  login(a.server.on_connection()).expect_line("a4 SELECT \"INBOX\"").send("* 1 FETCH (UID x)\r\n").read_until_close();
  login(a.server.on_connection(), false)
      .expect_line("a3 SELECT \"INBOX\"")
      .send("* 0 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\na3 OK klart\r\n")
      .read_until_close();
  a.start();
  auto& st = *a.f->state;
  auto garbage = sync_folder(st, kUser, "inbox");
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().kind, ErrorKind::Other);
  EXPECT_FALSE(connection_slot(st, kUser, ConnectionKind::Sync)->connection.has_value());
  ASSERT_TRUE(sync_folder(st, kUser, "inbox").ok());
  a.finish();
  EXPECT_EQ(a.server.accepted(), 2u);
}

TEST(OddServers, AMessageReadHereStaysReadUntilTheServerShowsItsFlag) {
  FakeAccount a;
  // Sync connection: a server that shows the flag to another connection only after it selects
  // the folder again, and a later change back to unread made elsewhere.
  auto& sync = login(a.server.on_connection(), false);
  for (int tag = 3; tag <= 5; tag += 2) {
    sync.expect_line("a" + std::to_string(tag) + " SELECT \"INBOX\"")
        .send(select_reply("a" + std::to_string(tag), 1))
        .expect_line("a" + std::to_string(tag + 1) + " FETCH 1:1 (UID FLAGS)")
        .send("* 1 FETCH (UID 5 FLAGS ())\r\na" + std::to_string(tag + 1) + " OK klart\r\n");
  }
  // After the STORE the folder is opened anew: EXAMINE, since this server has no UNSELECT.
  sync.expect_line("a7 EXAMINE \"INBOX\"")
      .send(select_reply("a7", 1))
      .expect_line("a8 SELECT \"INBOX\"")
      .send(select_reply("a8", 1))
      .expect_line("a9 FETCH 1:1 (UID FLAGS)")
      .send("* 1 FETCH (UID 5 FLAGS ())\r\na9 OK klart\r\n")
      .expect_line("a10 SELECT \"INBOX\"")
      .send(select_reply("a10", 1))
      .expect_line("a11 FETCH 1:1 (UID FLAGS)")
      .send("* 1 FETCH (UID 5 FLAGS ())\r\na11 OK klart\r\n")
      .read_until_close();
  // Background connection (opened second): the read mark, published by leaving the folder.
  login(a.server.on_connection(), false)
      .expect_line("a3 SELECT \"INBOX\"")
      .send(select_reply("a3", 1))
      .expect_line("a4 UID STORE 5 +FLAGS (\\Seen)")
      .send_line("a4 OK lagrat")
      .expect_line("a5 EXAMINE \"INBOX\"")
      .send(select_reply("a5", 1))
      .read_until_close();
  a.start();
  a.store_inbox_message("läst", true);
  auto& f = *a.f;

  // While the read mark is on its way the window does not undo it.
  seen_mark_started(*f.state, kUser, "inbox", 5);
  ASSERT_TRUE(sync_folder(*f.state, kUser, "inbox").ok());
  EXPECT_EQ(f.scalar("SELECT seen FROM messages WHERE uid=5"), 1);
  ASSERT_TRUE(sync_folder(*f.state, kUser, "inbox").ok());
  EXPECT_EQ(f.scalar("SELECT seen FROM messages WHERE uid=5"), 1);
  seen_mark_finished(*f.state, kUser, "inbox", 5, false);  // this one never reached the server

  // Once stored, the first synchronisation that opened the folder afresh after the STORE may
  // still show it unread (a server late to publish); a later round that shows it unread again
  // is the server's truth (here: marked unread again elsewhere).
  mark_read_on_server(f.state, kUser, "inbox", 5);
  EXPECT_EQ(f.scalar("SELECT seen FROM messages WHERE uid=5"), 1);
  ASSERT_TRUE(sync_folder(*f.state, kUser, "inbox").ok());
  EXPECT_EQ(f.scalar("SELECT seen FROM messages WHERE uid=5"), 1);
  ASSERT_TRUE(sync_folder(*f.state, kUser, "inbox").ok());
  EXPECT_EQ(f.scalar("SELECT seen FROM messages WHERE uid=5"), 0);
  a.finish();
}
