// Our own decoder of RFC 2047 encoded words, on the inputs that Debian 12's GMime cuts short
// (adjacent base64 words, one of them padded) and on the usual forms.
#include <glib.h>
#include <gtest/gtest.h>

#include "mail/encoded_words.h"
#include "mail/header_parse.h"
#include "mail/render.h"
#include "run_command.h"

using namespace vrel;

namespace vrel {
void PrintTo(const AddressEntry& e, std::ostream* os) { *os << "{\"" << e.name << "\", \"" << e.addr << "\"}"; }
}  // namespace vrel

TEST(EncodedWords, DecodeTable) {
  struct Case {
    const char* what;
    std::string raw, want;
  } cases[] = {
      {"three padded words", "=?utf-8?b?QUE=?= =?utf-8?b?QkI=?= =?utf-8?b?Q0M=?=", "AABBCC"},
      {"padded words without a blank between", "=?utf-8?b?QUE=?==?utf-8?b?QkI=?=", "AABB"},
      {"padded words over folded lines", "=?utf-8?b?QUE=?=\r\n =?utf-8?b?QkI=?=\r\n\t=?utf-8?b?Q0M=?=", "AABBCC"},
      {"a character split across two words", "=?utf-8?b?UsM=?= =?utf-8?b?pGtuaW5n?=", "Räkning"},
      {"split across words whose set is written differently", "=?UTF-8?b?UsM=?= =?utf-8?B?pGtuaW5n?=", "Räkning"},
      {"Q and B mixed, a character split between them", "=?utf-8?q?R=C3?= =?utf-8?b?pGs=?= =?utf-8?Q?ning_maj?=",
       "Räkning maj"},
      {"words of two sets", "=?iso-8859-1?q?R=E4?= =?utf-8?b?w7Y=?=", "Räö"},
      {"a word between plain text", "Sv: =?utf-8?q?R=C3=A4kning?= maj", "Sv: Räkning maj"},
      {"blanks next to plain text are kept as they are", "a  =?utf-8?b?QUE=?=\t b", "a  AA\t b"},
      {"plain text and a word over a folded line", "Sv:\r\n =?utf-8?b?QUE=?=\r\n\tslut", "Sv: AA\tslut"},
      {"a word inside a plain word", "Sv:=?utf-8?q?=C3=A4?=x", "Sv:äx"},
      {"a word without its padding", "=?utf-8?b?QUE?= =?utf-8?b?QkI?=", "AABB"},
      {"an empty word", "=?utf-8?b?" "?= x", " x"},  // split: "??=" would read as a trigraph
      {"a language after the set", "=?utf-8*sv?q?hej?=", "hej"},
      {"a malformed base64 word stays", "=?utf-8?b?QU!E?= =?utf-8?b?QkI=?=", "=?utf-8?b?QU!E?= BB"},
      {"padding inside one word is malformed", "=?utf-8?b?QUE=QkI=?=", "=?utf-8?b?QUE=QkI=?="},
      {"a malformed Q escape stays", "x =?utf-8?q?=ZZ?= y", "x =?utf-8?q?=ZZ?= y"},
      {"an unknown encoding stays", "=?utf-8?x?abc?= =?utf-8?q?d?=", "=?utf-8?x?abc?= d"},
      {"an unclosed word is text", "=?utf-8?q?abc", "=?utf-8?q?abc"},
      {"a word with a blank inside is text", "=?utf-8?q?a b?=", "=?utf-8?q?a b?="},
      {"an unknown set is read as UTF-8 when it is", "=?x-okand?q?=C3=A4?=", "ä"},
      {"ill-formed UTF-8 in a word", "=?utf-8?q?a=FFb?=", "a\xEF\xBF\xBD" "b"},
      {"plain 8-bit text", "R\xE4kning", "Räkning"},
      {"plain text", "Vanlig rubrik med åäö", "Vanlig rubrik med åäö"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decode_header_text(c.raw), c.want);
  }
}

TEST(EncodedWords, RunsAreFoundByTheirFormAlone) {
  std::string raw = "\"=?utf-8?b?QW5uYSA=?= =?utf-8?b?QmVyZw==?=\" <a@b.se>, =?x?y?z?= <c@d.se>";
  auto runs = encoded_word_runs(raw);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(raw.substr(runs[0].begin, runs[0].end - runs[0].begin), "=?utf-8?b?QW5uYSA=?= =?utf-8?b?QmVyZw==?=");
  EXPECT_EQ(raw.substr(runs[1].begin, runs[1].end - runs[1].begin), "=?x?y?z?=");
}

// Display names go through our decoder too: GMime's address parser decodes them with its own.
TEST(EncodedWords, DisplayNamesInAddressLists) {
  struct Case {
    const char* what;
    std::string raw;
    std::vector<AddressEntry> want;
  } cases[] = {
      {"two padded words", "=?utf-8?b?QW5uYSA=?= =?utf-8?b?QmVyZw==?= <anna@example.se>", {{"Anna Berg", "anna@example.se"}}},
      {"in quotes", "\"=?utf-8?b?QW5uYSA=?= =?utf-8?b?QmVyZw==?=\" <anna@example.se>, bo@example.se",
       {{"Anna Berg", "anna@example.se"}, {"", "bo@example.se"}}},
      {"next to a plain word", "Dr =?utf-8?b?w7Y=?= Berg <x@example.se>", {{"Dr ö Berg", "x@example.se"}}},
      {"in a group", "Lag: =?utf-8?b?UsM=?= =?utf-8?b?pGtuaW5n?= <r@example.se>;", {{"Räkning", "r@example.se"}}},
      {"in a comment", "r@example.se (=?utf-8?b?QUE=?= =?utf-8?b?QkI=?=)", {{"AABB", "r@example.se"}}},
      {"a malformed word stays", "=?utf-8?q?=ZZ?= <m@example.se>", {{"=?utf-8?q?=ZZ?=", "m@example.se"}}},
      {"text that looks like our placeholder", "vrelord0q =?utf-8?b?QUE=?= <p@example.se>", {{"vrelord0q AA", "p@example.se"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(address_list_of(c.raw), c.want);
  }
}

namespace {

// A 200-character Swedish subject as Python's email package folds it: with the legacy Header
// class (base64 words, the first one padded) and with the default policy (B and Q words mixed).
const std::string SWEDISH_SUBJECT =
    "Återträff för årskursen på Ängsö slott: ändrade tider, nya vägbeskrivningar och önskemål om mat. "
    "Svara gärna före fredag så att köket hinner beställa råvaror åt alla gäster, även de som äter grönt!!!!";

std::vector<std::string> python_folded_headers(const std::string& subject) {
  const char* script = R"PY(
import sys
from email import policy
from email.header import Header
from email.message import EmailMessage
s = sys.argv[1]
old = EmailMessage(policy=policy.compat32)
old['Subject'] = Header(s, 'utf-8')
old['From'] = Header('Åsa Öberg-Lindqvist från Ekonomiavdelningen på Kommunen', 'utf-8').encode() + ' <asa@example.se>'
new = EmailMessage()
new['Subject'] = s
new['From'] = 'Åsa Öberg-Lindqvist från Ekonomiavdelningen på Kommunen <asa@example.se>'
for m in (old, new):
    sys.stdout.write(m.as_string(policy=m.policy.clone(linesep='\r\n')) + '\0')
)PY";
  auto r = test::run_command({"/usr/bin/python3", "-c", script, subject});
  std::vector<std::string> out;
  if (r.status != 0) return out;
  for (size_t from = 0, nul; (nul = r.out.find('\0', from)) != std::string::npos; from = nul + 1)
    out.push_back(r.out.substr(from, nul - from));
  return out;
}

}  // namespace

TEST(EncodedWords, LongSwedishSubjectFoldedByPython) {
  ASSERT_EQ(g_utf8_strlen(SWEDISH_SUBJECT.c_str(), -1), 200);
  auto messages = python_folded_headers(SWEDISH_SUBJECT);
  ASSERT_EQ(messages.size(), 2u) << "/usr/bin/python3 with its email package is needed";
  // The legacy form is the one GMime cuts: padded base64 words before the last.
  EXPECT_NE(messages[0].find("=?=\r\n =?utf-8?b?"), std::string::npos) << messages[0];
  for (const auto& raw : messages) {
    SCOPED_TRACE(raw.substr(0, raw.find("\r\n\r\n")));
    auto fields = parse_header_section(raw);
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->subject, SWEDISH_SUBJECT);
    ASSERT_EQ(fields->from.size(), 1u);
    EXPECT_EQ(fields->from[0].name, "Åsa Öberg-Lindqvist från Ekonomiavdelningen på Kommunen");
    auto rendered = render_message(raw + "\r\nHej\r\n");
    ASSERT_TRUE(rendered.ok());
    EXPECT_EQ(rendered->subject, SWEDISH_SUBJECT);
    EXPECT_EQ(rendered->from_name, "Åsa Öberg-Lindqvist från Ekonomiavdelningen på Kommunen");
  }
}
