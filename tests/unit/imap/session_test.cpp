// Commands on a logged-in session against scripted answers.
#include <gtest/gtest.h>

#include "imap/session.h"
#include "scripted_transport.h"

using namespace vrel;
using namespace vrel::imap;
using namespace vrel::imap::test;

namespace {

// Each test gets a new session whose tags start at a1, so the scripted lines must carry a1, a2 and
// so on in the order of the calls. The chunk size goes on to the scripted transport: 1 << 16 is
// larger than the answers here, while 1 splits them at each byte.
ScriptedSession session(std::vector<Exchange> script, std::size_t chunk = 1 << 16) {
  return scripted_session(std::move(script), {}, chunk);
}

}  // namespace

// The mailbox status is put together from untagged lines, response codes in brackets and the
// tagged completion. The whole exchange runs twice, because parsing must not depend on where a
// read happens to end, not even inside a number or between CR and LF.
TEST(ImapSession, SelectCollectsTheMailboxStatus) {
  const std::string answer =
      "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n"
      "* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft \\*)] Flags permitted.\r\n"
      "* 172 EXISTS\r\n* 1 RECENT\r\n"
      "* OK [UNSEEN 12] First unseen.\r\n"
      "* OK [UIDVALIDITY 3857529045] UIDs valid\r\n"
      "* OK [UIDNEXT 4392] Predicted next UID\r\n"
      "* 3 FETCH (FLAGS (\\Seen))\r\n"
      "a1 OK [READ-WRITE] Select completed.\r\n";
  for (std::size_t chunk : {std::size_t{1} << 16, std::size_t{1}}) {
    auto [w, s] = session({{"a1 SELECT \"INBOX\"\r\n", answer}}, chunk);
    auto st = s.select("INBOX");
    ASSERT_TRUE(st.ok()) << st.failure().description;
    EXPECT_EQ(st->exists, 172u);
    EXPECT_EQ(st->recent, 1u);
    EXPECT_EQ(st->unseen, 12u);
    // This value is above 2147483647, the largest signed 32-bit number, so it comes through whole
    // only if it is read and kept as unsigned.
    EXPECT_EQ(st->uid_validity, 3857529045u);
    EXPECT_EQ(st->uid_next, 4392u);
    EXPECT_EQ(st->flags.size(), 5u);
    // PERMANENTFLAGS fills a list of its own: it holds six entries with the wildcard last, while
    // the FLAGS line gave the five counted above.
    EXPECT_EQ(st->permanent_flags.back(), "\\*");
    // A FETCH during SELECT tells about a message and not about the mailbox status, so it is kept
    // aside for the caller and not dropped.
    ASSERT_EQ(s.unsolicited().size(), 1u);
    EXPECT_EQ(s.unsolicited()[0].kind, ResponseKind::Fetch);
  }
}

// A value the server did not send stays empty and does not become 0. EXISTS 0 is different: the
// server did say it, and it means an empty mailbox.
TEST(ImapSession, SelectWithoutUidvalidityLeavesItEmpty) {
  auto [w, s] = session({{"a1 SELECT \"Kvitton\"\r\n", "* 0 EXISTS\r\na1 OK\r\n"}});
  auto st = s.select("Kvitton");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->exists, 0u);
  EXPECT_FALSE(st->uid_validity);
  EXPECT_FALSE(st->uid_next);
}

// A tagged NO completes the command as surely as an OK does, so client and server still agree on
// what comes next. The second SELECT proves it by going out as a2 on the same session.
TEST(ImapSession, RefusedCommandKeepsTheSessionUsable) {
  auto [w, s] = session({{"a1 SELECT \"Gone\"\r\n", "a1 NO Mailbox doesn't exist: Gone\r\n"},
                         {"a2 SELECT \"INBOX\"\r\n", "* 1 EXISTS\r\na2 OK\r\n"}});
  auto st = s.select("Gone");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.failure().kind, FailureKind::No);
  EXPECT_EQ(imap_error_record(st.failure()).message,
            "E-postservern svarade med ett fel (No Response: Mailbox doesn't exist: Gone).");
  EXPECT_FALSE(s.broken());
  EXPECT_TRUE(s.select("INBOX").ok());
}

// A server may mix news about other messages into the answer to a fetch. The result takes the
// FETCH lines whose UID was asked for, and the rest goes to unsolicited() in the order it arrived.
TEST(ImapSession, UidFetchKeepsOnlyTheRequestedMessages) {
  const std::vector<std::uint32_t> uids = {12, 11, 10};
  // The set goes out in the order given, 12,11,10, without sorting. The literal length {8} counts
  // "X: a" as four bytes and the two CRLF pairs as four more; the closing parenthesis comes after
  // them.
  auto [w, s] = session({{"a1 UID FETCH 12,11,10 (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])\r\n",
                          "* 7 FETCH (UID 12 FLAGS (\\Seen) INTERNALDATE \"01-Jan-2024 10:00:00 +0100\" RFC822.SIZE 10 "
                          "BODY[HEADER] {8}\r\nX: a\r\n\r\n)\r\n"
                          "* 2 FETCH (UID 3 FLAGS (\\Seen))\r\n"  // another client changed message 3
                          "* 6 FETCH (FLAGS ())\r\n"              // no UID at all
                          "* 9 EXISTS\r\n"
                          "* 5 FETCH (UID 10 RFC822.SIZE 20 BODY[HEADER] {0}\r\n)\r\n"
                          "a1 OK Fetch completed.\r\n"}});
  auto r = s.uid_fetch(SequenceSet::list(uids), kHeaderItems);
  ASSERT_TRUE(r.ok()) << r.failure().description;
  // UID 11 was asked for but never answered, as when a message is gone. That is no failure: the
  // result is simply shorter, so callers must match by uid and not by position.
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].uid, 12u);
  EXPECT_EQ((*r)[0].header_data(), "X: a\r\n\r\n");
  EXPECT_TRUE((*r)[0].has_flag("\\Seen"));
  EXPECT_EQ((*r)[1].uid, 10u);
  EXPECT_EQ((*r)[1].rfc822_size, 20u);
  ASSERT_EQ(s.unsolicited().size(), 3u);
  EXPECT_EQ(s.unsolicited()[0].fetch.uid, 3u);
  EXPECT_EQ(s.unsolicited()[1].kind, ResponseKind::Exists);
  EXPECT_EQ(s.unsolicited()[2].fetch.seq, 6u);  // never named a UID
}

// Here the request names sequence numbers, so the match is on the number before FETCH and not on
// the UID. 201 is the inclusive upper end and is kept with UID 900; 202 lies outside and goes to
// unsolicited().
TEST(ImapSession, FetchBySequenceRange) {
  auto [w, s] = session({{"a1 FETCH 2:201 (UID FLAGS)\r\n",
                          "* 2 FETCH (UID 5 FLAGS (\\Answered))\r\n* 201 FETCH (UID 900 FLAGS ())\r\n"
                          "* 202 FETCH (UID 901 FLAGS ())\r\na1 OK\r\n"}});
  auto r = s.fetch(SequenceSet::range(2, 201), kFlagItems);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1].uid, 900u);
  EXPECT_EQ(s.unsolicited().size(), 1u);
}

// IMAP has no way to write an empty set, so the answer is given without asking the server: success
// with no messages and not a byte on the wire.
TEST(ImapSession, EmptyUidSetSendsNothing) {
  auto [w, s] = session({});
  auto r = s.uid_fetch(SequenceSet{}, kBodyItems);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(w->written.empty());
}

// The server may split its result over several SEARCH lines and repeat itself. 5 9 7 followed by 9
// 11 becomes 5, 7, 9, 11: sorted, with the second 9 dropped.
TEST(ImapSession, UidSearchCollectsEveryUidOnceInOrder) {
  auto [w, s] = session({{"a1 UID SEARCH OR FROM \"faktura\" SUBJECT \"faktura\"\r\n",
                          "* SEARCH 5 9 7\r\n* SEARCH 9 11\r\na1 OK\r\n"}});
  auto r = s.uid_search("OR FROM \"faktura\" SUBJECT \"faktura\"");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<std::uint32_t>{5, 7, 9, 11}));
}

// The three names come as an atom, a quoted string and a literal of 17 bytes, and the literal
// keeps its space. A mailbox marked \Noselect stays in the list with its attribute, so leaving it
// out is up to the caller.
TEST(ImapSession, ListAll) {
  auto [w, s] = session({{"a1 LIST \"\" *\r\n",
                          "* LIST (\\HasNoChildren) \"/\" INBOX\r\n* LIST (\\Noselect) \"/\" \"[Gmail]\"\r\n"
                          "* LIST (\\Sent) \"/\" {17}\r\n[Gmail]/Sent Mail\r\na1 OK\r\n"}});
  auto r = s.list_all();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[2].name, "[Gmail]/Sent Mail");
  EXPECT_EQ((*r)[1].attributes[0], "\\Noselect");
}

// Pins the exact line each operation writes. The calls below must follow the order of the script,
// since the tag numbers count up across all ten commands.
TEST(ImapSession, MessageOperationLines) {
  auto [w, s] = session({{"a1 UID STORE 4294967295 +FLAGS (\\Deleted)\r\n", "* 4 FETCH (FLAGS (\\Deleted))\r\na1 OK\r\n"},
                         {"a2 UID EXPUNGE 4294967295\r\n", "* 4 EXPUNGE\r\na2 OK\r\n"},
                         {"a3 EXPUNGE\r\n", "a3 OK\r\n"},
                         {"a4 UID COPY 8 \"Arkiv \\\"gamla\\\" \\\\ 2023\"\r\n", "a4 OK [COPYUID 1 8 100] Done\r\n"},
                         {"a5 UID MOVE 9 \"Trash\"\r\n", "* OK [COPYUID 1 9 101] Moved\r\n* 5 EXPUNGE\r\na5 OK\r\n"},
                         {"a6 CREATE \"INBOX.Drafts\"\r\n", "a6 OK\r\n"},
                         {"a7 SUBSCRIBE \"INBOX.Drafts\"\r\n", "a7 OK\r\n"},
                         {"a8 NOOP\r\n", "a8 OK\r\n"},
                         {"a9 EXAMINE \"INBOX\"\r\n", "* 3 EXISTS\r\na9 OK [READ-ONLY] klart\r\n"},
                         {"a10 UNSELECT\r\n", "a10 OK\r\n"}});
  // 4294967295 is the largest 32-bit UID, which would turn into -1 if it passed through a signed
  // type.
  EXPECT_TRUE(s.uid_store(SequenceSet::single(4294967295u), "+FLAGS (\\Deleted)").ok());
  // The server's echo of the new flags carries no UID, so it is counted as unsolicited.
  EXPECT_EQ(s.unsolicited().size(), 1u);
  EXPECT_TRUE(s.uid_expunge(SequenceSet::single(4294967295u)).ok());
  EXPECT_TRUE(s.expunge().ok());
  // Inside a quoted string both the quote and the backslash get a backslash in front; without it
  // the name would end at the first inner quote.
  EXPECT_TRUE(s.uid_copy(SequenceSet::single(8), "Arkiv \"gamla\" \\ 2023").ok());
  EXPECT_TRUE(s.uid_move(SequenceSet::single(9), "Trash").ok());
  EXPECT_TRUE(s.create("INBOX.Drafts").ok());
  EXPECT_TRUE(s.subscribe("INBOX.Drafts").ok());
  EXPECT_TRUE(s.noop().ok());
  auto examined = s.examine("INBOX");
  ASSERT_TRUE(examined.ok());
  EXPECT_EQ(examined->exists, 3u);
  EXPECT_TRUE(s.unselect().ok());
  // An empty script shows that the ten expected lines were all written and used up.
  EXPECT_TRUE(w->script.empty());
}

// A CR or LF inside a name would end the command line and make the server read the rest as another
// command. CR alone, LF alone and the pair are refused before anything is written, so the session
// stays usable.
TEST(ImapSession, MailboxNamesWithLineBreaksAreNeverSent) {
  auto [w, s] = session({});
  std::string_view flags[] = {"\\Seen"};
  const std::vector<ImapFailure> failures = {
      s.select("IN\r\nBOX").failure(),
      s.create("a\nb").failure(),
      s.subscribe("a\nb").failure(),
      s.uid_copy(SequenceSet::single(1), "a\rb").failure(),
      s.uid_move(SequenceSet::single(1), "a\nb").failure(),
      s.append("a\nb", flags, "x").failure(),
  };
  for (const auto& f : failures) EXPECT_EQ(f.kind, FailureKind::InvalidInput);
  EXPECT_TRUE(w->written.empty());
  EXPECT_FALSE(s.broken());
}

// The client announces the length and holds the message back until the server answers with "+".
// The untagged EXISTS that arrives first must not be taken for that permission. {10} is 3 for
// "Hej", 2 for CRLF and 5 for "hopp!"; the CRLF that ends the command is not counted.
TEST(ImapSession, AppendWaitsForTheContinuation) {
  std::string_view flags[] = {"\\Seen", "\\Draft"};
  auto [w, s] = session({{"a1 APPEND \"Drafts\" (\\Seen \\Draft) {10}\r\n", "* 3 EXISTS\r\n+ Ready for literal data\r\n"},
                         {"Hej\r\nhopp!\r\n", "a1 OK [APPENDUID 5 9] Append completed.\r\n"}});
  auto r = s.append("Drafts", flags, "Hej\r\nhopp!");
  ASSERT_TRUE(r.ok()) << r.failure().description;
  EXPECT_EQ(w->written, "a1 APPEND \"Drafts\" (\\Seen \\Draft) {10}\r\nHej\r\nhopp!\r\n");
}

// Even with {0} the client waits for "+" and then sends the closing CRLF, since the command line
// is not finished until then.
TEST(ImapSession, AppendOfAnEmptyMessage) {
  std::string_view flags[] = {"\\Seen"};
  auto [w, s] = session({{"a1 APPEND \"Sent\" (\\Seen) {0}\r\n", "+ go\r\n"}, {"\r\n", "a1 OK\r\n"}});
  EXPECT_TRUE(s.append("Sent", flags, "").ok());
}

// After a NO in place of "+", the server is reading commands again. Message bytes sent now would
// be taken for commands, so none may follow, and the next line out is a2 NOOP.
TEST(ImapSession, AppendRefusedBeforeTheContinuationSendsNoMessage) {
  std::string_view flags[] = {"\\Seen"};
  auto [w, s] = session({{"a1 APPEND \"Gone\" (\\Seen) {5}\r\n", "a1 NO [TRYCREATE] Mailbox doesn't exist\r\n"},
                         {"a2 NOOP\r\n", "a2 OK\r\n"}});
  auto r = s.append("Gone", flags, "hello");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(imap_error_record(r.failure()),
            AppError::other("E-postservern svarade med ett fel (Could not append mail to mailbox)."));
  EXPECT_EQ(w->written.find("hello"), std::string::npos);
  EXPECT_TRUE(s.noop().ok());  // still in step with the server
}

// The message has been sent when this refusal comes. The failure carries the server's own words
// without the bracketed code.
TEST(ImapSession, AppendRefusedAfterTheMessage) {
  std::string_view flags[] = {"\\Seen"};
  auto [w, s] = session({{"a1 APPEND \"Sent\" (\\Seen) {2}\r\n", "+ go\r\n"}, {"hi\r\n", "a1 NO [OVERQUOTA] Full\r\n"}});
  auto r = s.append("Sent", flags, "hi");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure().description, "No Response: Full");
}

// After these answers the client can no longer tell where the next one would begin, so the session
// gives up instead of guessing. The kind tells a lost connection from bytes that do not parse and
// from valid lines that do not fit the command. In the first row the literal promises 100 bytes
// and the stream ends after 9.
TEST(ImapSession, BrokenStreamsMakeTheSessionUnusable) {
  struct Row {
    const char* name;
    std::string reply;
    FailureKind kind;
  };
  const std::vector<Row> rows = {
      {"dropped mid-answer", "* 1 FETCH (UID 5 BODY[] {100}\r\nonly part", FailureKind::ConnectionLost},
      {"dropped without answer", "", FailureKind::ConnectionLost},
      {"garbage", "HTTP/1.1 200 OK\r\n", FailureKind::Parse},
      {"someone else's tag", "a7 OK\r\n", FailureKind::Unexpected},
      {"continuation not asked for", "+ go on\r\n", FailureKind::Unexpected},
      {"bye then close", "* BYE shutting down\r\n", FailureKind::ConnectionLost},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto [w, s] = session({{"a1 UID FETCH 5 (UID BODY.PEEK[])\r\n", r.reply}});
    auto f = s.uid_fetch(SequenceSet::single(5), kBodyItems);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.failure().kind, r.kind);
    EXPECT_TRUE(s.broken());
    // The next command fails at once as a lost connection, so the caller reconnects.
    std::size_t written = w->written.size();
    auto next = s.noop();
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(imap_error_record(next.failure()).kind, ErrorKind::Offline);
    EXPECT_EQ(w->written.size(), written);
  }
}

// The bytes FF and FE never occur in UTF-8. The text is checked before the refusal is reported, so
// the failure is Utf8 and not No.
TEST(ImapSession, ServerTextThatIsNotUtf8) {
  auto [w, s] = session({{"a1 SELECT \"X\"\r\n", "a1 NO \xff\xfe broken\r\n"}});
  auto r = s.select("X");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure().kind, FailureKind::Utf8);
}

// run() sends a command as written and hands back the untagged answers without sorting them by
// request. It refuses a line break in the text, which would otherwise smuggle in a second command.
TEST(ImapSession, RunReturnsEverythingUntagged) {
  auto [w, s] = session({{"a1 STATUS \"INBOX\" (MESSAGES)\r\n", "* STATUS \"INBOX\" (MESSAGES 3)\r\na1 OK done\r\n"}});
  auto r = s.run("STATUS \"INBOX\" (MESSAGES)");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->untagged.size(), 1u);
  EXPECT_EQ(r->untagged[0].name, "STATUS");
  EXPECT_EQ(r->completion.text, "done");
  EXPECT_EQ(s.run("NOOP\r\na2 LOGOUT").failure().kind, FailureKind::InvalidInput);
}

// Some servers close right after BYE without the tagged OK. During LOGOUT both endings count as
// success, whereas the same BYE and close in the middle of a fetch is a lost connection.
TEST(ImapSession, LogoutAcceptsAHangUpAfterBye) {
  for (std::string reply : {"* BYE Logging out\r\na1 OK Logout completed.\r\n", "* BYE Logging out\r\n"}) {
    auto [w, s] = session({{"a1 LOGOUT\r\n", reply}});
    EXPECT_TRUE(s.logout().ok());
    EXPECT_TRUE(w->closed);
  }
}
