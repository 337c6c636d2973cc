// Servers that answer legally but oddly, or with intent to harm: merged FETCH responses, BYE in
// the middle of a command, endless data, trickled bytes, huge SEARCH answers, 8-bit search words.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "imap/session.h"
#include "scripted_transport.h"

using namespace vrel;
using namespace vrel::imap;
using namespace vrel::imap::test;

namespace {

ScriptedSession session(std::vector<Exchange> script, SessionOptions options = {}, std::size_t chunk = 1 << 16) {
  return scripted_session(std::move(script), options, chunk);
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A server that answers one byte at a time, slowly, and never finishes.
class TrickleTransport final : public ImapTransport {
 public:
  net::NetResult<std::size_t> read_some(char* buf, std::size_t) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    buf[0] = sent_++ < 5 ? "* OK "[sent_ - 1] : 'x';
    return std::size_t{1};
  }
  net::NetStatus write_all(std::string_view) override { return {}; }
  net::NetStatus start_tls() override { return {}; }
  std::size_t sent_ = 0;
};

}  // namespace

TEST(ImapSessionHostile, ResponsesAboutOneMessageAreMerged) {
  // A flag update may come before or after the data, with or without the UID.
  const std::string header = "Subject: Hej\r\n\r\n";
  const std::string data = "BODY[HEADER] {" + std::to_string(header.size()) + "}\r\n" + header;
  auto [w, s] = session({{"a1 UID FETCH 10,11 (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])\r\n",
                          "* 1 FETCH (UID 10 FLAGS (\\Seen))\r\n"
                          "* 1 FETCH (UID 10 FLAGS (\\Seen) RFC822.SIZE 5 " + data + ")\r\n"
                          "* 2 FETCH (FLAGS ())\r\n"
                          "* 2 FETCH (UID 11 FLAGS () " + data + ")\r\n"
                          "* 2 FETCH (FLAGS (\\Answered))\r\n"
                          "a1 OK done\r\n"}});
  std::vector<std::uint32_t> uids{10, 11};
  auto r = s.uid_fetch(SequenceSet::list(uids), kHeaderItems);
  ASSERT_TRUE(r.ok()) << r.failure().description;
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].uid, 10u);
  EXPECT_EQ((*r)[0].header_data(), header);
  EXPECT_EQ((*r)[0].rfc822_size, 5u);
  EXPECT_EQ((*r)[1].uid, 11u);
  EXPECT_EQ((*r)[1].header_data(), header);
  EXPECT_TRUE((*r)[1].has_flag("\\Answered"));  // the latest flags win

  // An EXPUNGE in between renumbers: sequence number 3 after it is the old 4.
  auto [w2, s2] = session({{"a1 FETCH 1:4 (UID FLAGS)\r\n",
                            "* 4 FETCH (UID 40 FLAGS ())\r\n* 2 EXPUNGE\r\n* 3 FETCH (FLAGS (\\Seen))\r\na1 OK\r\n"}});
  auto f = s2.fetch(SequenceSet::range(1, 4), kFlagItems);
  ASSERT_TRUE(f.ok());
  ASSERT_EQ(f->size(), 1u);
  EXPECT_EQ((*f)[0].uid, 40u);
  EXPECT_TRUE((*f)[0].has_flag("\\Seen"));
}

TEST(ImapSessionHostile, ByeAndStatusTextEndACommandAtOnce) {
  // A silent server after the BYE would be a read time-out; the BYE itself ends the command.
  auto [w, s] = session({{"a1 SELECT \"INBOX\"\r\n", "* 3 EXISTS\r\n* BYE Server shutting down\r\n"}});
  w->read_error = net::NetError(net::NetErrorKind::Io, "timed out", "reading: TimedOut");
  auto st = s.select("INBOX");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.failure().kind, FailureKind::ConnectionLost);
  EXPECT_TRUE(s.broken());

  // "{3}" at the end of status text is text: the NO is the answer.
  auto [w2, s2] = session({{"a1 SELECT \"Test\"\r\n", "a1 NO Mailbox doesn't exist: Test{3}\r\n"},
                           {"a2 NOOP\r\n", "a2 OK\r\n"}});
  w2->read_error = net::NetError(net::NetErrorKind::Io, "timed out", "reading: TimedOut");
  auto no = s2.select("Test");
  ASSERT_FALSE(no.ok());
  EXPECT_EQ(no.failure().kind, FailureKind::No);
  EXPECT_EQ(no.failure().description, "No Response: Mailbox doesn't exist: Test{3}");
  EXPECT_FALSE(s2.broken());
  EXPECT_TRUE(s2.noop().ok());
}

TEST(ImapSessionHostile, WhatOneCommandCollectsIsBounded) {
  SessionOptions small;
  small.max_untagged = 100;
  auto [w, s] = session({{"a1 NOOP\r\n", repeat("* 1 EXPUNGE\r\n", 150) + "a1 OK\r\n"}}, small);
  auto n = s.noop();
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.failure().kind, FailureKind::TooMuch);
  EXPECT_TRUE(s.broken());
  EXPECT_EQ(imap_error_record(n.failure()).kind, ErrorKind::Other);

  SessionOptions bytes;
  bytes.max_kept_bytes = 4096;
  auto [w2, s2] = session({{"a1 LIST \"\" *\r\n", repeat("* LIST () \"/\" Mapp\r\n", 300) + "a1 OK\r\n"}}, bytes);
  auto l = s2.list_all();
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.failure().kind, FailureKind::TooMuch);

  // Unsolicited data is dropped past a few entries; the command itself is fine.
  auto [w3, s3] = session({{"a1 NOOP\r\n", repeat("* 5 EXISTS\r\n", 1000) + "a1 OK\r\n"}});
  EXPECT_TRUE(s3.noop().ok());
  EXPECT_EQ(s3.unsolicited().size(), SessionOptions{}.max_unsolicited);
}

TEST(ImapSessionHostile, ACommandHasAnOverallDeadline) {
  SessionOptions o;
  o.command_deadline = std::chrono::milliseconds(300);
  ImapSession s(std::make_unique<TrickleTransport>(), o);
  const auto t0 = std::chrono::steady_clock::now();
  auto n = s.noop();
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.failure().kind, FailureKind::Io);
  EXPECT_EQ(imap_error_record(n.failure()).kind, ErrorKind::Offline);
  EXPECT_TRUE(s.broken());
  // Without the deadline the trickle would never end; the bound here only catches a hang.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

TEST(ImapSessionHostile, AMillionUidSearchAnswer) {
  std::string answer = "* SEARCH";
  for (std::uint32_t u = 1000000; u >= 1; --u) answer += " " + std::to_string(u);
  answer += "\r\na1 OK\r\n";
  auto [w, s] = session({{"a1 UID SEARCH UID 1:1000000\r\n", answer}});
  auto r = s.uid_search("UID 1:1000000");
  ASSERT_TRUE(r.ok()) << r.failure().description;
  ASSERT_EQ(r->size(), 1000000u);
  EXPECT_EQ(r->front(), 1u);
  EXPECT_EQ(r->back(), 1000000u);
  EXPECT_TRUE(std::is_sorted(r->begin(), r->end()));
}

TEST(ImapSessionHostile, EightBitSearchWordsGoAsLiterals) {
  using Arg = ImapSession::Arg;
  const std::vector<Arg> criteria = {Arg::atom("CHARSET"), Arg::atom("UTF-8"), Arg::atom("OR"), Arg::atom("FROM"),
                                     Arg::string("ångbåt"), Arg::atom("SUBJECT"), Arg::string("ångbåt")};
  auto [w, s] = session({{"a1 UID SEARCH CHARSET UTF-8 OR FROM {8}\r\n", "+ go on\r\n"},
                         {"ångbåt", ""},
                         {" SUBJECT {8}\r\n", "* 1 EXISTS\r\n+ \r\n"},
                         {"ångbåt", ""},
                         {"\r\n", "* SEARCH 4 2\r\na1 OK\r\n"}});
  auto r = s.uid_search(criteria);
  ASSERT_TRUE(r.ok()) << r.failure().description;
  EXPECT_EQ(*r, (std::vector<std::uint32_t>{2, 4}));
  EXPECT_TRUE(w->script.empty());

  // Refused before the literal: nothing more is sent and the session stays usable.
  auto [w2, s2] = session({{"a1 UID SEARCH CHARSET UTF-8 OR FROM {8}\r\n", "a1 NO [BADCHARSET (US-ASCII)] nej\r\n"},
                           {"a2 NOOP\r\n", "a2 OK\r\n"}});
  auto refused = s2.uid_search(criteria);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.failure().kind, FailureKind::No);
  EXPECT_TRUE(s2.noop().ok());

  // Plain ASCII words stay quoted strings on one line.
  auto [w3, s3] = session({{"a1 UID SEARCH OR FROM \"a\\\"b\" SUBJECT \"x\"\r\n", "* SEARCH\r\na1 OK\r\n"}});
  EXPECT_TRUE(s3.uid_search(std::vector<Arg>{Arg::atom("OR"), Arg::atom("FROM"), Arg::string("a\"b"),
                                             Arg::atom("SUBJECT"), Arg::string("x")})
                  .ok());
}
