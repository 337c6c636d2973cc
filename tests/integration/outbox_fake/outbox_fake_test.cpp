// The IMAP steps after a message was sent, against a scripted server: a dropped connection
// while the replaced draft is deleted, an account whose provider files sent mail itself, and the
// replied-to folder left after its Answered flag.
#include <gtest/gtest.h>

#include "fake_server_tcp.h"
#include "mail/compose.h"
#include "outbox/sender.h"
#include "outbox/worker.h"
#include "state/passwords.h"
#include "state_fixture.h"
#include "store/outbox_rows.h"
#include "sync/connection.h"

using namespace vrel;
using namespace vrel::test;

namespace {

const std::string kUser = "anna@exempel.test";
// append_sent() uses the length of this text to know how many bytes to take off the wire, so
// queue() has to store exactly this text as the message.
const std::string kRaw = "From: anna@exempel.test\r\nSubject: x\r\n\r\nhej\r\n";

// Scripts the opening of a connection and returns the same script, so a test can chain on what
// follows. Tags are matched literally: LOGIN is a1 and CAPABILITY a2, so the next command is a3,
// or a4 when `list` is true.
FakeScript& login(FakeScript& s, bool list, const std::string& capabilities = "IMAP4rev1 MOVE UIDPLUS") {
  s.send_line("* OK ready")
      .expect_line("a1 LOGIN \"" + kUser + "\" \"hemligt\"")
      .send_line("a1 OK inloggad")
      .expect_line("a2 CAPABILITY")
      .send("* CAPABILITY " + capabilities + "\r\na2 OK klart\r\n");
  if (list)
    s.expect_line("a3 LIST \"\" *")
        .send("* LIST () \"/\" INBOX\r\n* LIST (\\Sent) \"/\" Sent\r\n* LIST (\\Drafts) \"/\" Drafts\r\n"
              "* LIST (\\Trash) \"/\" Trash\r\na3 OK klart\r\n");
  return s;
}

// `tag` must be the number the client has reached on this connection. The prefix stops at the
// brace, so the literal's announced size is not compared. The two bytes beyond kRaw are the CRLF
// that ends the APPEND command after its literal.
FakeScript& append_sent(FakeScript& s, const std::string& tag) {
  return s.expect_prefix(tag + " APPEND \"Sent\" (\\Seen) {")
      .send("+ fortsätt\r\n")
      .read_bytes(kRaw.size() + 2)
      .send(tag + " OK [APPENDUID 1 5] klart\r\n");
}

// Members are destroyed in reverse order, so the state in `f` goes before the server it talks to.
struct FakeImap {
  FakeServer server{FakeServer::Tls};
  std::unique_ptr<StateFixture> f;
  // These settings outlive a test, so they are put back here for the next one.
  ~FakeImap() {
    imap_settings() = ImapSettings{};
    outbox_sender() = send_over_smtp;
  }
  // The tests script their connections before calling this, as the server starts listening here.
  void start(const std::string& provider) {
    server.start();
    imap_settings().tls.extra_root_file = FakeServer::ca_file();
    imap_settings().timeouts = net::Timeouts::uniform(std::chrono::milliseconds(3000));
    Account a;
    a.id = a.email = kUser;
    a.name = "Anna";
    a.provider = provider;
    a.imap_host = "127.0.0.1";
    a.imap_port = server.port();
    a.smtp_host = "127.0.0.1";
    a.smtp_port = 465;
    f = std::make_unique<StateFixture>(std::vector<Account>{a});
    // Must be the same password that login() expects in the LOGIN line.
    remember_password(*f->state, kUser, "hemligt");
    // Maps the store's folder keys to the server's names: a row in "drafts" leads to SELECT
    // "Drafts". With the roles already known, the scripts expect no LIST.
    f->state->folder_roles[kUser] = {{"inbox", "INBOX"}, {"sent", "Sent"}, {"drafts", "Drafts"}, {"trash", "Trash"}};
    // Reports every message as delivered without any SMTP traffic, so the pass goes straight on to
    // the IMAP steps and the SMTP address above is never dialled.
    outbox_sender() = [](const Account&, const std::string&, const std::string&, const std::vector<std::string>&,
                         std::string_view, const smtp::DeliveryHooks&) -> Status { return {}; };
  }
  // A failed ASSERT leaves only this function; the calling test runs on.
  void queue(const Compose& c) {
    store::NewOutboxRow r{kUser, kRaw, kUser, kUser, compose_json_text(c), "x", 0};
    std::lock_guard lock(f->state->db_mu);
    ASSERT_TRUE(store::insert_outbox_row(f->state->db, r).ok());
  }
  // Counts by command name, whatever the tag or folder, so a copy filed under an unexpected tag is
  // counted too.
  size_t appends() {
    size_t n = 0;
    for (const auto& l : server.lines())
      if (l.find(" APPEND ") != std::string::npos) ++n;
    return n;
  }
};

}  // namespace

TEST(OutboxFake, ADroppedConnectionWhileDeletingTheDraftDoesNotFileTheCopyTwice) {
  FakeImap a;
  // First connection: the Sent copy is stored, then the connection drops at the draft.
  append_sent(login(a.server.on_connection(), false), "a3")
      .expect_line("a4 SELECT \"Drafts\"")
      .send("* 1 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\na4 OK [READ-WRITE] klart\r\n")
      .expect_line("a5 UID STORE 9 +FLAGS (\\Deleted)")
      .reset();
  // Second connection: only what was left.
  login(a.server.on_connection(), false)
      .expect_line("a3 SELECT \"Drafts\"")
      .send("* 1 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\na3 OK [READ-WRITE] klart\r\n")
      .expect_line("a4 UID STORE 9 +FLAGS (\\Deleted)")
      .send_line("a4 OK klart")
      .expect_line("a5 UID EXPUNGE 9")
      .send_line("a5 OK klart")
      .read_until_close();
  a.start("custom");
  Compose c;
  c.account = kUser;
  c.to = kUser;
  // The UID that both scripts expect in UID STORE; the local row inserted below carries it as
  // well.
  c.draft_uid = 9;
  a.queue(c);
  a.f->exec("INSERT INTO messages(account, folder, uid) VALUES('anna@exempel.test','drafts',9)");
  // A single pass has to cover both connections: the outbox is checked right after it returns.
  run_outbox_pass(*a.f->state);
  EXPECT_EQ(a.f->scalar("SELECT count(*) FROM outbox"), 0);
  EXPECT_EQ(a.f->scalar("SELECT count(*) FROM messages WHERE folder='drafts'"), 0);
  EXPECT_EQ(a.appends(), 1u);
  EXPECT_EQ(a.f->shell->events_named("mail-changed").size() >= 1, true);
  // The last script ends only when the client closes, so the state is released before waiting for
  // the server.
  a.f.reset();
  EXPECT_TRUE(a.server.wait_done());
  for (const auto& e : a.server.errors()) ADD_FAILURE() << e;
}

TEST(OutboxFake, AProviderThatFilesSentMailItselfGetsNoCopy) {
  FakeImap a;
  // Nothing is scripted after the login, and the test judges only the outbox row and the number of
  // APPENDs.
  login(a.server.on_connection(), false).read_until_close();
  a.start("gmail");
  Compose c;
  c.account = kUser;
  c.to = kUser;
  a.queue(c);
  run_outbox_pass(*a.f->state);
  EXPECT_EQ(a.f->scalar("SELECT count(*) FROM outbox"), 0);
  EXPECT_EQ(a.appends(), 0u);
}

// Some servers keep a flag change private to the storing session until it leaves the folder:
// the Answered flag of the replied-to message is published by leaving it (UNSELECT where the
// server has it, else a read-only EXAMINE; never CLOSE, which would expunge).
TEST(OutboxFake, TheRepliedToFolderIsLeftAfterItsAnsweredFlag) {
  struct Case {
    std::string capabilities;
    // The full line with its tag: SELECT is a3 and the flag a4, so leaving is a5 and the APPEND
    // a6.
    std::string leave;
  } cases[] = {{"IMAP4rev1 UIDPLUS UNSELECT", "a5 UNSELECT"}, {"IMAP4rev1 UIDPLUS", "a5 EXAMINE \"INBOX\""}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.capabilities);
    // A fresh fixture for each case, so the APPEND count starts at zero and the tags at a1.
    FakeImap a;
    auto& s = login(a.server.on_connection(), false, k.capabilities)
                  .expect_line("a3 SELECT \"INBOX\"")
                  .send("* 4 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\na3 OK [READ-WRITE] klart\r\n")
                  .expect_line("a4 UID STORE 4 +FLAGS (\\Answered)")
                  .send("* 4 FETCH (UID 4 FLAGS (\\Answered))\r\na4 OK klart\r\n")
                  .expect_line(k.leave)
                  .send_line("a5 OK klart");
    append_sent(s, "a6").read_until_close();
    a.start("custom");
    Compose c;
    c.account = kUser;
    c.to = kUser;
    // UID 4 is the message the script expects to be flagged.
    c.reply_to = MsgRef{"inbox", 4};
    a.queue(c);
    run_outbox_pass(*a.f->state);
    EXPECT_EQ(a.f->scalar("SELECT count(*) FROM outbox"), 0);
    EXPECT_EQ(a.appends(), 1u);
    a.f.reset();
    EXPECT_TRUE(a.server.wait_done());
    for (const auto& e : a.server.errors()) ADD_FAILURE() << e;
    for (const auto& l : a.server.lines()) EXPECT_EQ(l.find("CLOSE"), std::string::npos) << l;
  }
}
