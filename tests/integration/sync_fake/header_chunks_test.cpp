// The header fetch puts the next chunk's UID FETCH on the wire before it reads the answer of the
// one before, against a scripted server that answers only once the next command has arrived.
#include <gtest/gtest.h>

#include <functional>

#include "fake_account.h"
#include "sync/folder_sync.h"

using namespace vrel;
using namespace vrel::test;

namespace {

std::string uid_list(uint32_t hi, uint32_t lo) {
  std::string s;
  for (uint32_t u = hi; u >= lo; --u) s += (s.empty() ? "" : ",") + std::to_string(u);
  return s;
}

std::string fetch_line(const std::string& tag, uint32_t hi, uint32_t lo) {
  return tag + " UID FETCH " + uid_list(hi, lo) + " (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])";
}

std::string headers(uint32_t hi, uint32_t lo, const std::string& subject) {
  const std::string header = "Subject: " + subject + "\r\n\r\n";
  std::string s;
  for (uint32_t u = hi; u >= lo; --u)
    s += "* " + std::to_string(u) + " FETCH (UID " + std::to_string(u) + " FLAGS () BODY[HEADER] {" +
         std::to_string(header.size()) + "}\r\n" + header + ")\r\n";
  return s;
}

// Login, SELECT and the window of 120 new messages: then three chunks of headers.
FakeScript& up_to_the_headers(FakeScript& s) {
  std::string window;
  for (uint32_t i = 1; i <= 120; ++i) window += "* " + std::to_string(i) + " FETCH (UID " + std::to_string(i) + " FLAGS ())\r\n";
  return login(s)
      .expect_line("a4 SELECT \"INBOX\"")
      .send(select_reply("a4", 120))
      .expect_line("a5 FETCH 1:120 (UID FLAGS)")
      .send(window + "a5 OK klart\r\n");
}

}  // namespace

TEST(HeaderChunks, EveryChunkIsStoredWhicheverWayThePipelinedAnswersCome) {
  struct Case {
    const char* name;
    std::function<void(FakeScript&)> answers;  // once the first two commands have arrived
  } cases[] = {
      {"one after the other",
       [](FakeScript& s) {
         // The second command came before the first answer: a client that waits for each
         // answer before the next command never sends it.
         s.send(headers(120, 71, "x") + "a6 OK klart\r\n")
             .expect_line(fetch_line("a8", 20, 1))
             .send(headers(70, 21, "x") + "a7 OK klart\r\n")
             .send(headers(20, 1, "x") + "a8 OK klart\r\n");
       }},
      {"mixed",
       [](FakeScript& s) {
         // The server works on both at once: the second chunk's responses come in between, and
         // the second command is complete before the first.
         s.send(headers(120, 100, "x") + headers(70, 21, "x") + "a7 OK klart\r\n" + headers(99, 71, "x") +
                "a6 OK klart\r\n")
             .expect_line(fetch_line("a8", 20, 1))
             .send(headers(20, 1, "x") + "a8 OK klart\r\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAccount a;
    auto& s = up_to_the_headers(a.server.on_connection())
                  .expect_line(fetch_line("a6", 120, 71))
                  .expect_line(fetch_line("a7", 70, 21));
    c.answers(s);
    s.read_until_close();
    a.start();
    auto r = sync_folder(*a.f->state, kUser, "inbox");
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(a.f->scalar("SELECT count(*) FROM messages WHERE subject='x'"), 120);
    a.finish();
  }
}

TEST(HeaderChunks, ARefusalMidwayKeepsWhatCameBeforeAndTheConnectionStaysInStep) {
  FakeAccount a;
  up_to_the_headers(a.server.on_connection())
      .expect_line(fetch_line("a6", 120, 71))
      .expect_line(fetch_line("a7", 70, 21))
      .send(headers(120, 71, "x") + "a6 OK klart\r\n")
      .expect_line(fetch_line("a8", 20, 1))
      .send_line("a7 NO [UNAVAILABLE] upptagen")
      // The command that was ahead is answered all the same; what it brings is not stored.
      .send(headers(20, 1, "sen") + "a8 OK klart\r\n")
      .expect_line("a9 NOOP")
      .send("* 121 EXISTS\r\na9 OK klart\r\n")
      .read_until_close();
  a.start();
  auto& st = *a.f->state;
  auto r = sync_folder(st, kUser, "inbox");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Other);
  EXPECT_EQ(r.error().message, "E-postservern svarade med ett fel (No Response: upptagen).");
  EXPECT_EQ(a.f->scalar("SELECT count(*) FROM messages WHERE subject='x'"), 50);
  EXPECT_EQ(a.f->scalar("SELECT count(*) FROM messages"), 50);
  // The same connection goes on: the next command's answer is its own.
  auto next = with_connection(st, kUser, ConnectionKind::Sync, [](ImapConnection& c) -> Status {
    auto n = c.session.noop();
    if (!n) return imap::imap_error_record(n.failure());
    if (c.session.unsolicited().size() != 1) return AppError::other("answers out of step");
    return {};
  });
  EXPECT_TRUE(next.ok()) << next.error().message;
  a.finish();
  EXPECT_EQ(a.server.accepted(), 1u);
}
