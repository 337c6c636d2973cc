// Legal but unusual replies, and hostile ones, whole and byte by byte: names that look like NIL,
// status text that looks like a literal, huge SEARCH answers, oversized literals, endless frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imap/parser.h"
#include "parser_feed.h"

using namespace vrel::imap;
using vrel::imap::test::feed;
using vrel::imap::test::Outcome;

namespace {

// Whole and byte by byte must agree; answers the responses.
std::vector<Response> both(std::string_view bytes, ParserLimits limits = {}) {
  Outcome whole = feed(bytes, 0, limits);
  Outcome bytewise = feed(bytes, 1, limits);
  EXPECT_FALSE(whole.error) << bytes;
  EXPECT_EQ(whole.error, bytewise.error);
  EXPECT_EQ(whole.responses, bytewise.responses);
  return whole.responses;
}

}  // namespace

TEST(ImapParserOdd, LegalFormsThatLookLikeSomethingElse) {
  // mailbox = "INBOX" / astring: an unquoted NIL is a folder called NIL.
  auto nil = both("* LIST (\\HasNoChildren) \"/\" NIL\r\n* LIST () NIL nil\r\n");
  ASSERT_EQ(nil.size(), 2u);
  EXPECT_EQ(nil[0].list.name, "NIL");
  EXPECT_EQ(nil[1].list.name, "nil");
  EXPECT_FALSE(nil[1].list.delimiter);

  // Status text is text to its end: "{3}" there announces nothing.
  auto st = both("a4 NO Mailbox doesn't exist: Test{3}\r\n* OK [ALERT] wait {12}\r\n+ send {5}\r\n* BYE bye{1}\r\n");
  ASSERT_EQ(st.size(), 4u);
  EXPECT_EQ(st[0].status.text, "Mailbox doesn't exist: Test{3}");
  EXPECT_EQ(st[1].status.text, "wait {12}");
  EXPECT_EQ(st[2].kind, ResponseKind::Continuation);
  EXPECT_EQ(st[3].status.status, Status::Bye);

  // [UNSEEN] without its number, and atoms with a "[" that never closes.
  auto unseen = both("* OK [UNSEEN] x\r\n* FLAGS (\\Seen a[b)\r\n* 1 FETCH (FLAGS (x[) UID 4)\r\n");
  ASSERT_EQ(unseen.size(), 3u);
  EXPECT_FALSE(unseen[0].status.code->number());
  EXPECT_EQ(unseen[1].atoms.back(), "a[b");
  EXPECT_EQ(unseen[2].fetch.uid, 4u);
  // A body section still keeps its spaces inside one atom.
  auto section = both("* 1 FETCH (BODY[HEADER.FIELDS (FROM TO)] {0}\r\n)\r\n");
  EXPECT_EQ(section[0].fetch.items[0].name, "BODY[HEADER.FIELDS (FROM TO)]");
}

TEST(ImapParserOdd, SearchLinesAreReadAsAStream) {
  ParserLimits lim;
  lim.max_line = 64;  // far shorter than the SEARCH line
  std::string line = "* SEARCH";
  std::vector<std::uint32_t> want;
  for (std::uint32_t u = 1; u <= 3000; u += 3) {
    line += " " + std::to_string(u * 1000);
    want.push_back(u * 1000);
  }
  line += " (MODSEQ 99)\r\n* 2 EXISTS\r\n";
  auto r = both(line, lim);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].kind, ResponseKind::Search);
  EXPECT_EQ(r[0].numbers, want);
  EXPECT_EQ(r[0].size, line.size() - 12);
  EXPECT_EQ(r[1].kind, ResponseKind::Exists);

  // A token of the longest length right before the line end: its "\r" is no part of it, also
  // while the "\n" has not arrived yet.
  const std::string longest = std::string(63, '7') + ")";
  auto modseq = both("* SEARCH 1 (MODSEQ " + longest + "\r\n", lim);
  ASSERT_EQ(modseq.size(), 1u);
  EXPECT_EQ(modseq[0].numbers, std::vector<std::uint32_t>{1});
  EXPECT_TRUE(feed("* SEARCH 1 (MODSEQ 7" + longest + "\r\n", 1, lim).error);

  for (const char* bad : {"* SEARCH 1 2 x3\r\n", "* SEARCH 4294967296\r\n", "* SEARCH 1 (MODSEQ 2\r\n",
                          "* SEARCH 1)\r\n", "* SEARCH {3}\r\n"}) {
    EXPECT_TRUE(feed(bad, 0, lim).error) << bad;
    EXPECT_TRUE(feed(bad, 1, lim).error) << bad;
  }
  lim.max_search_numbers = 3;
  EXPECT_TRUE(feed("* SEARCH 1 2 3 4\r\n", 0, lim).error);
  EXPECT_FALSE(feed("* SEARCH 1 2 3\r\n", 1, lim).error);
}

TEST(ImapParserOdd, ALiteralPastTheCapIsRefusedAtItsAnnouncement) {
  // Nothing after the announcement is needed to refuse it: a server announcing a terabyte is
  // not read for hours first.
  ParserLimits lim;
  lim.max_literal = 16;
  struct Case {
    const char* name;
    std::string bytes;
    bool over;
  } cases[] = {
      {"at the cap", "* 1 FETCH (UID 9 BODY[] {16}\r\n" + std::string(16, 'x') + ")\r\n", false},
      {"one past the cap", "* 1 FETCH (UID 9 BODY[] {17}\r\n", true},
      {"a terabyte", "* 1 FETCH (UID 9 BODY[] {999999999999}\r\n", true},
      {"two that together pass the cap", "* 1 FETCH (BODY[1] {9}\r\n" + std::string(9, 'y') + " BODY[2] {8}\r\n", true},
      {"more digits than any length", "* 1 FETCH (BODY[] {" + std::string(40, '9') + "}\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseParser p(lim);
    p.feed(c.bytes);
    Response r;
    const auto st = p.next(r);
    EXPECT_EQ(st, c.over ? ParseStatus::Error : ParseStatus::Done);
    EXPECT_EQ(p.literal_over_cap(), c.over);
  }
  // Any other broken answer is not taken for an oversized literal.
  ResponseParser q(lim);
  q.feed("* 1 FETCH (UID x)\r\n");
  Response r;
  EXPECT_EQ(q.next(r), ParseStatus::Error);
  EXPECT_FALSE(q.literal_over_cap());
}

TEST(ImapParserOdd, AResponseCannotGrowWithoutEnd) {
  ParserLimits lim;
  lim.max_line = 64;
  std::string endless = "* 1 FETCH (";
  for (int i = 0; i < 200; ++i) endless += "X {0}\r\n";
  EXPECT_TRUE(feed(endless, 0, lim).error);
  EXPECT_TRUE(feed(endless, 1, lim).error);
}
