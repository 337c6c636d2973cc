/*
 * Checks the path from typed recipient text to parsed recipients and back. One table sends each
 * text through check_address twice, strict and lenient: strict fails on a piece it can't read and
 * quotes it, lenient drops that piece and keeps the rest. Separate tests pin where
 * split_recipient_text cuts, and that what join_addresses writes is accepted again by strict
 * check_address.
 */
#include <gtest/gtest.h>

#include "mail/recipients.h"

using namespace vrel;

namespace {

using R = Recipient;
// Gives a present name, while {} in a table row means no name at all.
std::optional<std::string> N(const char* s) { return std::string(s); }

// Builds the full message around the refused piece, so a row needs to store only the piece, and a
// change of wording is made in one place.
std::string bad(const std::string& piece) {
  return "Adressen \"" + piece + "\" ser inte ut som en riktig e-postadress. Kontrollera stavningen.";
}

}  // namespace

TEST(Recipients, SplitAndParseTable) {
  struct Case {
    const char* text;
    // Left empty and not compared when `error` is set, since strict mode then gives no list.
    std::vector<R> strict;  // also the lenient result when `error` is empty
    std::string error;      // the piece strict mode quotes
    std::vector<R> lenient;
  } cases[] = {
      {"", {}, "", {}},
      {" ,;\n , ;; \r\n ", {}, "", {}},
      {"Anna Ek <anna@example.se>; bo@example.se", {R{N("Anna Ek"), "anna@example.se"}, R{{}, "bo@example.se"}}, "", {}},
      {"\"Ek, Anna\" <anna@example.se>", {R{N("Ek, Anna"), "anna@example.se"}}, "", {}},
      {"<anna@example.se>", {R{{}, "anna@example.se"}}, "", {}},
      {"anna@example.se.", {R{{}, "anna@example.se"}}, "", {}},
      {"Anna <anna@example.se>.;", {R{N("Anna"), "anna@example.se"}}, "", {}},
      {"anna@example.se .", {R{{}, "anna@example.se"}}, "", {}},
      {"anna@example.se x", {}, "anna@example.se x", {}},
      {"a@example.se\r\nb@example.se\nc@example.se",
       {R{{}, "a@example.se"}, R{{}, "b@example.se"}, R{{}, "c@example.se"}}, "", {}},
      {"a@example.se, kalle, b@example.se", {}, "kalle", {R{{}, "a@example.se"}, R{{}, "b@example.se"}}},
      // A bare word is refused even though a lenient MIME parser would take it as an address.
      {"localhost", {}, "localhost", {}},
      {"Anna <anna@example.se, bo@example.se>", {}, "Anna <anna@example.se, bo@example.se>", {}},
      {"Anna <anna@example.se, bo@example.se", {}, "Anna <anna@example.se, bo@example.se", {}},
      {"x@y.se, Anna <anna@exa", {}, "Anna <anna@exa", {R{{}, "x@y.se"}}},
      {"anna@", {}, "anna@", {}},
      {"@example.se", {}, "@example.se", {}},
      {"an na@example.se", {}, "an na@example.se", {}},
      {"anna..b@example.se", {}, "anna..b@example.se", {}},
      {"\"a\x01b\"@example.se", {}, "\"a\x01b\"@example.se", {}},
      {"\"anna b\"@example.se", {R{{}, "\"anna b\"@example.se"}}, "", {}},
      // The one address rule: what the headers and the envelope cannot carry is refused here.
      {"\"bo\"@example.test, Bo Ek <\"bo ek\"@example.test>",
       {R{{}, "\"bo\"@example.test"}, R{N("Bo Ek"), "\"bo ek\"@example.test"}}, "", {}},
      {"\"bo\\\"@example.test, x@y.se", {}, "\"bo\\\"@example.test", {R{{}, "x@y.se"}}},
      {"user@[not.an.ip], x@y.se", {}, "user@[not.an.ip]", {R{{}, "x@y.se"}}},
      {"Jöns Ö <jöns@exämple.se>", {R{N("Jöns Ö"), "jöns@exämple.se"}}, "", {}},
      {"John Q. Public <jqp@example.se>", {R{N("John Q. Public"), "jqp@example.se"}}, "", {}},
      {"Anna (jobbet) <anna@example.se>", {R{N("Anna"), "anna@example.se"}}, "", {}},
      {"user@[192.0.2.1]", {R{{}, "user@[192.0.2.1]"}}, "", {}},
      {"Anna  Ek\t<Anna.Ek@Example.SE>", {R{N("Anna Ek"), "Anna.Ek@Example.SE"}}, "", {}},
      {"a@b.se, a@b.se", {R{{}, "a@b.se"}, R{{}, "a@b.se"}}, "", {}},
  };
  for (const auto& c : cases) {
    auto strict = check_address(c.text, true);
    auto lenient = check_address(c.text, false);
    // Lenient mode succeeds even when nothing is left: "localhost" gives an empty list, not an
    // error.
    ASSERT_TRUE(lenient.ok());
    if (c.error.empty()) {
      ASSERT_TRUE(strict.ok()) << c.text << ": " << strict.error().message;
      EXPECT_EQ(*strict, c.strict) << c.text;
      EXPECT_EQ(*lenient, c.strict) << c.text;
    } else {
      ASSERT_FALSE(strict.ok()) << c.text;
      // The piece is quoted without the blanks around it: ", kalle," is reported as "kalle".
      EXPECT_EQ(strict.error(), AppError::input(bad(c.error))) << c.text;
      EXPECT_EQ(*lenient, c.lenient) << c.text;
    }
  }
}

TEST(Recipients, SplittingKeepsSeparatorsInsideQuotesAndBrackets) {
  // The comma and semicolon inside the quotes and the semicolon inside <p;q> do not cut. The two
  // commas outside do, which gives three pieces, and the blank before <p;q> is trimmed.
  EXPECT_EQ(split_recipient_text("\"a,b;c\" <x@y>, <p;q>,r"),
            (std::vector<std::string>{"\"a,b;c\" <x@y>", "<p;q>", "r"}));
  // Brackets do not nest: one ">" closes.
  EXPECT_EQ(split_recipient_text("<<a>,b"), (std::vector<std::string>{"<<a>", "b"}));
  // An unclosed quote swallows the rest of the text.
  EXPECT_EQ(split_recipient_text("\"a, b@c.se; d@e.se"), (std::vector<std::string>{"\"a, b@c.se; d@e.se"}));
  // Carriage return and tab stay inside a piece; only trimming removes them at the ends.
  EXPECT_EQ(split_recipient_text("\ta\tb\r\n"), (std::vector<std::string>{"a\tb"}));
}

TEST(Recipients, JoinReadsBack) {
  std::vector<AddressEntry> entries = {{"Anna Ek", "anna@example.se"}, {"", "bo@example.se"}};
  EXPECT_EQ(join_addresses(entries), "Anna Ek <anna@example.se>, bo@example.se");
  EXPECT_EQ(join_addresses({}), "");
  // Only an empty name gives a bare address. A name of one blank is written as it is, then the
  // separating blank, hence two blanks before the bracket.
  EXPECT_EQ(join_addresses({{" ", "a@b.se"}}), "  <a@b.se>");

  // Names that would split the text or break the mailbox travel quoted, and come back whole.
  std::vector<AddressEntry> odd = {{"Ek, Anna", "anna@example.se"},
                                   {"Bo \"Boss <chef>", "bo@example.se"},
                                   {"Eva; Ek", "eva@example.se"},
                                   {"Karl (IT) \\ Stöd", "karl@example.se"}};
  // Matches `odd` by position. Only the second differs: the double quote inside the name comes
  // back as an apostrophe. The parentheses in the last survive because the name is quoted;
  // unquoted, as in "Anna (jobbet)" above, they are dropped.
  const char* names_back[] = {"Ek, Anna", "Bo 'Boss <chef>", "Eva; Ek", "Karl (IT) \\ Stöd"};
  // Strict, so a name that breaks its mailbox fails here instead of being silently left out.
  auto back = check_address(join_addresses(odd), true);
  ASSERT_TRUE(back.ok()) << back.error().message;
  // Must hold before the loop indexes `back`; a name cut at its comma or semicolon could change
  // the count.
  ASSERT_EQ(back->size(), odd.size());
  for (size_t i = 0; i < odd.size(); ++i) {
    EXPECT_EQ((*back)[i].name, std::optional<std::string>(names_back[i]));
    EXPECT_EQ((*back)[i].address, odd[i].addr);
  }
}
