// Sending through the outbox against the real test servers: the message reaches the
// recipient's INBOX and the Sent folder, undo, a refused login, a server that is down for a
// while, replies, drafts, and two passes at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "commands/dispatcher.h"
#include "mail/compose.h"
#include "mail/render.h"
#include "mailserver_helpers.h"
#include "outbox/worker.h"
#include "python_mail.h"
#include "smtp/failure.h"
#include "state/login_problems.h"
#include "state/passwords.h"
#include "state_fixture.h"
#include "store/outbox_rows.h"
#include "switchable_relay.h"
#include "sync/bodies.h"
#include "sync/folder_sync.h"
#include "sync/wake.h"
#include "test_account.h"

using namespace vrel;
using namespace vrel::test;

namespace {

// One account on the main servers, sending to itself over STARTTLS.
struct Sender : StateFixture {
  std::string user;
  // The account is built from the parameter `u`, not from the member `user`: the base class is
  // initialised before the members, so `user` does not exist yet while the lambda runs.
  explicit Sender(const MailServerEnv& env, const std::string& u)
      : StateFixture({[&] {
          Account a = sending_account(env, u);
          // The display name ends up in the From header; the first test reads it back as
          // `from_name`.
          a.name = "Anna Avsändare";
          return a;
        }()}),
        user(u) {
    // Remembering the password here lets each test send at once; the test of a refused login
    // overwrites it with a wrong one afterwards.
    remember_password(*state, user, mailserver_password(user));
    install_outbox();
  }

  // Runs a command through the dispatcher and waits for its answer, since the work may end on
  // another thread. The text comes back for a success and for an error alike, so a caller that
  // must tell them apart passes `ok`.
  std::string command(const std::string& name, nlohmann::json args, bool* ok = nullptr) {
    auto r = std::make_shared<RecordingResponder>();
    // Shares the fixture's state pointer, so the command changes the same store and accounts that
    // the test reads.
    auto managed = std::make_shared<Managed>(Managed{state});
    EXPECT_TRUE(dispatch_command(managed, Request{name, std::move(args), false, r}));
    EXPECT_TRUE(r->wait(60000));
    if (ok) *ok = r->ok();
    return r->text();
  }
  // Queues a message with the send_email command, whose answer is the id of the new outbox row. A
  // refused message fails the test here and gives -1, as there is no number to read.
  int64_t send(const nlohmann::json& compose) {
    bool ok = false;
    std::string answer = command("send_email", {{"compose", compose}}, &ok);
    EXPECT_TRUE(ok) << answer;
    return ok ? std::stoll(answer) : -1;
  }
  // Ends the undo window or the wait for a retry without sleeping. Rows in 'password' or 'error'
  // are left out on purpose: they are parked, and a test of parking would prove nothing if this
  // made them due.
  void make_due() { exec("UPDATE outbox SET send_after=0 WHERE status IN ('queued','waiting')"); }
  std::string status(int64_t id) {
    std::lock_guard lock(state->db_mu);
    auto st = state->db.prepare("SELECT status FROM outbox WHERE id=" + std::to_string(id));
    return *st->step() ? st->text(0) : "<none>";
  }
  // The message as the outbox keeps it. Read it before the pass that sends the row, because the
  // row is deleted then; a missing row and a failed read both give an empty string.
  std::string stored_raw(int64_t id) {
    std::lock_guard lock(state->db_mu);
    auto row = store::read_outbox_row(state->db, id);
    return row.ok() && *row ? (**row).raw : std::string();
  }
};

// Looks for the tag anywhere in the raw message, headers and body, not in a decoded subject. The
// tag must therefore be plain ASCII that no header encoding changes.
std::vector<StoredMessage> with_subject(const std::vector<StoredMessage>& all, const std::string& tag) {
  std::vector<StoredMessage> out;
  for (const auto& m : all)
    if (m.raw.find(tag) != std::string::npos) out.push_back(m);
  return out;
}

// Evens out line ends before a comparison. Only the pair CR LF is replaced, so a stray CR stays in
// the text and still makes the comparison fail.
std::string crlf_to_lf(std::string s) { return std::regex_replace(s, std::regex("\r\n"), "\n"); }

// Compares the whole flag, backslash and case included: "\\Seen" matches, "Seen" does not.
bool has_flag(const StoredMessage& m, const std::string& flag) {
  return std::find(m.flags.begin(), m.flags.end(), flag) != m.flags.end();
}

// Creates the folders above the file first, so callers can name subfolders that do not exist yet.
// The stream is a temporary, closed at the end of its statement, so the bytes are written before
// the path is handed out.
std::string write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
  return p.string();
}

}  // namespace

TEST(OutboxServer, SentMessageArrivesAndIsFiledInSent) {
  VREL_REQUIRE_MAILSERVER(env);
  const std::string user = env.special_use_users[4];
  // The check below that the stored Sent folder holds exactly one message needs a mailbox that
  // starts out empty.
  ASSERT_TRUE(mailserver_clear(user));
  Sender s(env, user);
  ASSERT_TRUE(sync_folder(*s.state, user, "inbox").ok());  // the folders are known, as after start-up
  // The tests share this user, so a fresh tag tells this message from those of other tests.
  const std::string tag = mailserver_unique_tag();
  TempDir files;
  // The length is given because the literal holds a NUL byte: without it the string would end
  // after "%PDF-1.4". The 17 bytes are 8 for that, the NUL, 0xff, and 7 for " binär", whose ä
  // takes two bytes in UTF-8.
  const std::string pdf(std::string("%PDF-1.4\0\xff binär", 17) + std::string(100000, 'q'));
  // The blanks around the subject and the HTML are deliberate: the checks below expect both
  // trimmed, while the body must keep its final line end.
  const nlohmann::json compose = {{"account", user},
                                  {"to", "Jag Själv <" + user + ">"},
                                  {"cc", "kopia@annan.example"},
                                  {"subject", " Prov " + tag + " åäö "},
                                  {"body", "Hej!\nRad två med en lång rad " + std::string(100, 'x') + "\n"},
                                  {"body_html", " <p>Hej <b>där</b></p> "},
                                  {"attachments", {write_file(files.path() / "Årsrapport 2024.pdf", pdf)}}};
  const int64_t id = s.send(compose);
  EXPECT_EQ(s.status(id), "queued");
  // Kept now for the comparison with the received copy, as the row will be gone after the send.
  const std::string raw = s.stored_raw(id);
  run_outbox_pass(*s.state);  // still inside the undo window
  EXPECT_EQ(s.status(id), "queued");

  s.make_due();
  // Drops the events of queueing and of the early pass, so that the single "sent" below can only
  // come from the pass that follows.
  s.shell->clear_events();
  run_outbox_pass(*s.state);
  EXPECT_EQ(s.status(id), "<none>");
  auto sent = s.shell->events_named("sent");
  ASSERT_EQ(sent.size(), 1u);
  // The event carries the row id as text, which is how a listener knows which queued message went
  // out.
  EXPECT_EQ(sent[0].payload, std::to_string(id));

  // The recipient's copy is the stored message byte for byte, and both readers agree on it.
  auto inbox = with_subject(mailserver_messages(user, "INBOX"), tag);
  ASSERT_EQ(inbox.size(), 1u);
  // Line ends are evened out on both sides, so this holds for every byte but those.
  EXPECT_EQ(crlf_to_lf(inbox[0].raw), crlf_to_lf(raw));
  auto ours = render_message(inbox[0].raw);
  ASSERT_TRUE(ours.ok()) << ours.error().message;
  // A second parser, independent of the program's own, so that a mistake shared by our writer and
  // our reader would still show.
  auto py = python_parse_mail(inbox[0].raw);
  EXPECT_EQ(ours->subject, "Prov " + tag + " åäö");
  EXPECT_EQ(crlf_to_lf(ours->text), compose["body"].get<std::string>());
  EXPECT_EQ(crlf_to_lf(py["text"].get<std::string>()), compose["body"].get<std::string>());
  EXPECT_EQ(ours->html.value_or(""), py["html"].get<std::string>());
  // The fragment was given without a document around it. Finding it directly before the closing
  // tags shows both the trimming and the wrapping.
  EXPECT_NE(ours->html.value_or("").find("<p>Hej <b>där</b></p></div></body></html>"), std::string::npos);
  ASSERT_EQ(ours->attachments.size(), 1u);
  EXPECT_EQ(ours->attachments[0].name, "Årsrapport 2024.pdf");
  EXPECT_EQ(ours->attachments[0].mime, "application/pdf");
  // The size is that of the decoded file, 17 + 100000 = 100017 bytes, not of the longer base64
  // text in the message.
  EXPECT_EQ(ours->attachments[0].size, pdf.size());
  ASSERT_EQ(py["attachments"].size(), 1u);
  EXPECT_EQ(py["attachments"][0]["name"], "Årsrapport 2024.pdf");
  EXPECT_EQ(py["attachments"][0]["bytes"].get<std::string>(), pdf);
  // Only the To recipient is expected here; the Cc address is checked in the envelope and among
  // the contacts.
  ASSERT_EQ(ours->to.size(), 1u);
  EXPECT_EQ(ours->to[0].name, "Jag Själv");
  EXPECT_EQ(ours->from_name, "Anna Avsändare");

  // Envelope: both recipients, from the account.
  for (const auto& m : mailserver_smtp_spool())
    if (m.raw.find(tag) != std::string::npos) {
      EXPECT_EQ(m.envelope["mail_from"], user);
      // The envelope has bare addresses without display names, To before Cc.
      EXPECT_EQ(m.envelope["rcpt_tos"], nlohmann::json({user, "kopia@annan.example"}));
    }

  // Filed in Sent with \Seen, and the stored Sent folder was synchronised.
  auto sent_copies = with_subject(mailserver_messages(user, "Sent"), tag);
  ASSERT_EQ(sent_copies.size(), 1u);
  EXPECT_TRUE(has_flag(sent_copies[0], "\\Seen"));
  EXPECT_EQ(s.scalar("SELECT count(*) FROM messages WHERE folder='sent'"), 1);
  // Sending also records the recipient as a contact, here one that occurs only in Cc.
  EXPECT_EQ(s.scalar("SELECT count(*) FROM contacts WHERE addr='kopia@annan.example'"), 1);
}

TEST(OutboxServer, CancelInsideTheUndoWindowSendsNothing) {
  VREL_REQUIRE_MAILSERVER(env);
  const std::string user = env.special_use_users[4];
  Sender s(env, user);
  const std::string tag = mailserver_unique_tag();
  const nlohmann::json compose = {{"account", user}, {"to", user}, {"subject", "Ångrat " + tag}, {"body", "nej"}};
  const int64_t id = s.send(compose);
  // Cancelling answers with the whole message as a compose record, so that the user can go on
  // writing it.
  const std::string back = s.command("cancel_send", {{"id", id}});
  auto c = read_compose_record(back);
  ASSERT_TRUE(c.ok()) << back;
  EXPECT_EQ(c->subject, "Ångrat " + tag);
  // The first cancel removed the row, so a second finds nothing and answers null instead of an
  // error.
  EXPECT_EQ(s.command("cancel_send", {{"id", id}}), "null");
  // Makes due whatever might be left. Without this, a row that survived the cancel would stay
  // inside its undo window and the empty spool would prove nothing.
  s.make_due();
  run_outbox_pass(*s.state);
  EXPECT_EQ(mailserver_spooled_with(tag), 0u);
}

TEST(OutboxServer, RefusedLoginParksTheRowUntilTheNewPassword) {
  VREL_REQUIRE_MAILSERVER(env);
  const std::string user = env.special_use_users[4];
  Sender s(env, user);
  // Replaces the right password that the constructor remembered, so the server refuses the login.
  remember_password(*s.state, user, "fel-lösenord");
  const std::string tag = mailserver_unique_tag();
  const int64_t id = s.send({{"account", user}, {"to", user}, {"subject", "Losen " + tag}, {"body", "x"}});
  // A second row for the same account shows that one refusal parks everything the account has
  // queued, not just the message being sent.
  const int64_t second = s.send({{"account", user}, {"to", user}, {"subject", "Losen2 " + tag}, {"body", "x"}});
  s.make_due();
  s.shell->clear_events();
  run_outbox_pass(*s.state);
  EXPECT_EQ(s.status(id), "password");
  EXPECT_EQ(s.status(second), "password");  // parked without a second login attempt
  auto failed = s.shell->events_named("send-failed");
  // One event for two parked rows: the user hears about the password once.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].payload.find("\"kind\":\"auth\""), std::string::npos);
  EXPECT_EQ(s.shell->events_named("auth-changed").size(), 1u);
  // The bare tag is in both subjects, so this covers both messages.
  EXPECT_EQ(mailserver_spooled_with(tag), 0u);

  // The user types the right password: it is tested, stored, and the parked rows go out.
  bool ok = false;
  const std::string changed =
      s.command("change_password", {{"id", user}, {"password", mailserver_password(user)}}, &ok);
  ASSERT_TRUE(ok) << changed;
  // The command itself puts the rows back in the queue; no pass has run in between.
  EXPECT_EQ(s.status(id), "queued");
  // No make_due before this pass: the rows must already be due after the password change, not wait
  // out a new delay.
  run_outbox_pass(*s.state);
  EXPECT_EQ(s.status(id), "<none>");
  EXPECT_EQ(s.status(second), "<none>");
  // The word before the tag keeps the counts apart: "Losen " followed by the tag does not occur in
  // the subject that starts with "Losen2 ".
  EXPECT_EQ(mailserver_spooled_with("Losen " + tag), 1u);
  EXPECT_EQ(mailserver_spooled_with("Losen2 " + tag), 1u);
}

TEST(OutboxServer, QueuedWhileTheServerIsDownGoesOutOnceWhenItIsBack) {
  VREL_REQUIRE_MAILSERVER(env);
  const std::string user = env.special_use_users[4];
  test::SwitchableRelay relay(env.smtp_host, env.smtp_starttls_port);  // off: the server is "down"
  Sender s(env, user);
  {
    // The account is redirected after the fixture has built it, under the lock that guards the
    // accounts. The block releases the lock before any command or pass runs.
    std::unique_lock lock(s.state->accounts_mu);
    s.state->accounts[0].smtp_host = "127.0.0.1";  // named in the test certificate
    // The relay has its port while still off, so the account can point at it now and needs no
    // change when the server comes back.
    s.state->accounts[0].smtp_port = relay.port();
  }
  const std::string tag = mailserver_unique_tag();
  const int64_t id = s.send({{"account", user}, {"to", user}, {"subject", "Nere " + tag}, {"body", "x"}});
  s.make_due();
  s.shell->clear_events();
  run_outbox_pass(*s.state);
  EXPECT_EQ(s.status(id), "waiting");
  EXPECT_FALSE(s.state->online.load());
  std::vector<std::string> names;
  for (const auto& e : s.shell->events()) names.push_back(e.name);
  // The whole list is compared, so a missing, extra or reordered event fails. "net" reports the
  // change to offline and comes before the failure of the message.
  EXPECT_EQ(names, (std::vector<std::string>{"outbox", "net", "send-failed", "outbox"}));
  run_outbox_pass(*s.state);  // not due again for 20 seconds
  EXPECT_EQ(s.status(id), "waiting");

  ASSERT_TRUE(relay.on());
  // Skips the retry delay that the failed attempt set.
  s.make_due();
  run_outbox_pass(*s.state);
  // The second pass would send the message again if the first had left its row behind; the count
  // of one below depends on both.
  run_outbox_pass(*s.state);
  EXPECT_EQ(s.status(id), "<none>");
  EXPECT_TRUE(s.state->online.load());
  EXPECT_EQ(mailserver_spooled_with(tag), 1u);
}

// The incoming server's port as the outgoing one: the real Dovecot greets as IMAP. The row is an
// error that names the server and the port, is not retried, and the program stays online.
TEST(OutboxServer, AnIncomingServerAsTheOutgoingOneMakesTheRowAnErrorNotNoInternet) {
  VREL_REQUIRE_MAILSERVER(env);
  const std::string user = env.special_use_users[4];
  Sender s(env, user);
  {
    std::unique_lock lock(s.state->accounts_mu);
    // The connection itself succeeds here, unlike with a server that is down; only the greeting is
    // of the wrong protocol. That difference decides between 'error' and 'waiting'.
    s.state->accounts[0].smtp_host = env.host;
    s.state->accounts[0].smtp_port = env.starttls_port;
  }
  const std::string tag = mailserver_unique_tag();
  const int64_t id = s.send({{"account", user}, {"to", user}, {"subject", "Imap " + tag}, {"body", "x"}});
  s.make_due();
  s.shell->clear_events();
  run_outbox_pass(*s.state);
  EXPECT_EQ(s.status(id), "error");
  EXPECT_TRUE(s.state->online.load());
  std::vector<std::string> names;
  for (const auto& e : s.shell->events()) names.push_back(e.name);
  // The same sequence as for a server that is down, but without "net": the online state did not
  // change.
  EXPECT_EQ(names, (std::vector<std::string>{"outbox", "send-failed", "outbox"}));
  // "@@" stands in for the server's reply, which the test does not know word for word. The text
  // before it, with host and port filled in, is what the stored error must begin with.
  const std::string sentence = smtp::unreadable_reply_message(env.host, env.starttls_port, "@@");
  std::string error;
  {
    std::lock_guard lock(s.state->db_mu);
    auto st = s.state->db.prepare("SELECT error FROM outbox WHERE id=" + std::to_string(id));
    if (*st->step()) error = st->text(0);
  }
  // `rfind` with position 0 can match only at the very start, so this is a test for a prefix.
  EXPECT_EQ(error.rfind(sentence.substr(0, sentence.find("@@")), 0), 0u) << error;
  // An IMAP greeting begins with "* OK "; the quotation mark before it shows that the error quotes
  // what the server said.
  EXPECT_NE(error.find("\"* OK "), std::string::npos) << error;
  // The largest possible time means that the row never comes due by itself.
  EXPECT_EQ(s.scalar("SELECT send_after FROM outbox WHERE id=" + std::to_string(id)), INT64_MAX);

  // Parked: later passes leave it alone and the program never goes offline over it.
  s.shell->clear_events();
  run_outbox_pass(*s.state);
  EXPECT_EQ(s.status(id), "error");
  // Not even an "outbox" event: a pass with nothing to send is silent.
  EXPECT_TRUE(s.shell->events().empty());
  EXPECT_EQ(mailserver_spooled_with(tag), 0u);
}

TEST(OutboxServer, AReplyIsThreadedAndMarkedAnswered) {
  VREL_REQUIRE_MAILSERVER(env);
  const std::string user = env.special_use_users[4];
  // The uid is taken from the first message in INBOX further down, which is the seeded one only if
  // the mailbox was empty.
  ASSERT_TRUE(mailserver_clear(user));
  const std::string tag = mailserver_unique_tag();
  SeedMessage original;
  // The original already has a References line of its own, so the reply must extend a chain and
  // not just start one.
  original.raw = "From: Bo <bo@annan.example>\r\nTo: " + user + "\r\nSubject: Fraga " + tag +
                 "\r\nDate: Mon, 01 Jan 2024 10:00:00 +0000\r\nMessage-ID: <fraga-" + tag +
                 "@annan.example>\r\nReferences: <tidigare@annan.example>\r\n\r\nHur går det?\r\n";
  ASSERT_TRUE(mailserver_seed(user, "INBOX", {original}));
  Sender s(env, user);
  ASSERT_TRUE(sync_folder(*s.state, user, "inbox").ok());
  const uint32_t uid = mailserver_messages(user, "INBOX").at(0).uid;
  ASSERT_TRUE(fetch_body(*s.state, user, "inbox", uid).ok());  // opened once, so a copy is stored

  const int64_t id = s.send({{"account", user}, {"to", user}, {"subject", "Sv: Fraga " + tag}, {"body", "Bra!"},
                             {"reply_to", {{"folder", "inbox"}, {"uid", uid}}}});
  s.make_due();
  s.shell->clear_events();
  run_outbox_pass(*s.state);
  EXPECT_EQ(s.status(id), "<none>");
  // The mark in the local store; the flag on the server is checked separately below.
  EXPECT_EQ(s.scalar("SELECT answered FROM messages WHERE folder='inbox' AND uid=" + std::to_string(uid)), 1);
  auto names = s.shell->events();
  // The size of the list means "not found". `changed` becomes the first "mail-changed"; if there
  // is none it stays at the size, which cannot be less than `sent`, and the check fails.
  size_t changed = names.size(), sent = names.size();
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].name == "mail-changed" && changed == names.size()) changed = i;
    if (names[i].name == "sent") sent = i;
  }
  // The answered mark must be announced before the send is, so that a view refreshed by the first
  // event is right when "sent" arrives.
  EXPECT_LT(changed, sent);

  bool answered = false;
  // Found by uid, because the reply sent to the same user now lies in this INBOX too.
  for (const auto& m : mailserver_messages(user, "INBOX"))
    if (m.uid == uid) answered = has_flag(m, "\\Answered");
  EXPECT_TRUE(answered);
  // The "Sv: " picks out the reply, since the original's subject has the same words and tag
  // without it.
  auto reply = with_subject(mailserver_messages(user, "INBOX"), "Sv: Fraga " + tag);
  ASSERT_EQ(reply.size(), 1u);
  auto r = render_message(reply[0].raw);
  ASSERT_TRUE(r.ok());
  // The line breaks on both sides pin down a whole header line: the value is complete and nothing
  // follows it.
  EXPECT_NE(reply[0].raw.find("\r\nIn-Reply-To: <fraga-" + tag + "@annan.example>\r\n"), std::string::npos);
  // The original's own references come first and its Message-ID last, the order in which readers
  // rebuild a thread.
  EXPECT_NE(reply[0].raw.find("\r\nReferences: <tidigare@annan.example> <fraga-" + tag + "@annan.example>\r\n"),
            std::string::npos);
}

// "Forward as attachment" of a received message (long header lines, an 8-bit UTF-8 text, a
// PDF inside), forwarded on by Vrel through the real servers: another program reads the
// message inside, its headers, text and PDF byte for byte.
TEST(OutboxServer, AForwardedMessageInsideAForwardedMailIsReadAsAMessage) {
  VREL_REQUIRE_MAILSERVER(env);
  const std::string user = env.special_use_users[4];
  ASSERT_TRUE(mailserver_clear(user));
  const std::string tag = mailserver_unique_tag();
  const std::string pdf = std::string("%PDF-1.4\n\0\x01\xfe\xff binär del\n%%EOF\n", 33) + std::string(3000, 'p');
  std::string pdf_b64;
  {
    // Removes the data URI's prefix and cuts the base64 into lines of 76 characters, the longest
    // MIME allows. The last piece gets a line break too, so that the closing boundary appended to
    // it later starts on a line of its own.
    const std::string all = data_uri("x", pdf).substr(std::string("data:x;base64,").size());
    for (size_t i = 0; i < all.size(); i += 76) pdf_b64 += all.substr(i, 76) + "\r\n";
  }
  // The runs of letters only give the header a realistic length: nearly 500 characters on one
  // line, well over the usual 78 but under the hard limit of 998.
  const std::string dkim = "v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org; s=sel; h=from:to:subject:date; bh=" +
                           std::string(44, 'B') + "; b=" + std::string(344, 'S');
  const std::string received = "from mail.example.org (mail.example.org [192.0.2.1]) by mx.annan.example (Postfix) "
                               "with ESMTPS id 4ABC123 for <bo@annan.example>; Mon, 1 Jan 2024 10:00:00 +0100";
  // Has no line end after the last word: the line break before the next boundary belongs to the
  // boundary, not to the text.
  const std::string text = "Hej Bo!\r\nHär är kvittot för maj.\r\nMed vänliga hälsningar\r\nÅsa";
  const std::string inner =
      "Received: " + received + "\r\nDKIM-Signature: " + dkim +
      "\r\nFrom: =?utf-8?q?=C3=85sa?= <asa@example.org>\r\nTo: bo@annan.example\r\n"
      "Subject: =?utf-8?q?Kvitto_f=C3=B6r_maj?=\r\nDate: Mon, 01 Jan 2024 10:00:00 +0100\r\n"
      "Message-ID: <kvitto@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"inre\"\r\n\r\n"
      "--inre\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + text +
      "\r\n--inre\r\nContent-Type: application/pdf; name=\"kvitto.pdf\"\r\n"
      "Content-Disposition: attachment; filename=\"kvitto.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      pdf_b64 + "--inre--\r\n";
  SeedMessage outer;
  outer.raw = "From: Bo <bo@annan.example>\r\nTo: " + user + "\r\nSubject: Fwd: Kvitto " + tag +
              "\r\nDate: Tue, 02 Jan 2024 09:00:00 +0100\r\nMessage-ID: <fwd-" + tag + "@annan.example>\r\n"
              "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"yttre\"\r\n\r\n"
              "--yttre\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSe bifogat.\r\n"
              "--yttre\r\nContent-Type: message/rfc822\r\nContent-Disposition: attachment\r\n"
              "Content-Transfer-Encoding: 8bit\r\n\r\n" + inner + "\r\n--yttre--\r\n";
  ASSERT_TRUE(mailserver_seed(user, "INBOX", {outer}));
  Sender s(env, user);
  ASSERT_TRUE(sync_folder(*s.state, user, "inbox").ok());
  const uint32_t uid = mailserver_messages(user, "INBOX").at(0).uid;

  // `forward_attachments` holds positions in the attachment list of the received message. The
  // message inside is its only attachment, so its position is 0.
  const int64_t id = s.send({{"account", user}, {"to", user}, {"subject", "Vb: Kvitto " + tag},
                             {"body", "Till dig, Anna."}, {"forward_of", {{"folder", "inbox"}, {"uid", uid}}},
                             {"forward_attachments", {0}}});
  s.make_due();
  run_outbox_pass(*s.state);
  EXPECT_EQ(s.status(id), "<none>");

  // "Vb: " tells the forwarded mail from the seeded one in the same INBOX, whose subject says
  // "Fwd: ".
  auto got = with_subject(mailserver_messages(user, "INBOX"), "Vb: Kvitto " + tag);
  ASSERT_EQ(got.size(), 1u);
  // MIME does not allow base64 for a message/rfc822 part, and readers may then show it as an
  // unreadable file. The 8-bit text inside calls for 8bit instead.
  EXPECT_NE(got[0].raw.find("Content-Type: message/rfc822\r\nContent-Transfer-Encoding: 8bit\r\n"), std::string::npos);
  auto py = python_parse_mail(got[0].raw);
  EXPECT_EQ(py["defects"].size(), 0u) << py["defects"].dump();
  EXPECT_EQ(crlf_to_lf(py["text"].get<std::string>()), "Till dig, Anna.");
  ASSERT_EQ(py["attachments"].size(), 1u);
  const auto& att = py["attachments"][0];
  EXPECT_EQ(att["type"], "message/rfc822");
  // The received part has no file name, so the program supplies a numbered one.
  EXPECT_EQ(att["name"], "bifogat-vrel-1.eml");
  // Stops here if the parser did not read the part as a message, because indexing a constant JSON
  // object with a missing key is undefined.
  ASSERT_TRUE(att.contains("message")) << att.dump();
  const auto& m = att["message"];
  std::map<std::string, std::string> headers;
  // A repeated header would keep only its last value; those checked below occur once each in the
  // inner message.
  for (const auto& h : m["headers"]) headers[h[0]] = h[1];
  EXPECT_EQ(headers["Subject"], "Kvitto för maj");
  EXPECT_EQ(headers["From"], "Åsa <asa@example.org>");
  EXPECT_EQ(headers["Message-ID"], "<kvitto@example.org>");
  EXPECT_EQ(headers["Received"], received);
  EXPECT_EQ(headers["DKIM-Signature"], dkim);
  EXPECT_EQ(crlf_to_lf(m["text"].get<std::string>()), crlf_to_lf(text));
  ASSERT_EQ(m["attachments"].size(), 1u);
  EXPECT_EQ(m["attachments"][0]["name"], "kvitto.pdf");
  // The PDF's bytes survive the base64 of the inner message, which must have been carried along
  // unchanged.
  EXPECT_EQ(m["attachments"][0]["bytes"].get<std::string>(), pdf);
  // Vrel itself reads it as before.
  auto ours = render_message(got[0].raw);
  ASSERT_TRUE(ours.ok());
  // The inner message counts as one attachment; its PDF is not listed beside it.
  ASSERT_EQ(ours->attachments.size(), 1u);
  EXPECT_EQ(ours->attachments[0].mime, "message/rfc822");
}

TEST(OutboxServer, ADraftSavedTwiceLeavesOneDraftAndReopensWithItsAttachments) {
  VREL_REQUIRE_MAILSERVER(env);
  const std::string user = env.special_use_users[4];
  ASSERT_TRUE(mailserver_clear(user));
  Sender s(env, user);
  TempDir files;
  // Two files of the same name from different folders: both must come back.
  const std::string a = write_file(files.path() / "a" / "bild.png", std::string("\x89PNG\r\n\x1a\n första", 17));
  const std::string b = write_file(files.path() / "b" / "bild.png", std::string("\x89PNG\r\n\x1a\n andra!", 17));
  // The second recipient is no address. A draft must be savable half finished, so this is accepted
  // here where a send would need real addresses.
  nlohmann::json compose = {{"account", user},
                            {"to", "Bo <bo@annan.example>, inte en adress"},
                            {"cc", ""},
                            {"subject", "Utkast"},
                            {"body", "Text"},
                            {"body_html", "<p>Text</p>"},
                            {"attachments", {a, b}}};
  bool ok = false;
  EXPECT_EQ(s.command("save_draft", {{"compose", compose}}, &ok), "null");
  ASSERT_TRUE(ok);
  auto drafts = mailserver_messages(user, "Drafts");
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_TRUE(has_flag(drafts[0], "\\Draft") && has_flag(drafts[0], "\\Seen"));
  const uint32_t first = drafts[0].uid;

  compose["subject"] = "Utkast 2";
  // Names the draft that this save replaces; without it the second save would add a draft beside
  // the first.
  compose["draft_uid"] = first;
  EXPECT_EQ(s.command("save_draft", {{"compose", compose}}, &ok), "null");
  drafts = mailserver_messages(user, "Drafts");
  ASSERT_EQ(drafts.size(), 1u);
  // A message on an IMAP server cannot be edited in place: the new text is stored as a new message
  // with its own uid and the old one is removed.
  EXPECT_NE(drafts[0].uid, first);
  // The old draft must leave the local store as well, or the list would show a message that the
  // server no longer has.
  EXPECT_EQ(s.scalar("SELECT count(*) FROM messages WHERE folder='drafts' AND uid=" + std::to_string(first)), 0);

  const std::string answer = s.command("draft_to_compose", {{"account", user}, {"uid", drafts[0].uid}}, &ok);
  ASSERT_TRUE(ok) << answer;
  auto back = read_compose_record(answer);
  ASSERT_TRUE(back.ok()) << answer;
  // The piece that was not an address is gone after the round trip; the real recipient is kept
  // with its name.
  EXPECT_EQ(back->to, "Bo <bo@annan.example>");
  EXPECT_EQ(back->subject, "Utkast 2");
  EXPECT_EQ(back->body_html, std::optional<std::string>("<p>Text</p>"));
  // The reopened draft carries its own uid, so that the next save replaces it in turn.
  EXPECT_EQ(back->draft_uid, std::optional<uint32_t>(drafts[0].uid));
  ASSERT_EQ(back->attachments.size(), 2u);
  // Both attachments are called bild.png, so they need different paths, or the second would
  // overwrite the first.
  EXPECT_NE(back->attachments[0], back->attachments[1]);
  auto read = [](const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  // The contents are compared one by one, which also shows that the attachments keep their order.
  EXPECT_EQ(read(back->attachments[0]), read(a));
  EXPECT_EQ(read(back->attachments[1]), read(b));
}

TEST(OutboxServer, AReopenedDraftGivesItsTextBackWithTheLineEndsItWasWrittenWith) {
  VREL_REQUIRE_MAILSERVER(env);
  const std::string user = env.special_use_users[4];
  ASSERT_TRUE(mailserver_clear(user));
  Sender s(env, user);
  // As the compose view writes it: LF only, an empty line, a line of blanks, no line end last.
  const std::string body = "Hej Bo,\n\nkaffe på fredag?\n   \nAnna";
  // The body comes back differently for a draft of plain text alone and for one that also has
  // HTML, so both are tried.
  for (const bool with_html : {false, true}) {
    SCOPED_TRACE(with_html);
    nlohmann::json compose = {{"account", user}, {"to", "Bo <bo@annan.example>"}, {"cc", ""},
                              {"subject", "Utkast"}, {"body", body}, {"attachments", nlohmann::json::array()}};
    if (with_html) compose["body_html"] = "<p>Hej Bo,</p><p>kaffe på fredag?</p><p>Anna</p>";
    bool ok = false;
    EXPECT_EQ(s.command("save_draft", {{"compose", compose}}, &ok), "null");
    ASSERT_TRUE(ok);
    auto drafts = mailserver_messages(user, "Drafts");
    ASSERT_FALSE(drafts.empty());
    // The draft of the first turn is still in the folder during the second, so the last one listed
    // is taken.
    const uint32_t uid = drafts.back().uid;
    // The search ends before the å, which may be encoded; it only shows that the text is in the
    // stored draft.
    EXPECT_NE(drafts.back().raw.find("kaffe p"), std::string::npos);

    const std::string answer = s.command("draft_to_compose", {{"account", user}, {"uid", uid}}, &ok);
    ASSERT_TRUE(ok) << answer;
    auto back = read_compose_record(answer);
    ASSERT_TRUE(back.ok()) << answer;
    // Messages travel with CR LF line ends, and none of those CRs may reach the compose view.
    EXPECT_EQ(back->body.find('\r'), std::string::npos) << back->body;
    // A plain text part always ends with a line end, which comes back as one LF.
    EXPECT_EQ(back->body, with_html ? body : body + "\n");
  }
}

TEST(OutboxServer, TwoPassesAtOnceSendEachMessageOnce) {
  VREL_REQUIRE_MAILSERVER(env);
  const std::string user = env.special_use_users[4];
  Sender s(env, user);
  const std::string tag = mailserver_unique_tag();
  for (int i = 0; i < 4; ++i)
    s.send({{"account", user}, {"to", user}, {"subject", "Samtidigt " + std::to_string(i) + " " + tag}, {"body", "x"}});
  s.make_due();
  // Both passes work on the same state and find the same four due rows. Each row must be claimed
  // by one of them alone, whichever comes first.
  std::thread other([&] { run_outbox_pass(*s.state); });
  run_outbox_pass(*s.state);
  // The pass on this thread may return while the other is still sending, so the rows are counted
  // only after both have ended.
  other.join();
  EXPECT_EQ(s.scalar("SELECT count(*) FROM outbox"), 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(mailserver_spooled_with("Samtidigt " + std::to_string(i) + " " + tag), 1u) << i;
}

TEST(OutboxServer, TheFlushAtQuitSendsAMessageStillInsideItsUndoWindow) {
  VREL_REQUIRE_MAILSERVER(env);
  const std::string user = env.special_use_users[4];
  Sender s(env, user);
  const std::string tag = mailserver_unique_tag();
  // make_due is left out on purpose: the row's time is still ahead when the flush runs.
  const int64_t id = s.send({{"account", user}, {"to", user}, {"subject", "Avslut " + tag}, {"body", "x"}});
  // Sends before it returns, as the checks directly after it need; a program about to quit has no
  // later pass to rely on.
  wake_queues(*s.state);
  EXPECT_EQ(s.status(id), "<none>");
  EXPECT_EQ(mailserver_spooled_with(tag), 1u);
}
