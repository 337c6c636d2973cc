// GMime builds objects for every part, attached message and field of a mail, so the guard hands
// it at most kMaxPartsInAll parts, kMaxAttachedMessagesInAll attached messages and
// kMaxFieldsInAll fields in all, counted over every depth and section. What lies past a bound
// reaches GMime as one part, listed as one attachment that saves as the sender wrote it; real
// mail (a list digest, thousands of named attachments) is never cut.
#include <gtest/gtest.h>

#include <optional>

#include "mail/header_guard.h"
#include "mail/render.h"
#include "gmime_built.h"
#include "repeated_text.h"

using namespace vrel;
using vrel::test::each_built_object;
using vrel::test::times;

namespace {

const std::string kHead = "From: Anna <anna@example.se>\r\nSubject: Delar\r\nMIME-Version: 1.0\r\n";
const std::string kText = "--B\r\nContent-Type: text/plain\r\n\r\nHej!\r\n";

// What GMime builds of a mail in all: a part for each header section (an attached message's
// holder and its own section each count), the attached messages, and the fields with the
// parameters of each Content-Type and Content-Disposition.
struct Built {
  size_t parts = 0, messages = 0, fields = 0;
};

Built built_in_all(const std::string& raw) {
  Built b;
  each_built_object(raw, [&](GMimeObject* o, size_t) {
    if (GMIME_IS_MESSAGE_PART(o) && g_mime_message_part_get_message(GMIME_MESSAGE_PART(o))) ++b.messages;
    if (GMIME_IS_MESSAGE(o)) return;  // its header section is its own part's
    ++b.parts;
    b.fields += static_cast<size_t>(g_mime_header_list_get_count(g_mime_object_get_header_list(o)));
    if (GMimeContentType* t = g_mime_object_get_content_type(o))
      b.fields += static_cast<size_t>(g_mime_param_list_length(g_mime_content_type_get_parameters(t)));
    if (GMimeContentDisposition* d = g_mime_object_get_content_disposition(o))
      b.fields += static_cast<size_t>(g_mime_param_list_length(g_mime_content_disposition_get_parameters(d)));
  });
  return b;
}

// A mail built piece by piece, remembering where a given piece begins.
struct Mail {
  std::string raw = kHead + "Content-Type: multipart/mixed; boundary=B\r\n\r\n" + kText;
  std::optional<size_t> rest;  // where what lies past the bound begins
  void add(const std::string& piece, bool rest_begins_here = false) {
    if (rest_begins_here) rest = raw.size();
    raw += piece;
  }
};

std::string named(size_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "fil-%05zu.txt", i);
  return name;
}

struct Shape {
  const char* what;
  std::string raw;
  std::optional<size_t> rest;           // where the part that holds the rest begins, if any
  size_t listed;                        // attachments listed, that part included
  std::vector<std::string> names = {};  // the names listed, in order, when given
};

// Sections before the units of a Mail: the mail's own and its text part.
constexpr size_t kHeadParts = 2;
// Their fields and parameters: From, Subject, MIME-Version, Content-Type with its boundary;
// the text part's Content-Type.
constexpr size_t kHeadFields = 6;

std::vector<Shape> shapes() {
  std::vector<Shape> out;
  {
    // "--B" and a blank line: a part without fields, past the bound of parts.
    Mail m;
    for (size_t i = 0; i < mime::kMaxPartsInAll + 1'000; ++i) m.add("--B\r\n"), m.add("\r\n", i == mime::kMaxPartsInAll - kHeadParts);
    m.add("--B--\r\n");
    out.push_back({"a text, then empty parts", m.raw, m.rest, 1});
  }
  {
    // An attached message of one field: its holder, its own section, a message.
    Mail m;
    for (size_t i = 0; i < mime::kMaxAttachedMessagesInAll + 100; ++i)
      m.add("--B\r\n"), m.add("Content-Type: message/rfc822\r\n\r\na:\r\n\r\n", i == mime::kMaxAttachedMessagesInAll);
    m.add("--B--\r\n");
    out.push_back({"a text, then attached messages of one field", m.raw, m.rest, mime::kMaxAttachedMessagesInAll + 1});
  }
  {
    // Parts of 990 fields, each section within the bound of one section's fields.
    Mail m;
    const size_t whole = (mime::kMaxFieldsInAll - kHeadFields) / 990;
    for (size_t i = 0; i < whole + 10; ++i) m.add("--B\r\n"), m.add(times(990, "a:\r\n") + "\r\nx\r\n", i == whole);
    m.add("--B--\r\n");
    out.push_back({"a text, then parts of 990 fields", m.raw, m.rest, 1});
  }
  {
    // The parts spread over 30 nested multiparts, 2,500 in each before the next one opens: the
    // rest begins deep inside and runs through every closing boundary.
    Mail m;
    size_t parts = kHeadParts;
    for (size_t level = 0; level < 30; ++level) {
      const std::string b = "n" + std::to_string(level);
      m.add("--" + std::string(level ? "n" + std::to_string(level - 1) : "B") + "\r\n", false);
      m.add("Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n", parts++ == mime::kMaxPartsInAll);
      for (size_t i = 0; i < 2'500; ++i) m.add("--" + b + "\r\n"), m.add("\r\nx\r\n", parts++ == mime::kMaxPartsInAll);
    }
    for (size_t level = 30; level-- > 0;) m.add("--n" + std::to_string(level) + "--\r\n");
    m.add("--B\r\nContent-Type: application/pdf; name=sist.pdf\r\n\r\n%PDF\r\n--B--\r\n");
    out.push_back({"the parts spread over the depth", m.raw, m.rest, 1});
  }
  {
    // Digests of 600 messages attached one after another: the message that holds the bound's
    // last one goes whole into the rest, so each listed message is whole.
    Mail m;
    const size_t whole = mime::kMaxAttachedMessagesInAll / 601;
    for (size_t i = 0; i < 20; ++i) {
      m.add("--B\r\n");
      m.add("Content-Type: message/rfc822\r\n\r\nFrom: Lista <lista@example.se>\r\nSubject: Sammandrag " + std::to_string(i) +
                "\r\nContent-Type: multipart/digest; boundary=d\r\n\r\n" + times(600, "--d\r\n\r\na:\r\n\r\n") + "--d--\r\n",
            i == whole);
    }
    m.add("--B--\r\n");
    out.push_back({"the attached messages spread over digests", m.raw, m.rest, whole + 1});
  }
  {
    // Attached messages of 800 fields each, and parameters, which count as fields.
    Mail m;
    const size_t whole = (mime::kMaxFieldsInAll - kHeadFields) / (1 + 800);
    for (size_t i = 0; i < whole + 5; ++i)
      m.add("--B\r\n"), m.add("Content-Type: message/rfc822\r\n\r\n" + times(800, "X-A: a\r\n") + "\r\nx\r\n", i == whole);
    m.add("--B--\r\n");
    out.push_back({"the fields spread over attached messages", m.raw, m.rest, whole + 1});
    Mail p;
    const std::string parameters = times(12'000, "; a=b");  // 60 kB, within the bound of one field
    const size_t fit = (mime::kMaxFieldsInAll - kHeadFields) / (1 + 12'000);
    for (size_t i = 0; i < fit + 3; ++i)
      p.add("--B\r\n"), p.add("Content-Type: text/plain" + parameters + "\r\n\r\nx\r\n", i == fit);
    p.add("--B--\r\n");
    out.push_back({"parameters of Content-Type", p.raw, p.rest, 1});
  }
  {
    // A list digest of 300 messages as list software writes one.
    Mail m;
    m.add("--B\r\nContent-Type: multipart/digest; boundary=\"dd\"\r\n\r\n");
    std::vector<std::string> names;
    for (size_t i = 0; i < 300; ++i) {
      m.add("--dd\r\nContent-Type: message/rfc822\r\n\r\nReturn-Path: <p" + std::to_string(i) +
            "@example.se>\r\nReceived: from a by b; Mon, 2 Jun 2025 10:00:00 +0200\r\nFrom: Person <p" + std::to_string(i) +
            "@example.se>\r\nTo: lista@example.se\r\nSubject: Inlägg " + std::to_string(i) +
            "\r\nDate: Mon, 2 Jun 2025 10:00:00 +0200\r\nMessage-ID: <" + std::to_string(i) +
            "@example.se>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHej listan.\r\n");
      names.push_back("bifogat-vrel-" + std::to_string(i + 1) + ".eml");
    }
    m.add("--dd--\r\n--B--\r\n");
    out.push_back({"a list digest of 300 messages", m.raw, std::nullopt, 300, names});
  }
  {
    // Small named attachments (page_attachments opens 50,000 of them in the real program).
    const size_t count = 3'000;
    Mail m;
    std::vector<std::string> names;
    for (size_t i = 1; i <= count; ++i) {
      m.add("--B\r\nContent-Type: application/octet-stream; name=\"" + named(i) + "\"\r\nContent-Disposition: attachment; filename=\"" +
            named(i) + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\nQmlsYWdh\r\n");
      names.push_back(named(i));
    }
    m.add("--B--\r\n");
    out.push_back({"3,000 named attachments", m.raw, std::nullopt, count, names});
  }
  return out;
}

}  // namespace

TEST(GuardWholeMail, WhatLiesPastTheBoundIsOneAttachmentSavedAsSent) {
  for (const Shape& c : shapes()) {
    SCOPED_TRACE(c.what);
    const Built b = built_in_all(c.raw);
    EXPECT_LE(b.parts, mime::kMaxPartsInAll + 1);
    EXPECT_LE(b.messages, mime::kMaxAttachedMessagesInAll);
    // The part holding the rest brings three fields of the guard's own.
    EXPECT_LE(b.fields, mime::kMaxFieldsInAll + 3);

    auto r = render_message(c.raw);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->from_addr, "anna@example.se");
    EXPECT_EQ(r->text.rfind("Hej!", 0), 0u);
    ASSERT_EQ(r->attachments.size(), c.listed);
    for (size_t i = 0; i < c.names.size(); ++i) EXPECT_EQ(r->attachments[i].name, c.names[i]) << i;

    const AttachmentInfo& last = r->attachments.back();
    auto saved = attachment_of_raw(c.raw, last.index);
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->bytes.size(), last.size);
    if (c.rest) {
      EXPECT_EQ(last.mime, "application/octet-stream");
      EXPECT_EQ(saved->bytes.size(), c.raw.size() - *c.rest);
      EXPECT_TRUE(saved->bytes == c.raw.substr(*c.rest));
    } else {
      EXPECT_EQ(saved->name, c.names.back());
    }

    auto guarded = mime::guard_header_sections(c.raw);
    EXPECT_EQ(guarded.has_value(), c.rest.has_value());
    if (guarded) {
      EXPECT_TRUE(mime::unguard_header_sections(*guarded) == c.raw);
    }
  }
}

// Each attached message listed before the cut saves as the sender wrote it, the one the rest
// begins with too (as the first bytes of the rest).
TEST(GuardWholeMail, AttachedMessagesBeforeTheCutSaveAsSent) {
  Mail m;
  std::vector<std::string> sent;
  for (size_t i = 0; i < mime::kMaxAttachedMessagesInAll + 10; ++i) {
    // A NUL and a line without a colon, which GMime would not write out again.
    sent.push_back("From: P" + std::to_string(i) + " <p@example.se>\r\nX-Note: a" + std::string(1, '\0') +
                   "b\r\nno colon\r\n\r\nText " + std::to_string(i) + "\r\n");
    m.add("--B\r\nContent-Type: message/rfc822\r\n\r\n" + sent.back() + "\r\n");
  }
  m.add("--B--\r\n");
  auto r = render_message(m.raw);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->attachments.size(), mime::kMaxAttachedMessagesInAll + 1);
  for (size_t i : {size_t{0}, mime::kMaxAttachedMessagesInAll / 2, mime::kMaxAttachedMessagesInAll - 1}) {
    auto saved = attachment_of_raw(m.raw, r->attachments[i].index);
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->bytes, sent[i]) << i;
  }
  auto rest = attachment_of_raw(m.raw, r->attachments.back().index);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest->bytes.rfind("Content-Type: message/rfc822\r\n\r\n" + sent[mime::kMaxAttachedMessagesInAll], 0), 0u);
}
