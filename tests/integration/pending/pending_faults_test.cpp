/*
 * Plays an IMAP server that cuts connections, refuses a command or lacks MOVE, and checks what the
 * queue of pending operations does about it. A test scripts its connections in the order they will
 * be used, starts the server, and then builds FaultState, which takes the server's host and port
 * and leaves one due move of message 7 in the queue. After run_pending_ops the checks compare the
 * commands the server received, the rows left in the database and the events sent to the shell.
 */
#include <gtest/gtest.h>

#include "fake_server_tcp.h"
#include "loop_test_account.h"
#include "state/passwords.h"
#include "state_fixture.h"
#include "sync/connection.h"
#include "sync/pending_ops.h"
#include "util/clock.h"

using namespace vrel;

namespace {

const std::string kUser = "fel@example.test";

// The tagged OK of whatever command arrives, after the given untagged lines.
test::FakeScript::Responder ok_after(std::string untagged = "") {
  // The tag is the text before the first space: "a3 SELECT ..." is answered "a3 OK klart". The
  // untagged lines are captured by value because the responder runs long after this call has
  // returned.
  return [untagged](const std::string& line) { return untagged + line.substr(0, line.find(' ')) + " OK klart\r\n"; };
}

// Greeting, login (LOGIN, CAPABILITY) and SELECT; the move comes next.
test::FakeScript& until_move(test::FakeServer& server) {
  // Scripts one more connection per call and returns its script, so the test can add how the move
  // itself ends. MOVE among the capabilities is what makes the operation send UID MOVE.
  return server.on_connection()
      .send_line("* OK redo")
      .respond(ok_after())
      .respond(ok_after("* CAPABILITY IMAP4rev1 MOVE UIDPLUS\r\n"))
      .respond(ok_after("* 9 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n"));
}

// Tags start again at a1 on a new connection, so the same list fits both the first connection and
// its replacement.
const std::vector<std::string> kSession = {"a1 LOGIN \"fel@example.test\" \"hemligt\"", "a2 CAPABILITY",
                                           "a3 SELECT \"INBOX\"", "a4 UID MOVE 7 \"Arkiv\""};

// A state whose account lives on the fake server and whose folders are already known.
struct FaultState {
  test::StateFixture f;
  explicit FaultState(const test::FakeServer& server) : f({test::custom_account(kUser, server.host(), server.port())}) {
    remember_password(*f.state, kUser, "hemligt");
    f.state->folder_roles[kUser] = {{"inbox", "INBOX"}, {"trash", "Trash"}};
    // These settings are shared by the whole process. The CA file lets the client accept the fake
    // server's certificate.
    imap_settings().tls = net::TlsConfig{test::FakeServer::ca_file()};
    imap_settings().timeouts = net::Timeouts::uniform(net::Millis(10'000));
    auto id = enqueue_move_to_inbox(*f.state, kUser, "inbox", 7);
    // Turns the row just queued into a move to Arkiv. No WHERE is needed while it is the only one.
    f.exec("UPDATE pending_ops SET op='move:u:Arkiv', run_after=0");  // due now
    // EXPECT, since gtest's ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(id.ok());
  }
  // Puts the defaults back, or later tests would inherit this CA file and these timeouts.
  ~FaultState() { imap_settings() = ImapSettings{}; }
};

}  // namespace

TEST(PendingFaults, LostConnectionIsReplacedOnceAndARefusalEndsTheOperation) {
  test::FakeServer server(test::FakeServer::Tls);
  // Reads the UID MOVE and drops the connection unanswered, so the client cannot know whether the
  // move was done.
  until_move(server).read_line().reset();
  until_move(server).respond([](const std::string& line) {
    // Two characters are enough for the tag here, as the move is the fourth command: "a4".
    return line.substr(0, 2) + " NO [TRYCREATE] Mailbox doesn't exist: Arkiv\r\n";
  }).read_until_close();
  server.start();
  FaultState s(server);

  run_pending_ops(*s.f.state);

  ASSERT_EQ(server.accepted(), 2u);
  EXPECT_EQ(server.lines(0), kSession);
  EXPECT_EQ(server.lines(1), kSession);
  // A refusal is final: the operation leaves the queue instead of being tried again.
  EXPECT_EQ(s.f.scalar("SELECT count(*) FROM pending_ops"), 0);
  const auto events = s.f.shell->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "mail-changed");
  EXPECT_EQ(events[0].payload, R"({"account":")" + kUser + R"(","folder":"inbox"})");
  EXPECT_EQ(events[1].name, "op-failed");
  EXPECT_NE(events[1].payload.find("E-postservern svarade med ett fel ("), std::string::npos) << events[1].payload;
  // A NO is still an answer from the server, so it does not count as being offline.
  EXPECT_TRUE(s.f.state->online.load());
}

TEST(PendingFaults, ConnectionLostTwiceLeavesTheOperationQueuedAndTheProgramOffline) {
  test::FakeServer server(test::FakeServer::Tls);
  until_move(server).read_line().reset();
  until_move(server).read_line().reset();
  server.start();
  FaultState s(server);

  run_pending_ops(*s.f.state);

  // One replacement per run: after the second loss no third connection is made.
  ASSERT_EQ(server.accepted(), 2u);
  EXPECT_EQ(server.lines(1), kSession);
  EXPECT_EQ(s.f.scalar("SELECT count(*) FROM pending_ops WHERE status='queued'"), 1);
  // Due again after the retry delay, not at once.
  EXPECT_GT(s.f.scalar("SELECT run_after FROM pending_ops"), now_secs() + 10);
  const auto events = s.f.shell->events();
  ASSERT_EQ(events.size(), 1u);
  // The only event is the one about the network. The operation is still waiting, so no failure is
  // reported.
  EXPECT_EQ(events[0].name, "net");
  EXPECT_EQ(events[0].payload, "false");
}

namespace {

// Greeting and login on a server without MOVE; the commands of the operation follow.
test::FakeScript& logged_in_without_move(test::FakeServer& server) {
  // Stops before SELECT because the cases differ in which folder they open first. Without MOVE the
  // move becomes COPY, STORE and EXPUNGE, and UIDPLUS is what allows UID EXPUNGE of a single
  // message.
  return server.on_connection()
      .send_line("* OK redo")
      .respond(ok_after())
      .respond(ok_after("* CAPABILITY IMAP4rev1 UIDPLUS\r\n"));
}

}  // namespace

TEST(PendingFaults, TrashWithoutAKnownTrashFolderDeletesNothing) {
  test::FakeServer server(test::FakeServer::Tls);
  logged_in_without_move(server).read_until_close();
  server.start();
  FaultState s(server);
  // Replaces the roles FaultState set, so that no folder is known as the trash.
  s.f.state->folder_roles[kUser] = {{"inbox", "INBOX"}};
  // Removes the move FaultState queued, leaving the trash operation alone in the queue.
  s.f.exec("DELETE FROM pending_ops");
  s.f.exec("INSERT INTO messages(account, folder, uid, subject) VALUES('" + kUser + "','inbox',7,'kvar')");
  ASSERT_TRUE(enqueue_trash(*s.f.state, kUser, "inbox", 7).ok());
  s.f.exec("UPDATE pending_ops SET run_after=0");

  run_pending_ops(*s.f.state);

  // Nothing but the login reached the server; the message is listed again where it was.
  EXPECT_EQ(server.lines(0), (std::vector<std::string>{"a1 LOGIN \"fel@example.test\" \"hemligt\"", "a2 CAPABILITY"}));
  EXPECT_EQ(s.f.scalar("SELECT count(*) FROM pending_ops"), 0);
  EXPECT_EQ(s.f.scalar("SELECT count(*) FROM messages WHERE uid=7"), 1);
  const auto failed = s.f.shell->events_named("op-failed");
  ASSERT_EQ(failed.size(), 1u);
  // The payload is a bare JSON string, not an object.
  EXPECT_EQ(failed[0].payload, "\"" + std::string(NO_TRASH_MESSAGE) + "\"");
}

TEST(PendingFaults, AMoveCutShortIsFinishedWithoutASecondCopy) {
  // The mark taken before the COPY: the destination's UIDNEXT 30 and the original's identity.
  const std::string mark =
      R"({"uid_validity":7,"uid_next":30,"size":100,"message_id":"<m1@exempel.test>","header_sha256":"x"})";
  const std::string identity_items = "(UID RFC822.SIZE BODY.PEEK[HEADER])";
  auto fields = [](uint32_t uid, const std::string& message_id) {
    const std::string h = "Message-ID: " + message_id + "\r\nDate: d\r\nFrom: f\r\n\r\n";
    return "* 1 FETCH (UID " + std::to_string(uid) + " RFC822.SIZE 100 BODY[HEADER] {" + std::to_string(h.size()) +
           "}\r\n" + h + ")\r\n";
  };
  // LARGER and SMALLER are strict, so 99 and 101 leave exactly size 100. In IMAP 30:* includes the
  // last message even when its UID is below 30, so lower answers must be dropped: of 29 and 31
  // only 31 is fetched.
  const std::string search = "UID SEARCH UID 30:* LARGER 99 SMALLER 101 HEADER Message-ID \"<m1@exempel.test>\"";
  // A fresh copy first asks for the original's identity and the destination's UIDNEXT, because a
  // mark is only useful if taken before the COPY.
  const std::string copy_again_tail[] = {"SELECT \"INBOX\"", "UID FETCH 7 " + identity_items,
                                         "STATUS \"Arkiv\" (UIDNEXT UIDVALIDITY)", "UID COPY 7 \"Arkiv\"",
                                         "UID STORE 7 +FLAGS (\\Deleted)", "UID EXPUNGE 7"};
  struct Step {
    std::string command;  // without the tag
    std::string untagged;
  };
  // The steps serve twice, as the server's script and as the commands expected from the client.
  struct Case {
    const char* name;
    const char* step;
    std::vector<Step> steps;  // after the login
  };
  std::vector<Case> cases = {
      // The COPY was sent but its answer never seen: the copy is looked for first, and found.
      {"copying, the copy is there",
       "copying",
       {{"SELECT \"Arkiv\"", "* OK [UIDVALIDITY 7] ok\r\n"},
        {search, "* SEARCH 31\r\n"},
        {"UID FETCH 31 " + identity_items, fields(31, "<m1@exempel.test>")},
        {"SELECT \"INBOX\"", ""},
        {"UID STORE 7 +FLAGS (\\Deleted)", ""},
        {"UID EXPUNGE 7", ""}}},
      // The search also finds what merely contains the Message-ID; that is no copy: copy again.
      {"copying, only a look-alike",
       "copying",
       {{"SELECT \"Arkiv\"", "* OK [UIDVALIDITY 7] ok\r\n"},
        {search, "* SEARCH 29 31\r\n"},
        {"UID FETCH 31 " + identity_items, fields(31, "<xm1@exempel.test>")}}},
      {"copied", "copied", {{"SELECT \"INBOX\"", ""}, {"UID STORE 7 +FLAGS (\\Deleted)", ""}, {"UID EXPUNGE 7", ""}}},
      {"nothing done yet", "", {}},
  };
  // Adds the fresh copy to the look-alike case (3 + 6 = 9 steps) and to the empty one (6).
  // "copied" also has three steps, hence the test of its step name; the first case already has
  // six.
  for (auto& c : cases)
    if (c.steps.empty() || c.steps.size() == 3 && std::string(c.step) == "copying")
      for (const auto& t : copy_again_tail) c.steps.push_back({t, ""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeServer server(test::FakeServer::Tls);
    auto& script = logged_in_without_move(server);
    for (const auto& step : c.steps) script.respond(ok_after(step.untagged));
    script.read_until_close();
    server.start();
    FaultState s(server);
    s.f.state->folder_roles[kUser] = {{"inbox", "INBOX"}, {"trash", "Trash"}};
    s.f.exec("INSERT INTO messages(account, folder, uid, message_id) VALUES('" + kUser + "','inbox',7,'m1@exempel.test')");
    // Sets the row as an interrupted run would leave it. The last case has a mark too but an empty
    // step, so it shows that the step decides where to resume.
    s.f.exec("UPDATE pending_ops SET step='" + std::string(c.step) + "', copy_mark='" + mark + "'");

    run_pending_ops(*s.f.state);

    std::vector<std::string> want = {"a1 LOGIN \"fel@example.test\" \"hemligt\"", "a2 CAPABILITY"};
    // The login used a1 and a2, so step 0 gets a3 and the ninth step of the look-alike case a11.
    for (std::size_t i = 0; i < c.steps.size(); ++i) want.push_back("a" + std::to_string(i + 3) + " " + c.steps[i].command);
    // The destination is synchronised afterwards on the sync connection (a second login).
    EXPECT_EQ(server.lines(0), want);
    EXPECT_EQ(s.f.scalar("SELECT count(*) FROM pending_ops"), 0);
    EXPECT_EQ(s.f.scalar("SELECT count(*) FROM messages WHERE uid=7 AND folder='inbox'"), 0);
  }
}
