// GMime builds objects for every part, attached message, field, parameter and address of a mail,
// so the guard hands it at most build_budget(size) of them, each weighed by what it costs GMime,
// counted over every depth and section. What lies past the budget reaches GMime as one part,
// listed as one attachment that saves as the sender wrote it; real mail (a list digest,
// thousands of named attachments) is never cut.
#include <gtest/gtest.h>

#include <optional>

#include "mail/header_guard.h"
#include "mail/render.h"
#include "gmime_built.h"
#include "gmime_weighed_cost.h"
#include "repeated_text.h"

using namespace vrel;
using vrel::test::each_built_object;
using vrel::test::times;

namespace {

const std::string kHead = "From: Anna <anna@example.se>\r\nSubject: Delar\r\nMIME-Version: 1.0\r\n";
const std::string kText = "--B\r\nContent-Type: text/plain\r\n\r\nHej!\r\n";

// What GMime builds of a mail in all, weighed as the guard weighs it (an attached message's
// holder and its own section each count).
size_t built_cost(const std::string& raw) {
  size_t cost = 0;
  each_built_object(raw, [&](GMimeObject* o, size_t) { cost += test::weighed_cost(o); });
  return cost;
}

// A mail built piece by piece. A unit is a piece that goes whole into the rest when any of it is
// past the budget (a part, or the part that holds an attached message), with what GMime's
// objects for it cost as the guard weighs them.
struct Mail {
  std::string raw = kHead + "Content-Type: multipart/mixed; boundary=B\r\n\r\n" + kText;
  std::vector<std::pair<size_t, size_t>> units;  // where each begins, and its cost
  void add(const std::string& piece) { raw += piece; }
  // "--B" and a unit after it.
  void unit(const std::string& piece, size_t cost) {
    raw += "--B\r\n";
    units.push_back({raw.size(), cost});
    raw += piece;
  }
  // Where the rest begins: at the first unit past the budget for the whole mail.
  std::optional<size_t> rest() const;
  // The units before it.
  size_t whole() const;
};

// The mail's own section (From of three address marks, Subject, MIME-Version, Content-Type with
// its boundary) and its text part's.
constexpr size_t kHeadCost = 2 * mime::kPartCost + 5 * mime::kFieldCost + mime::kParameterCost + 3 * mime::kAddressMarkCost;

size_t Mail::whole() const {
  const size_t budget = mime::build_budget(raw.size());
  size_t spent = kHeadCost, n = 0;
  for (const auto& [at, cost] : units) {
    if (spent + cost > budget) break;
    spent += cost;
    ++n;
  }
  return n;
}

std::optional<size_t> Mail::rest() const {
  const size_t n = whole();
  if (n == units.size()) return std::nullopt;
  return units[n].first;
}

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

using namespace mime;
// A part of one field, an attached message of one field, and what a message adds.
constexpr size_t kOneFieldPart = kPartCost + kFieldCost;
constexpr size_t kOneFieldMessage = 2 * kOneFieldPart + kAttachedMessageCost;

std::vector<Shape> shapes() {
  std::vector<Shape> out;
  {
    // "--B" and a blank line: a part without fields.
    Mail m;
    for (size_t i = 0; i < 120'000; ++i) m.unit("\r\n", kPartCost);
    m.add("--B--\r\n");
    out.push_back({"a text, then empty parts", m.raw, m.rest(), 1});
  }
  {
    // An attached message of one field: its holder, its own section, a message.
    Mail m;
    for (size_t i = 0; i < 22'000; ++i) m.unit("Content-Type: message/rfc822\r\n\r\na:\r\n\r\n", kOneFieldMessage);
    m.add("--B--\r\n");
    out.push_back({"a text, then attached messages of one field", m.raw, m.rest(), m.whole() + 1});
  }
  {
    // Parts of 990 fields, each section within the bound of one section's fields.
    Mail m;
    for (size_t i = 0; i < 420; ++i) m.unit(times(990, "a:\r\n") + "\r\nx\r\n", kPartCost + 990 * kFieldCost);
    m.add("--B--\r\n");
    out.push_back({"a text, then parts of 990 fields", m.raw, m.rest(), 1});
  }
  {
    // All three together in a mail of 1.3 MB, each within what one of them alone may have:
    // 9,000 attached messages, 40,000 empty parts, 250 parts of 990 fields.
    Mail m;
    for (size_t i = 0; i < 9'000; ++i) m.unit("Content-Type: message/rfc822\r\n\r\na:\r\n\r\n", kOneFieldMessage);
    for (size_t i = 0; i < 40'000; ++i) m.unit("\r\n", kPartCost);
    for (size_t i = 0; i < 250; ++i) m.unit(times(990, "a:\r\n") + "\r\nx\r\n", kPartCost + 990 * kFieldCost);
    m.add("--B--\r\n");
    out.push_back({"attached messages, empty parts and fields together", m.raw, m.rest(), std::min<size_t>(m.whole(), 9'000) + 1});
  }
  {
    // The parts spread over 30 nested multiparts, 4,000 in each before the next one opens: the
    // rest begins deep inside and runs through every closing boundary. Nested units are counted
    // one by one, in the order they begin.
    Mail m;
    const size_t level_cost = kPartCost + kFieldCost + kParameterCost;
    for (size_t level = 0; level < 30; ++level) {
      const std::string b = "n" + std::to_string(level);
      if (level == 0) m.unit("Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n", level_cost);
      else {
        m.add("--n" + std::to_string(level - 1) + "\r\n");
        m.units.push_back({m.raw.size(), level_cost});
        m.add("Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n");
      }
      for (size_t i = 0; i < 4'000; ++i) {
        m.add("--" + b + "\r\n");
        m.units.push_back({m.raw.size(), kPartCost});
        m.add("\r\nx\r\n");
      }
    }
    for (size_t level = 30; level-- > 0;) m.add("--n" + std::to_string(level) + "--\r\n");
    m.add("--B\r\nContent-Type: application/pdf; name=sist.pdf\r\n\r\n%PDF\r\n--B--\r\n");
    out.push_back({"the parts spread over the depth", m.raw, m.rest(), 1});
  }
  {
    // Digests of 600 messages attached one after another: the message that holds the one past
    // the budget goes whole into the rest, so each listed message is whole.
    Mail m;
    const size_t digest_message = kPartCost + kAttachedMessageCost + kOneFieldPart;
    const size_t own = kPartCost + 3 * kFieldCost + kParameterCost + 3 * kAddressMarkCost;
    for (size_t i = 0; i < 40; ++i)
      m.unit("Content-Type: message/rfc822\r\n\r\nFrom: Lista <lista@example.se>\r\nSubject: Sammandrag " + std::to_string(i) +
                 "\r\nContent-Type: multipart/digest; boundary=d\r\n\r\n" + times(600, "--d\r\n\r\na:\r\n\r\n") + "--d--\r\n",
             kOneFieldPart + kAttachedMessageCost + own + 600 * digest_message);
    m.add("--B--\r\n");
    out.push_back({"the attached messages spread over digests", m.raw, m.rest(), m.whole() + 1});
  }
  {
    // Attached messages of 800 fields each, and parameters, which count too.
    Mail m;
    for (size_t i = 0; i < 600; ++i)
      m.unit("Content-Type: message/rfc822\r\n\r\n" + times(800, "X-A: a\r\n") + "\r\nx\r\n",
             kOneFieldPart + kAttachedMessageCost + kPartCost + 800 * kFieldCost);
    m.add("--B--\r\n");
    out.push_back({"the fields spread over attached messages", m.raw, m.rest(), m.whole() + 1});
    Mail p;
    const std::string parameters = times(12'000, "; a=b");  // 60 kB, within the bound of one field
    for (size_t i = 0; i < 55; ++i) p.unit("Content-Type: text/plain" + parameters + "\r\n\r\nx\r\n", kOneFieldPart + 12'000 * kParameterCost);
    p.add("--B--\r\n");
    out.push_back({"parameters of Content-Type", p.raw, p.rest(), 1});
  }
  {
    // Attached messages whose To holds addresses, each one an object GMime builds: 60 of
    // "a@b" (two marks each) or 120 bare words are read and counted, and run past the budget;
    // 3,000 (12 kB) are many marks, so the field reaches GMime unread, and nothing is cut.
    for (const auto& [what, address, count] : {std::tuple{"attached messages of 60 addresses a@b", "a@b,", 60},
                                                std::tuple{"attached messages of 120 bare addresses", "a,", 120},
                                                std::tuple{"attached messages of 3,000 addresses a@b", "a@b,", 3'000}}) {
      Mail m;
      const size_t marks = 1 + count * std::string_view(address).size() / 2;
      const size_t cost = marks <= kGuardAddressMarks ? kOneFieldMessage + marks * kAddressMarkCost : kOneFieldMessage;
      for (size_t i = 0; i < 4'000; ++i) m.unit("Content-Type: message/rfc822\r\n\r\nTo: " + times(count, address) + "\r\n\r\n", cost);
      m.add("--B--\r\n");
      out.push_back({what, m.raw, m.rest(), m.whole() + (m.rest() ? 1 : 0)});
    }
  }
  {
    // The budget runs out at a line GMime may or may not begin a part at: it follows a long
    // line of a text part with a boundary and blanks inside. GMime reads the line in the text,
    // so the rest begins at the text part, whose start is sure.
    const std::string text_part = "Content-Type: text/plain\r\n\r\n" + std::string(200, 'x') + "--B" + std::string(200, ' ') + "y\r\nmore\r\n";
    auto build = [&](size_t empty) {
      Mail m;
      for (size_t i = 0; i < empty; ++i) m.unit("\r\n", kPartCost);
      m.unit(text_part, kOneFieldPart);
      m.unit("Content-Type: application/pdf; name=sist.pdf\r\n\r\n%PDF\r\n", kOneFieldPart + kParameterCost);
      m.add("--B--\r\n");
      return m;
    };
    // The empty parts that fill the budget to just below the line after the long one.
    // (The text part fits, what GMime may begin after it not.)
    const Mail none = build(0);
    const size_t room = build_budget(none.raw.size()) - kHeadCost - kOneFieldPart;
    size_t empty = room / kPartCost;
    Mail m = build(empty);
    for (size_t w = m.whole(); w != empty + 1; w = m.whole()) {
      empty = w > empty + 1 ? empty + 1 : empty - 1;
      m = build(empty);
    }
    out.push_back({"the budget running out after a long line", m.raw, m.units[empty].first, 1});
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
    // The part holding the rest brings three fields of the guard's own.
    EXPECT_LE(built_cost(c.raw), mime::build_budget(c.raw.size()) + mime::kPartCost + 3 * mime::kFieldCost);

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
    } else if (!c.names.empty()) {
      EXPECT_EQ(saved->name, c.names.back());
    }

    auto guarded = mime::guard_header_sections(c.raw);
    // Ordinary mail reaches GMime as it came; a cut one through the guard (which may rename fields
    // in mail it does not cut too).
    if (c.rest || !c.names.empty()) {
      EXPECT_EQ(guarded.has_value(), c.rest.has_value());
    }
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
  // The holder, the message, and its section: From of three address marks and X-Note.
  const size_t cost = kOneFieldPart + kAttachedMessageCost + kPartCost + 2 * kFieldCost + 3 * kAddressMarkCost;
  for (size_t i = 0; i < 20'000; ++i) {
    // A NUL and a line without a colon, which GMime would not write out again.
    sent.push_back("From: P" + std::to_string(i) + " <p@example.se>\r\nX-Note: a" + std::string(1, '\0') +
                   "b\r\nno colon\r\n\r\nText " + std::to_string(i) + "\r\n");
    m.unit("Content-Type: message/rfc822\r\n\r\n" + sent.back() + "\r\n", cost);
  }
  m.add("--B--\r\n");
  const size_t whole = m.whole();
  ASSERT_LT(whole, sent.size());
  auto r = render_message(m.raw);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->attachments.size(), whole + 1);
  for (size_t i : {size_t{0}, whole / 2, whole - 1}) {
    auto saved = attachment_of_raw(m.raw, r->attachments[i].index);
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->bytes, sent[i]) << i;
  }
  auto rest = attachment_of_raw(m.raw, r->attachments.back().index);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest->bytes.rfind("Content-Type: message/rfc822\r\n\r\n" + sent[whole], 0), 0u);
}
