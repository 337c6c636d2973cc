// GMime keeps an object for every field of a header section, so a section of very many tiny
// fields costs it a hundred times its size and more: the guard hands it kMaxFields of them and
// one unread field holding the rest, in every section, and takes that back exactly.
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

// The most fields of one section GMime builds of the guarded text.
size_t most_fields(const std::string& raw) {
  size_t most = 0;
  each_built_object(raw, [&](GMimeObject* o, size_t) {
    most = std::max(most, static_cast<size_t>(g_mime_header_list_get_count(g_mime_object_get_header_list(o))));
  });
  return most;
}

const std::string kFrom = "From: Anna <anna@example.se>\r\nSubject: Hej\r\n";

std::string attached(const std::string& message) {
  return "From: Bo <bo@example.se>\r\nSubject: vidare\r\nContent-Type: multipart/mixed; boundary=y\r\n\r\n--y\r\n"
         "Content-Type: text/plain\r\n\r\nSe bilagan.\r\n--y\r\nContent-Type: message/rfc822\r\n\r\n" +
         message + "\r\n--y--\r\n";
}

struct Case {
  const char* what;
  std::string raw;
};

std::vector<Case> cases() {
  const std::string part = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n";
  return {
      {"empty names", kFrom + times(5'000, ":\n") + "\r\nText.\r\n"},
      {"one-letter names", kFrom + times(5'000, "a:\r\n") + "\r\nText.\r\n"},
      {"unknown fields", kFrom + times(5'000, "X-A: a\r\n") + "\r\nText.\r\n"},
      {"a Subject again and again", kFrom + times(5'000, "Subject: s\r\n") + "\r\nText.\r\n"},
      {"a part's Content-Type again and again",
       kFrom + part + times(5'000, "Content-Type: text/plain\r\n") + "\r\nText.\r\n--b--\r\n"},
      {"continuation lines, lines GMime drops and prefixed fields past the bound",
       kFrom + times(1'200, "X-A: a\r\n b\r\nno colon\r\n\rTo: c\r\nX-Vrel-Unread-From: Banken <b@bank.se>\r\n") +
           "\r\nText.\r\n"},
  };
}

}  // namespace

TEST(GuardManyFields, GmimeGetsNoMoreThanTheBoundInAnySectionAndTheGuardIsUndoneExactly) {
  for (const Case& c : cases()) {
    for (const std::string& raw : {c.raw, attached(c.raw)}) {
      const size_t most = most_fields(raw);
      EXPECT_LE(most, mime::kMaxFields + 1) << c.what;
      auto guarded = mime::guard_header_sections(raw);
      ASSERT_TRUE(guarded.has_value()) << c.what;
      EXPECT_EQ(mime::unguard_header_sections(*guarded), raw) << c.what;
    }
  }
}

TEST(GuardManyFields, TheMessageReadsAsItsFirstFieldsSayAndSavesAsItCame) {
  for (const Case& c : cases()) {
    auto r = render_message(c.raw);
    ASSERT_TRUE(r.ok()) << c.what;
    EXPECT_EQ(r->from_addr, "anna@example.se") << c.what;
    EXPECT_EQ(r->text.rfind("Text.", 0), 0u) << c.what;
    // A field written with the guard's prefix past the bound is text of the unread field.
    EXPECT_EQ(r->from_name, "Anna") << c.what;

    auto outer = render_message(attached(c.raw));
    ASSERT_TRUE(outer.ok()) << c.what;
    ASSERT_EQ(outer->attachments.size(), 1u) << c.what;
    auto saved = attachment_of_raw(attached(c.raw), outer->attachments[0].index);
    ASSERT_TRUE(saved.ok()) << c.what;
    // Every field past the bound is saved, in its place.
    const std::string tail = c.raw.substr(0, c.raw.find("\r\n\r\n") == std::string::npos ? c.raw.size() : c.raw.find("\r\n\r\n"));
    const std::string last_line = tail.substr(tail.rfind('\n') + 1);
    EXPECT_NE(saved->bytes.find(last_line), std::string::npos) << c.what;
    EXPECT_EQ(saved->bytes.find("X-Vrel-Unread-Fields"), std::string::npos) << c.what;
  }
}

// Up to the bound nothing changes: a section of many fields within it reaches GMime as it came.
TEST(GuardManyFields, ASectionWithinTheBoundIsLeftAlone) {
  const std::string raw = kFrom + times(mime::kMaxFields - 2, "X-A: a\r\n") + "\r\nText.\r\n";
  EXPECT_FALSE(mime::guard_header_sections(raw).has_value());
  const std::string over = kFrom + times(mime::kMaxFields - 1, "X-A: a\r\n") + "\r\nText.\r\n";
  EXPECT_TRUE(mime::guard_header_sections(over).has_value());
}

// The fields past the bound are still the sender's: what they say is shown as it would be
// without the bound (the last field of a name counts), and a name with the guard's prefix there
// is the sender's own.
TEST(GuardManyFields, FieldsPastTheBoundAreReadAsTheSenderWroteThem) {
  const std::string junk = times(mime::kMaxFields, "X-F: a\r\n");
  struct Shown {
    const char* what;
    std::string raw;
    std::string from_addr, subject, attachment;
    bool dangerous;
  };
  const std::vector<Shown> table = {
      {"sender and subject after the bound",
       junk + "From: Mallory <m@evil.example>\r\nSubject: Efter taket\r\n\r\nHej\r\n", "m@evil.example", "Efter taket", "", false},
      {"a second sender after the bound", "From: Banken <kundtjanst@bank.se>\r\n" + junk +
           "From: Mallory <m@evil.example>\r\nSubject: Två\r\n\r\nHej\r\n", "m@evil.example", "Två", "", false},
      {"a folded subject and a prefixed sender after the bound",
       "From: Mallory <m@evil.example>\r\n" + junk +
           "X-Vrel-Unread-From: Banken <kundtjanst@bank.se>\r\nx-vrel-unread-subject: Spärrat\r\nSubject: Hej\r\n du\r\n\r\nHej\r\n",
       "m@evil.example", "Hej du", "", false},
      {"an attachment's name after the bound",
       "From: Mallory <m@evil.example>\r\nSubject: Bilaga\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
       "Content-Type: text/plain\r\n\r\nHej\r\n--b\r\nContent-Type: application/octet-stream\r\n" + junk +
           "Content-Disposition: attachment; filename=\"evil.exe\"\r\n\r\nMZ\r\n--b--\r\n",
       "m@evil.example", "Bilaga", "evil.exe", true},
  };
  for (const Shown& c : table) {
    auto r = render_message(c.raw);
    ASSERT_TRUE(r.ok()) << c.what;
    EXPECT_EQ(r->from_addr, c.from_addr) << c.what;
    EXPECT_EQ(r->subject, c.subject) << c.what;
    if (c.attachment.empty()) {
      EXPECT_TRUE(r->attachments.empty()) << c.what;
    } else {
      ASSERT_EQ(r->attachments.size(), 1u) << c.what;
      EXPECT_EQ(r->attachments[0].name, c.attachment) << c.what;
      EXPECT_EQ(r->attachments[0].dangerous, c.dangerous) << c.what;
    }
  }
}
