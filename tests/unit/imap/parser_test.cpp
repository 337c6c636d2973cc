/*
 * Feeds hand-written server bytes to the reply parser and checks the fields, errors and limits
 * that come out. Most tests go through feed(), which takes the whole text at step 0 or pieces of
 * the given size otherwise, and returns an Outcome with the responses and an error flag. The rule
 * behind them is that the cutting of the bytes must not change the result, since a network read
 * can end anywhere. Two tests drive ResponseParser directly, because they need the status of each
 * next() call between feeds.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "imap/parser.h"
#include "parser_feed.h"

using namespace vrel::imap;
using vrel::imap::test::feed;
using vrel::imap::test::Outcome;

namespace {

// Parses whole and byte by byte, insists both agree, and returns the single response.
Response one(std::string_view bytes) {
  // The checks here are EXPECT, not ASSERT: a fatal assertion returns without a value, so it does
  // not compile in a function that returns a Response.
  Outcome whole = feed(bytes, 0);
  Outcome bytewise = feed(bytes, 1);
  EXPECT_FALSE(whole.error) << whole.why << " in " << bytes;
  EXPECT_EQ(whole.responses.size(), 1u) << bytes;
  EXPECT_EQ(whole.responses, bytewise.responses) << bytes;
  EXPECT_EQ(whole.error, bytewise.error);
  // With no response parsed, a default one goes back, so the caller's checks fail on its fields
  // instead of indexing an empty vector.
  return whole.responses.empty() ? Response{} : whole.responses[0];
}

// One row of the reply table: name goes into the failure trace, bytes is one complete reply, and
// check looks at the fields that matter for that form.
struct Case {
  const char* name;
  std::string bytes;
  std::function<void(const Response&)> check;
};

}  // namespace

TEST(ImapParser, EveryReplyFormWholeAndByteByByte) {
  // Literals in this table are counted by their bytes, not searched for an end. The 18 bytes of
  // the "parens and braces" row are two lines of 9 with their CRLFs, so the ")" and "{3}" inside
  // them are data.
  const std::vector<Case> cases = {
      {"greeting", "* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] Dovecot ready.\r\n",
       [](const Response& r) {
         EXPECT_EQ(r.kind, ResponseKind::Status);
         EXPECT_EQ(r.status.status, Status::Ok);
         // Guards the dereferences below. A failed ASSERT leaves just this lambda, so the
         // remaining rows still run.
         ASSERT_TRUE(r.status.code);
         EXPECT_EQ(r.status.code->name, "CAPABILITY");
         EXPECT_EQ(r.status.code->atoms(), (std::vector<std::string>{"IMAP4rev1", "STARTTLS", "LOGINDISABLED"}));
         EXPECT_EQ(r.status.text, "Dovecot ready.");
       }},
      {"bye greeting", "* BYE Too many connections\r\n",
       [](const Response& r) { EXPECT_EQ(r.status.status, Status::Bye); }},
      {"tagged ok with code", "a1 OK [READ-WRITE] Select completed (0.001 + 0.000 secs).\r\n",
       [](const Response& r) {
         EXPECT_EQ(r.kind, ResponseKind::Tagged);
         EXPECT_EQ(r.tag, "a1");
         EXPECT_EQ(r.status.code->name, "READ-WRITE");
         EXPECT_EQ(r.status.text, "Select completed (0.001 + 0.000 secs).");
       }},
      {"tagged no", "a2 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n",
       [](const Response& r) {
         EXPECT_EQ(r.status.status, Status::No);
         EXPECT_EQ(r.status.code->name, "AUTHENTICATIONFAILED");
         EXPECT_EQ(r.status.text, "Authentication failed.");
       }},
      {"tagged bad without text", "a3 BAD\r\n",
       [](const Response& r) {
         EXPECT_EQ(r.status.status, Status::Bad);
         // The line may end right after the status word; the text is then empty and the reply is
         // still valid.
         EXPECT_EQ(r.status.text, "");
       }},
      {"lower-case status", "a4 ok done\r\n", [](const Response& r) { EXPECT_EQ(r.status.status, Status::Ok); }},
      {"continuation", "+ Ready for literal data\r\n",
       [](const Response& r) {
         EXPECT_EQ(r.kind, ResponseKind::Continuation);
         EXPECT_EQ(r.status.text, "Ready for literal data");
       }},
      {"bare continuation", "+\r\n", [](const Response& r) { EXPECT_EQ(r.kind, ResponseKind::Continuation); }},
      {"capability", "* CAPABILITY IMAP4rev1 LITERAL+ MOVE UIDPLUS AUTH=PLAIN\r\n",
       [](const Response& r) {
         EXPECT_EQ(r.kind, ResponseKind::Capability);
         EXPECT_EQ(r.atoms, (std::vector<std::string>{"IMAP4rev1", "LITERAL+", "MOVE", "UIDPLUS", "AUTH=PLAIN"}));
       }},
      {"list quoted", "* LIST (\\HasNoChildren \\Sent) \"/\" \"Sent Items\"\r\n",
       [](const Response& r) {
         EXPECT_EQ(r.kind, ResponseKind::List);
         EXPECT_EQ(r.list.attributes, (std::vector<std::string>{"\\HasNoChildren", "\\Sent"}));
         EXPECT_EQ(r.list.delimiter, "/");
         EXPECT_EQ(r.list.name, "Sent Items");
       }},
      {"list nil delimiter atom name", "* LIST (\\Noselect) NIL INBOX\r\n",
       [](const Response& r) {
         EXPECT_FALSE(r.list.delimiter);
         EXPECT_EQ(r.list.name, "INBOX");
       }},
      {"list escaped delimiter and name", "* LIST () \"\\\\\" \"A \\\"q\\\" \\\\ b\"\r\n",
       [](const Response& r) {
         // On the wire the delimiter is two backslashes between quotes; unescaping leaves one. The
         // name loses its escapes the same way, so \" becomes a plain quote.
         EXPECT_EQ(r.list.delimiter, "\\");
         EXPECT_EQ(r.list.name, "A \"q\" \\ b");
       }},
      {"list literal name", "* LIST (\\HasNoChildren) \".\" {9}\r\nINBOX.Tax\r\n",
       [](const Response& r) { EXPECT_EQ(r.list.name, "INBOX.Tax"); }},
      {"list modified utf-7 and extended data",
       "* LIST (\\HasNoChildren) \"/\" \"Skr&AOQ-p\" (\"CHILDINFO\" (\"SUBSCRIBED\"))\r\n",
       [](const Response& r) { EXPECT_EQ(r.list.name, "Skr&AOQ-p"); }},
      {"lsub", "* LSUB () \"/\" Kvitton\r\n",
       [](const Response& r) {
         // LSUB shares the List kind and its fields, so only name tells the two replies apart.
         EXPECT_EQ(r.kind, ResponseKind::List);
         EXPECT_EQ(r.name, "LSUB");
       }},
      {"flags", "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft $Forwarded)\r\n",
       [](const Response& r) {
         EXPECT_EQ(r.kind, ResponseKind::Flags);
         EXPECT_EQ(r.atoms.size(), 6u);
         EXPECT_EQ(r.atoms[5], "$Forwarded");
       }},
      {"exists", "* 172 EXISTS\r\n",
       [](const Response& r) {
         EXPECT_EQ(r.kind, ResponseKind::Exists);
         EXPECT_EQ(r.number, 172u);
       }},
      {"recent", "* 1 RECENT\r\n", [](const Response& r) { EXPECT_EQ(r.kind, ResponseKind::Recent); }},
      {"expunge", "* 44 EXPUNGE\r\n",
       [](const Response& r) {
         EXPECT_EQ(r.kind, ResponseKind::Expunge);
         EXPECT_EQ(r.number, 44u);
       }},
      {"uidvalidity", "* OK [UIDVALIDITY 3857529045] UIDs valid\r\n",
       [](const Response& r) { EXPECT_EQ(r.status.code->number(), 3857529045u); }},
      {"uidnext", "* OK [UIDNEXT 4392] Predicted next UID\r\n",
       [](const Response& r) { EXPECT_EQ(r.status.code->number(), 4392u); }},
      {"permanentflags", "* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited\r\n",
       [](const Response& r) {
         EXPECT_EQ(r.status.code->name, "PERMANENTFLAGS");
         // The arguments stand in parentheses here but bare in the CAPABILITY code of the
         // greeting; atoms() gives a flat list for both.
         EXPECT_EQ(r.status.code->atoms(), (std::vector<std::string>{"\\Deleted", "\\Seen", "\\*"}));
       }},
      {"copyuid", "a5 OK [COPYUID 38505 304,319:320 3956:3958] Done\r\n",
       [](const Response& r) {
         EXPECT_EQ(r.status.code->name, "COPYUID");
         // raw_args keeps the argument text as sent, while args splits it at spaces alone. Commas
         // and colons stay inside a value, so the middle UID set is one argument, args[1].
         EXPECT_EQ(r.status.code->raw_args, "38505 304,319:320 3956:3958");
         ASSERT_EQ(r.status.code->args.size(), 3u);
         EXPECT_EQ(r.status.code->args[1].text, "304,319:320");
       }},
      {"appenduid", "a6 OK [APPENDUID 38505 3955] APPEND completed\r\n",
       [](const Response& r) { EXPECT_EQ(r.status.code->args[1].number(), 3955u); }},
      {"alert", "* OK [ALERT] System shutdown in 10 minutes\r\n",
       [](const Response& r) {
         EXPECT_EQ(r.status.code->name, "ALERT");
         EXPECT_TRUE(r.status.code->args.empty());
         EXPECT_EQ(r.status.text, "System shutdown in 10 minutes");
       }},
      {"search", "* SEARCH 2 84 882\r\n",
       [](const Response& r) {
         EXPECT_EQ(r.kind, ResponseKind::Search);
         EXPECT_EQ(r.numbers, (std::vector<std::uint32_t>{2, 84, 882}));
       }},
      {"empty search", "* SEARCH\r\n", [](const Response& r) { EXPECT_TRUE(r.numbers.empty()); }},
      {"search with modseq", "* SEARCH 4294967295 7 (MODSEQ 917162500)\r\n",
       [](const Response& r) { EXPECT_EQ(r.numbers, (std::vector<std::uint32_t>{4294967295u, 7})); }},
      {"fetch flags", "* 12 FETCH (UID 4827 FLAGS (\\Seen \\Answered))\r\n",
       [](const Response& r) {
         EXPECT_EQ(r.kind, ResponseKind::Fetch);
         EXPECT_EQ(r.fetch.seq, 12u);
         EXPECT_EQ(r.fetch.uid, 4827u);
         // Flags match without regard to case: the server sent \Seen and the lookup asks for
         // \seen.
         EXPECT_TRUE(r.fetch.has_flag("\\seen"));
         EXPECT_TRUE(r.fetch.has_flag("\\Answered"));
         EXPECT_FALSE(r.fetch.has_flag("\\Draft"));
       }},
      {"fetch header with literal",
       "* 3 FETCH (UID 10 FLAGS () INTERNALDATE \"01-Jan-2024 10:00:00 +0100\" RFC822.SIZE 2345 "
       "BODY[HEADER] {30}\r\nSubject: Hej\r\nFrom: a@b.se\r\n\r\n)\r\n",
       [](const Response& r) {
         EXPECT_EQ(r.fetch.uid, 10u);
         EXPECT_EQ(r.fetch.flags, std::vector<std::string>{});
         EXPECT_EQ(r.fetch.internal_date, "01-Jan-2024 10:00:00 +0100");
         EXPECT_EQ(r.fetch.rfc822_size, 2345u);
         // The announced 30 bytes are 14 for the Subject line, 14 for the From line and 2 for the
         // blank line, CRLFs included. The ")" after them closes the FETCH list and is no part of
         // the header.
         EXPECT_EQ(r.fetch.header_data(), "Subject: Hej\r\nFrom: a@b.se\r\n\r\n");
         // A header section must not pass for the message body.
         EXPECT_FALSE(r.fetch.body_data());
       }},
      {"fetch nil header then rfc822.header",
       "* 4 FETCH (UID 11 BODY[HEADER] NIL RFC822.HEADER \"X: y\")\r\n",
       [](const Response& r) { EXPECT_EQ(r.fetch.header_data(), "X: y"); }},
      {"fetch body literal containing parens and braces",
       "* 5 FETCH (UID 12 BODY[] {18}\r\n(a) {3}\r\n\"q\" ) ]\r\n)\r\n",
       [](const Response& r) { EXPECT_EQ(r.fetch.body_data(), "(a) {3}\r\n\"q\" ) ]\r\n"); }},
      {"fetch two literals", "* 6 FETCH (BODY[1] {3}\r\nabc BODY[2] {0}\r\n UID 9)\r\n",
       [](const Response& r) {
         // Two sections and the UID make three items. The size check comes first because item() is
         // dereferenced below.
         ASSERT_EQ(r.fetch.items.size(), 3u);
         EXPECT_EQ(r.fetch.item("BODY[1]")->text, "abc");
         // A literal of length 0 is a present item with empty text, and reading goes on directly
         // behind its CRLF with " UID 9".
         EXPECT_EQ(r.fetch.item("BODY[2]")->text, "");
         EXPECT_EQ(r.fetch.uid, 9u);
       }},
      {"fetch section with field list", "* 7 FETCH (body[HEADER.FIELDS (FROM TO)] {4}\r\nX: y)\r\n",
       [](const Response& r) { EXPECT_EQ(r.fetch.items[0].name, "BODY[HEADER.FIELDS (FROM TO)]"); }},
      {"fetch bodystructure tree",
       "* 8 FETCH (UID 13 BODYSTRUCTURE ((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 12 1 NIL NIL NIL)"
       "(\"application\" \"pdf\" (\"name\" \"a.pdf\") NIL NIL \"base64\" 4000 NIL (\"attachment\" (\"filename\" \"a.pdf\")) NIL) "
       "\"mixed\" (\"boundary\" \"xyz\") NIL NIL))\r\n",
       [](const Response& r) {
         const Value* bs = r.fetch.item("BODYSTRUCTURE");
         ASSERT_TRUE(bs && bs->is_list());
         // Six children: the two parts, "mixed", its parameter list and two NILs. The parts stand
         // side by side without a space, which must still give two lists.
         ASSERT_EQ(bs->list.size(), 6u);
         EXPECT_EQ(bs->list[0].list[1].text, "plain");
         // Index 3 follows "text", "plain" and the charset list. A NIL keeps its place as a value,
         // otherwise the later positions would shift.
         EXPECT_TRUE(bs->list[0].list[3].is_nil());
         EXPECT_EQ(bs->list[2].text, "mixed");
       }},
      {"fetch envelope",
       "* 9 FETCH (ENVELOPE (\"Mon, 1 Jan 2024 10:00:00 +0100\" \"Hej\" ((\"Anna\" NIL \"anna\" \"ex.se\")) NIL NIL "
       "NIL NIL NIL NIL \"<id@ex>\"))\r\n",
       [](const Response& r) { EXPECT_EQ(r.fetch.item("ENVELOPE")->list[2].list[0].list[0].text, "Anna"); }},
      {"fetch empty", "* 10 FETCH ()\r\n", [](const Response& r) { EXPECT_TRUE(r.fetch.items.empty()); }},
      {"bare LF line ends", "* 3 EXISTS\n", [](const Response& r) { EXPECT_EQ(r.number, 3u); }},
      {"status data kept as values", "* STATUS \"INBOX\" (MESSAGES 2 UIDNEXT 5)\r\n",
       [](const Response& r) {
         EXPECT_EQ(r.kind, ResponseKind::Other);
         EXPECT_EQ(r.name, "STATUS");
         ASSERT_EQ(r.values.size(), 2u);
         // The list holds MESSAGES, 2, UIDNEXT, 5, so index 3 is the last count. In such generic
         // values a number is still readable as text.
         EXPECT_EQ(r.values[1].list[3].text, "5");
       }},
      {"odd extension kept raw", "* XWEIRD ((( \"unterminated\r\n",
       [](const Response& r) {
         EXPECT_EQ(r.kind, ResponseKind::Other);
         // An unknown reply that does not parse as values is no error: the text after its name is
         // kept, without the line end. The same open quote in a LIST reply is an error, as the
         // malformed table below shows.
         EXPECT_EQ(r.raw, "((( \"unterminated");
       }},
      {"numbered unknown", "* 3 XTHING foo\r\n",
       [](const Response& r) {
         EXPECT_EQ(r.kind, ResponseKind::Other);
         EXPECT_EQ(r.number, 3u);
         EXPECT_EQ(r.name, "XTHING");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(one(c.bytes));
  }
}

TEST(ImapParser, SeveralResponsesInOneStreamMatchPieceByPiece) {
  std::string stream =
      "* 3 EXISTS\r\n* 1 FETCH (UID 7 BODY[] {5}\r\nab\r\nc)\r\n+ go\r\na1 OK done\r\n* SEARCH 1 2\r\n";
  // The whole-text result is the reference for the piecewise runs, so it is checked for errors and
  // count before they start.
  Outcome whole = feed(stream, 0);
  ASSERT_FALSE(whole.error) << whole.why;
  ASSERT_EQ(whole.responses.size(), 5u);
  // The steps put the cuts in different places. At 13, the first piece holds the 12 bytes of the
  // EXISTS reply and the "*" of the FETCH after it; at 1, each CRLF and the 5-byte literal are
  // split as well.
  for (std::size_t step : {1u, 2u, 3u, 7u, 13u}) {
    Outcome parts = feed(stream, step);
    EXPECT_EQ(parts.responses, whole.responses) << "step " << step;
  }
}

TEST(ImapParser, NeedsMoreUntilTheLiteralIsComplete) {
  ResponseParser p;
  Response r;
  p.feed("* 1 FETCH (BODY[] {10}\r\n12345");
  EXPECT_EQ(p.next(r), ParseStatus::NeedMore);
  // These five digits complete the 10 announced bytes and the ")" closes the list, yet next()
  // still waits: a response ends at its line end, not at its last literal.
  p.feed("67890)");
  EXPECT_EQ(p.next(r), ParseStatus::NeedMore);
  p.feed("\r\n");
  ASSERT_EQ(p.next(r), ParseStatus::Done);
  EXPECT_EQ(r.fetch.body_data(), "1234567890");
  // The finished response is consumed to its last byte, so no remains can be taken for the start
  // of the next one.
  EXPECT_EQ(p.buffered(), 0u);
}

TEST(ImapParser, MalformedRepliesAreErrors) {
  // Each row contains its line end, so the parser has to answer with an error instead of waiting
  // for more. The "over 32 bits" rows use 4294967296, one more than the largest 32-bit value; the
  // reply table accepts 4294967295.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"tag without status", "a1\r\n"},
      {"unknown tagged status", "a1 MAYBE fine\r\n"},
      {"uid not a number", "* 1 FETCH (UID x)\r\n"},
      {"uid over 32 bits", "* 1 FETCH (UID 4294967296)\r\n"},
      {"exists over 32 bits", "* 4294967296 EXISTS\r\n"},
      {"unterminated fetch list", "* 1 FETCH (UID 1\r\n"},
      {"unterminated quoted", "* LIST () \"/\" \"abc\r\n"},
      {"bad uidvalidity", "* OK [UIDVALIDITY abc] x\r\n"},
      {"unterminated code", "* OK [ALERT x\r\n"},
      {"junk after exists", "* 1 EXISTS now\r\n"},
      {"flags not a list", "* FLAGS \\Seen\r\n"},
      {"search junk", "* SEARCH 1 two\r\n"},
      {"nul in atom", std::string("* CAPABILITY IMAP4\0rev1\r\n", 26)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    Outcome whole = feed(bytes, 0);
    Outcome bytewise = feed(bytes, 1);
    EXPECT_TRUE(whole.error);
    EXPECT_TRUE(bytewise.error);
    // A broken reply must not come out half filled beside the error.
    EXPECT_TRUE(whole.responses.empty());
  }
}

TEST(ImapParser, ErrorSticksUntilReset) {
  ResponseParser p;
  Response r;
  // A valid EXISTS follows the broken line on purpose: the second next() must report the error
  // again, not skip ahead to it.
  p.feed("a1 MAYBE\r\n* 1 EXISTS\r\n");
  EXPECT_EQ(p.next(r), ParseStatus::Error);
  EXPECT_EQ(p.next(r), ParseStatus::Error);
  // The same parser object works again after reset().
  p.reset();
  p.feed("* 1 EXISTS\r\n");
  EXPECT_EQ(p.next(r), ParseStatus::Done);
}

TEST(ImapParser, CapsOnLineLiteralAndDepth) {
  ParserLimits lim;
  // The line end counts: "* OK " is 5 bytes, so 57 more and the CRLF make exactly 64, and 58 make
  // 65. The row without a line end must fail too, or a server could fill the buffer by never
  // ending its line.
  lim.max_line = 64;
  // The cap covers all literals of one response together: 9 and 8 bytes each fit, but their sum of
  // 17 does not.
  lim.max_literal = 16;
  // The FETCH list itself is the first level, so "(X (((a))))" reaches 4 and one more pair of
  // parentheses makes 5.
  lim.max_depth = 4;
  struct Cap {
    const char* name;
    std::string bytes;
    bool error;
  };
  const std::vector<Cap> cases = {
      {"line at the cap", "* OK " + std::string(57, 'x') + "\r\n", false},
      {"line over the cap", "* OK " + std::string(58, 'x') + "\r\n", true},
      {"line over the cap without an end yet", "* OK " + std::string(100, 'x'), true},
      {"literal at the cap", "* 1 FETCH (BODY[] {16}\r\n" + std::string(16, 'y') + ")\r\n", false},
      // Over the cap the response is refused at its announcement (see OversizedLiteral...).
      {"literal over the cap", "* 1 FETCH (BODY[] {17}\r\n" + std::string(17, 'y') + ")\r\n", true},
      {"literals together over the cap",
       "* 1 FETCH (BODY[1] {9}\r\n" + std::string(9, 'y') + " BODY[2] {8}\r\n" + std::string(8, 'z') + ")\r\n", true},
      {"huge literal length", "* 1 FETCH (BODY[] {99999999999999999999999999}\r\n", true},
      {"depth at the cap", "* 1 FETCH (X (((a))))\r\n", false},
      {"depth over the cap", "* 1 FETCH (X ((((a)))))\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feed(c.bytes, 0, lim).error, c.error);
    EXPECT_EQ(feed(c.bytes, 1, lim).error, c.error);
  }
}

TEST(ImapParser, DeepNestingWithDefaultsFailsWithoutCrashing) {
  std::string deep = "* 1 FETCH (X " + std::string(100000, '(') + std::string(100000, ')') + ")\r\n";
  ParserLimits lim;
  // The input is 200,016 bytes. Raising the line cap to 1,048,576 keeps it out of the way, so the
  // default depth cap has to stop the nesting.
  lim.max_line = 1u << 20;
  EXPECT_TRUE(feed(deep, 0, lim).error);
}

TEST(ImapParser, ArbitraryBytesNeverCrash) {
  // A cheap sweep over mutations of real replies; the fuzzer goes much further.
  const std::string seed =
      "* 1 FETCH (UID 7 FLAGS (\\Seen) BODY[HEADER] {5}\r\nab\r\nc BODYSTRUCTURE (\"a\" NIL))\r\n"
      "* OK [PERMANENTFLAGS (\\*)] x\r\n* LIST () \"/\" {3}\r\nabc\r\na1 OK [COPYUID 1 2 3] y\r\n";
  const char noise[] = {'\0', '\r', '\n', '(', ')', '{', '}', '"', '\\', '[', ']', ' ', '9', '*', '+'};
  // A fixed start value gives the same mutations on each run, so a failure can be repeated. The
  // type is unsigned because the multiplication below relies on wrapping around.
  unsigned state = 12345;
  for (int round = 0; round < 3000; ++round) {
    // Each round starts from the intact seed, so damage does not pile up and the text stays close
    // to real replies.
    std::string s = seed;
    for (int k = 0; k < 4; ++k) {
      state = state * 1103515245u + 12345u;
      // The shifts skip the low bits, which repeat after short periods in this kind of generator.
      // The first step gives state 3554416254: position 13884438 % 160 = 118 and noise index 3389
      // % 15 = 14, so the "(" after LIST becomes "+".
      std::size_t pos = (state >> 8) % s.size();
      s[pos] = noise[(state >> 20) % sizeof noise];
    }
    Outcome a = feed(s, 0);
    Outcome b = feed(s, 1);
    // A mutation may leave valid replies or broken ones, so no particular result is expected, only
    // the same one both ways. The mutated text is printed on failure, and ASSERT stops at the
    // first mismatch.
    ASSERT_EQ(a.responses, b.responses) << s;
    ASSERT_EQ(a.error, b.error) << s;
  }
}
