// The guard reads every part's type as GMime's parser does, so that each header section GMime
// builds is one the guard has seen, and it keeps the nesting GMime follows bounded.
#include <gtest/gtest.h>

#include "mail/header_guard.h"
#include "mail/mime_parts.h"
#include "mail/render.h"
#include "gmime_built.h"
#include "repeated_text.h"

using namespace vrel;
using vrel::test::each_built_object;
using vrel::test::times;

namespace {

// What GMime builds of the guarded text (the raw text when the guard changes nothing): how many
// messages, their largest address fields together, and the deepest nesting.
struct Built {
  size_t messages = 0, address_bytes = 0, colons = 0, depth = 0;
};

Built built_by_gmime(const std::string& raw) {
  Built b;
  each_built_object(raw, [&](GMimeObject* o, size_t depth) {
    b.depth = std::max(b.depth, depth);
    if (!GMIME_IS_MESSAGE(o)) return;
    ++b.messages;
    size_t bytes = 0, colons = 0;
    GMimeHeaderList* list = g_mime_object_get_header_list(o);
    for (int i = 0; i < g_mime_header_list_get_count(list); ++i) {
      GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
      std::string_view name = g_mime_header_get_name(h);
      std::string_view value = g_mime_header_get_raw_value(h) ? g_mime_header_get_raw_value(h) : "";
      if (name == "To" || name == "Cc") {
        bytes += value.size();
        colons += static_cast<size_t>(std::count(value.begin(), value.end(), ':'));
      }
    }
    b.address_bytes = std::max(b.address_bytes, bytes);
    b.colons = std::max(b.colons, colons);
  });
  return b;
}

std::string digest(const std::string& part_fields, const std::string& attached_fields) {
  return "From: Anna <anna@example.se>\r\nSubject: sammandrag\r\nContent-Type: multipart/digest; boundary=d\r\n\r\n"
         "--d\r\n" + part_fields + "\r\n" + attached_fields + "Subject: inne\r\n\r\ntext\r\n--d--\r\n";
}

const std::string kGroupOpenings = "To: " + times(150'000, "a: ") + "Bo <bo@example.se>;\r\n";
const std::string kBareCc = "Cc: " + times(100'000, "abcdefghi ") + "\r\n";

struct TypeCase {
  const char* what;
  std::string part_fields;
  size_t messages;  // GMime builds the digest's part as a message (2) or as a leaf (1)
};

const TypeCase kTypeCases[] = {
    {"a type GMime cannot read", "Content-Type: garbage\r\n", 2},
    {"an empty type", "Content-Type:\r\n", 2},
    {"a type without a subtype", "Content-Type: text\r\n", 2},
    {"an empty subtype", "Content-Type: x/\r\n", 2},
    {"parameters alone", "Content-Type: ;\r\n", 2},
    {"a comment alone", "Content-Type: (x)\r\n", 2},
    {"a comment never closed", "Content-Type: (x text/plain\r\n", 2},
    {"a control character in the type", "Content-Type: te\x7fxt/plain\r\n", 2},
    {"a readable type, then an unreadable one", "Content-Type: text/plain\r\nContent-Type: garbage\r\n", 2},
    {"no type", "", 2},
    {"a type written behind a bare CR", "\rContent-Type: text/plain\r\n", 2},
    {"an unreadable type, then a readable one", "Content-Type: garbage\r\nContent-Type: text/plain\r\n", 1},
    {"a message in base64, then 7bit", "Content-Transfer-Encoding: base64\r\nContent-Transfer-Encoding: 7bit\r\n", 1},
    {"a message in 7bit, then base64", "Content-Transfer-Encoding: 7bit\r\nContent-Transfer-Encoding: base64\r\n", 2},
    {"a type in comments", "Content-Type: (a) message (b) / (c) rfc822 (d)\r\n", 2},
    {"an 8-bit type", "Content-Type: t\xe9xt/plain\r\n", 1},
};

}  // namespace

// A digest's part whose type GMime cannot read is built as an attached message; the guard took
// it for a leaf and let its header through: a To of group openings ended the program, a bare Cc
// of a megabyte held the open for half a minute.
TEST(GuardAgreement, DigestPartsAreJudgedAsGMimeJudgesThem) {
  for (const auto& c : kTypeCases) {
    for (const std::string* fields : {&kGroupOpenings, &kBareCc}) {
      SCOPED_TRACE(std::string(c.what) + (fields == &kBareCc ? ", a bare Cc" : ", group openings"));
      const std::string raw = digest(c.part_fields, *fields);
      Built b = built_by_gmime(raw);
      EXPECT_EQ(b.messages, c.messages);
      EXPECT_LE(b.address_bytes, mime::kGuardLength);
      EXPECT_LE(b.colons, mime::kGuardColons);
      if (auto guarded = mime::guard_header_sections(raw)) {
        EXPECT_EQ(mime::unguard_header_sections(*guarded), raw);
      }
    }
  }
}

TEST(GuardAgreementDeathTest, ADigestPartOfUnreadableTypeOpens) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& c : kTypeCases) {
    SCOPED_TRACE(c.what);
    const std::string raw = digest(c.part_fields, kGroupOpenings);
    EXPECT_EXIT(
        {
          auto r = render_message(raw);
          std::exit(r.ok() && r->subject == "sammandrag" ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}

// Multiparts nested 16,000 deep whose boundaries differ only in trailing blanks, then lines that
// are compared with every one of them and end none: the guard and GMime compared each line with
// every open boundary.
// Past the bound the structure reaches GMime as one part, listed as one attachment and taken
// out as it came.
TEST(GuardAgreement, DeepNestingIsCutToOnePart) {
  std::string raw = "From: Anna <anna@example.se>\r\nSubject: djup\r\n";
  std::string cut;  // the content of the container that is cut
  for (size_t i = 0; i < 16'000; ++i) {
    const std::string b = i < mime::kMaxNesting ? "l" + std::to_string(i) : i % 2 ? "b  " : "b ";
    raw += "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n";
    if (i > mime::kMaxNesting) cut += "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n";
    raw += "--" + b + "\r\n";
    if (i >= mime::kMaxNesting) cut += "--" + b + "\r\n";
  }
  const std::string tail = "Content-Type: text/plain\r\n\r\nx\r\n" + times(800'000, "--b\r\n");
  raw += tail;
  cut += tail;
  Built b = built_by_gmime(raw);
  EXPECT_EQ(b.depth, mime::kMaxNesting);
  auto r = render_message(raw);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->subject, "djup");
  ASSERT_EQ(r->attachments.size(), 1u);
  auto part = attachment_of_raw(raw, r->attachments[0].index);
  ASSERT_TRUE(part.ok());
  EXPECT_EQ(part->bytes.size(), r->attachments[0].size);
  EXPECT_EQ(part->bytes, cut);
}

// Attached messages nested past the bound, with a type of their own or as a digest's parts
// without one: the innermost ones GMime follows are listed, the one inside goes as one part, and
// the guard's changes come undone.
TEST(GuardAgreement, DeepAttachedMessagesAreCutToOnePart) {
  std::string typed, digests;
  for (size_t i = 0; i < 1'000; ++i) {
    typed += "Subject: " + std::to_string(i) + "\r\nContent-Type: message/rfc822\r\n\r\n";
    const std::string d = "d" + std::to_string(i);
    digests += "Subject: " + std::to_string(i) + "\r\nContent-Type: multipart/digest; boundary=" + d + "\r\n\r\n--" + d + "\r\n\r\n";
  }
  typed += "Subject: sist\r\n\r\ntext\r\n";
  digests += "Subject: sist\r\n\r\ntext\r\n";
  for (const std::string* raw : {&typed, &digests}) {
    SCOPED_TRACE(raw == &typed ? "typed" : "digests");
    Built b = built_by_gmime(*raw);
    EXPECT_EQ(b.messages, raw == &typed ? mime::kMaxNesting + 1 : mime::kMaxNesting / 2 + 1);
    EXPECT_EQ(b.depth, mime::kMaxNesting);
    auto guarded = mime::guard_header_sections(*raw);
    ASSERT_TRUE(guarded.has_value());
    EXPECT_EQ(mime::unguard_header_sections(*guarded), *raw);
    auto r = render_message(*raw);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->subject, "0");
  }
}

// GMime checks a line for a boundary only as it lies in its read buffer of some 4 kB, so it never
// ends a part at a boundary longer than that: all after it is the multipart's preface, up to a
// boundary of a multipart around it. The guard reads it so too, and the attached message after
// it saves as the one GMime lists (not a message GMime never built); a line of dashes as long as
// the mail beside such a boundary is read in one pass.
TEST(GuardAgreement, ABoundaryLongerThanGMimeReadsEndsNoPart) {
  for (size_t length : {size_t{4'300}, size_t{60'000}}) {
    SCOPED_TRACE(length);
    const std::string b(length, '-');
    const std::string real = "From: Rätt <ratt@example.se>\r\nSubject: rätt\r\n\r\nText\r\n";
    const std::string raw = "From: Anna <anna@example.se>\r\nSubject: lång\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n"
                            "--B\r\nContent-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b +
                            "\r\nContent-Type: message/rfc822\r\n\r\nFrom: Fel <fel@example.se>\r\n" + times(1'200, "a: b\r\n") +
                            "\r\nFel\r\n" + std::string(1'000'000, '-') + "\r\n--" + b + "--\r\n"
                            "--B\r\nContent-Type: message/rfc822\r\n\r\n" + real + "\r\n--B--\r\n";
    EXPECT_EQ(built_by_gmime(raw).messages, 2u);  // the mail and the one attached
    // Where the guard finds the attached messages GMime builds: the real one alone.
    std::vector<mime::TextRange> places;
    mime::guard_header_sections(raw, &places);
    ASSERT_EQ(places.size(), 1u);
    EXPECT_EQ(raw.substr(places[0].begin, places[0].end - places[0].begin), real);
    auto r = render_message(raw);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->attachments.size(), 1u);
    auto saved = attachment_of_raw(raw, r->attachments[0].index);
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->bytes, real);
  }
}
