// Every header section that GMime reads as a message's (the mail's own, an attached message's,
// one attached inside that) is guarded before GMime sees it; text GMime does not read as such a
// section is left as it is.
#include <gtest/gtest.h>

#include <functional>

#include "mail/header_guard.h"
#include "mail/header_parse.h"
#include "mail/mime_parts.h"
#include "mail/render.h"
#include "repeated_text.h"

using namespace vrel;
using vrel::test::times;

namespace {

size_t count_of(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// What GMime holds of one message's header section.
struct Held {
  size_t address_bytes = 0, colons = 0;  // over all its address fields
  size_t longest_other = 0;              // the longest Date, Subject or Message-ID
  size_t unread = 0;                     // fields behind the guard's prefix
};

void each_message(GMimeObject* o, const std::function<void(GMimeMessage*)>& f) {
  if (!o) return;
  if (GMIME_IS_MESSAGE(o)) {
    f(GMIME_MESSAGE(o));
    each_message(g_mime_message_get_mime_part(GMIME_MESSAGE(o)), f);
  } else if (GMIME_IS_MESSAGE_PART(o)) {
    each_message(GMIME_OBJECT(g_mime_message_part_get_message(GMIME_MESSAGE_PART(o))), f);
  } else if (GMIME_IS_MULTIPART(o)) {
    for (int i = 0; i < g_mime_multipart_get_count(GMIME_MULTIPART(o)); ++i)
      each_message(g_mime_multipart_get_part(GMIME_MULTIPART(o), i), f);
  }
}

// Parses guarded text (never raw crafted text: that is what overflows GMime's stack).
std::vector<Held> held_by_gmime(const std::string& text) {
  mime::ensure_init();
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(text.data(), text.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  g_mime_parser_set_format(parser, GMIME_FORMAT_MESSAGE);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  std::vector<Held> out;
  each_message(GMIME_OBJECT(message), [&](GMimeMessage* m) {
    Held h;
    GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(m));
    for (int i = 0; i < g_mime_header_list_get_count(list); ++i) {
      GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
      std::string_view name = g_mime_header_get_name(header);
      std::string_view value = g_mime_header_get_raw_value(header) ? g_mime_header_get_raw_value(header) : "";
      if (name.rfind(mime::kUnreadPrefix, 0) == 0) {
        ++h.unread;
      } else if (name == "From" || name == "To" || name == "Cc" || name == "Bcc" || name == "Reply-To" || name == "Sender") {
        h.address_bytes += value.size();
        h.colons += static_cast<size_t>(std::count(value.begin(), value.end(), ':'));
      } else if (name == "Date" || name == "Subject" || name == "Message-ID") {
        h.longest_other = std::max(h.longest_other, value.size());
      }
    }
    out.push_back(h);
  });
  if (message) g_object_unref(message);
  g_object_unref(parser);
  g_object_unref(stream);
  return out;
}

// Where a header section goes: the mail's own, or the header of a message attached at some depth.
struct Placement {
  const char* what;
  size_t messages;  // how many GMime builds
  std::function<std::string(const std::string&)> mail;
};

std::string attached(const std::string& fields, const std::string& type = "message/rfc822",
                     const std::string& part_fields = "") {
  return "From: Anna <anna@example.se>\r\nSubject: vidare\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"yttre\"\r\n\r\n"
         "--yttre\r\nContent-Type: text/plain\r\n\r\nSe bilagan.\r\n"
         "--yttre\r\nContent-Type: " + type + "\r\n" + part_fields + "\r\n" + fields +
         "Subject: bifogat\r\n\r\ninne\r\n--yttre--\r\n";
}

const Placement kPlacements[] = {
    {"the mail's own", 1, [](const std::string& f) { return f + "Subject: s\r\n\r\ntext\r\n"; }},
    {"an attached message", 2, [](const std::string& f) { return attached(f); }},
    {"an attached message/global, 8bit", 2,
     [](const std::string& f) { return attached(f, "message/global", "Content-Transfer-Encoding: 8bit\r\n"); }},
    {"a message attached inside an attached one", 3,
     [](const std::string& f) {
       return attached("Content-Type: multipart/mixed; boundary=inre\r\n\r\n--inre\r\nContent-Type: MESSAGE/RFC822\r\n\r\n" +
                       f + "\r\ninnerst\r\n--inre--\r\n");
     }},
    {"a digest's part without a type, its boundary line ending in blanks", 2,
     [](const std::string& f) {
       return "Content-Type: multipart/digest; boundary=d\r\n\r\n--d \t\r\n\r\n" + f + "\r\nx\r\n--d--\r\n";
     }},
    {"an attached message as the whole body", 2,
     [](const std::string& f) { return "Subject: s\r\nContent-Type: message/rfc822\r\n\r\n" + f + "\r\nx\r\n"; }},
};

}  // namespace

// Each crafted shape in each place: GMime gets no section whose address fields together exceed
// the guard's bounds, nor a long Date, Subject or Message-ID, and exactly the fields the guard
// renamed are the ones GMime keeps unread.
TEST(HeaderGuard, EveryMessageSectionIsGuardedAtEveryDepth) {
  const std::string just_under = "To: " + times(1638, "abcdefghi,") + "\r\n";  // 16,380 bytes
  struct Shape {
    const char* what;
    std::string fields;
  } shapes[] = {
      {"group openings in To", "To: " + times(60'000, "a: ") + "\r\n"},
      {"group openings in Cc", "Cc: " + times(60'000, "a: ") + "\r\n"},
      {"group openings in Bcc", "Bcc: " + times(60'000, "a: ") + "\r\n"},
      {"group openings in Reply-To", "Reply-To: " + times(60'000, "a: ") + "\r\n"},
      {"group openings in Sender", "Sender: " + times(60'000, "a: ") + "\r\n"},
      {"bare words", "To: " + times(30'000, "abcdefghi, ") + "\r\n"},
      {"an angle never closed", "To: x <" + times(60'000, "a, ") + "\r\n"},
      {"62 To fields just under the bound", times(62, just_under)},
      {"10,000 To fields", times(10'000, "To: a@example.se\r\n")},
      {"a long Date", "Date: " + times(100'000, "1 ") + "\r\n"},
      {"a long Message-ID", "Message-ID: <" + times(100'000, "a.") + "@x>\r\n"},
  };
  for (const auto& place : kPlacements) {
    for (const auto& shape : shapes) {
      SCOPED_TRACE(std::string(shape.what) + " in " + place.what);
      const std::string raw = place.mail(shape.fields);
      auto guarded = mime::guard_header_sections(raw);
      ASSERT_TRUE(guarded.has_value());
      const size_t renamed = count_of(*guarded, mime::kUnreadPrefix);
      auto held = held_by_gmime(*guarded);
      ASSERT_EQ(held.size(), place.messages);
      size_t unread = 0;
      for (const Held& h : held) {
        EXPECT_LE(h.address_bytes, mime::kGuardLength);
        EXPECT_LE(h.colons, mime::kGuardColons);
        EXPECT_LE(h.longest_other, mime::kGuardLength);
        unread += h.unread;
      }
      EXPECT_EQ(unread, renamed);
    }
  }
}

// Text that GMime does not read as a message's header section keeps its fields as they are.
TEST(HeaderGuard, TextOutsideMessageSectionsIsLeftAlone) {
  const std::string crafted = "To: " + times(60'000, "a: ") + "\r\n";
  struct Case {
    const char* what;
    std::string raw;
  } cases[] = {
      {"an attached message in base64", attached(crafted, "message/rfc822", "Content-Transfer-Encoding: base64\r\n")},
      {"an attached message in quoted-printable",
       attached(crafted, "message/rfc822", "Content-Transfer-Encoding: Quoted-Printable (x)\r\n")},
      {"a part of another type", attached(crafted, "text/plain")},
      {"a multipart's own boundary after its last one",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nx\r\n--b--\r\n--b\r\n"
       "Content-Type: message/rfc822\r\n\r\n" + crafted + "\r\n"},
      {"a line that only begins with the boundary",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nx\r\n--bx\r\n"
       "Content-Type: message/rfc822\r\n\r\n" + crafted + "\r\n--b--\r\n"},
      {"the body after an indented first line", "Subject: x\r\n\r\n indented\r\n" + crafted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(mime::guard_header_sections(c.raw).has_value());
  }
}

// An attached message whose To opens groups by the hundred thousand opened a mail in GMime's
// recursion until the stack ran out; each click on the row ended the program again.
TEST(HeaderGuardDeathTest, AttachedMessagesWithRunsOfGroupOpeningsOpen) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string crafted = "To: " + times(150'000, "a: ") + "Bo <bo@example.se>;\r\n";
  for (const auto& place : kPlacements) {
    SCOPED_TRACE(place.what);
    const std::string raw = place.mail(crafted);
    EXPECT_EXIT(
        {
          auto r = render_message(raw);
          std::exit(r.ok() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}

// Opened, the attached message is listed; taken out, it carries its fields under their own names.
TEST(HeaderGuard, AnAttachedMessageIsSavedAsItCame) {
  const std::string crafted = "To: " + times(60'000, "a: ") + "Bo <bo@example.se>;\r\nDate: " + times(20'000, "1 ") + "\r\n";
  const std::string raw = attached(crafted);
  auto r = render_message(raw);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->from_addr, "anna@example.se");
  EXPECT_EQ(r->subject, "vidare");
  EXPECT_EQ(r->text, "Se bilagan.");
  ASSERT_EQ(r->attachments.size(), 1u);
  EXPECT_EQ(r->attachments[0].name, "bifogat-vrel-1.eml");
  auto part = attachment_of_raw(raw, 0);
  ASSERT_TRUE(part.ok());
  EXPECT_EQ(part->bytes.size(), r->attachments[0].size);
  EXPECT_EQ(part->bytes.rfind(crafted, 0), 0u);
  EXPECT_EQ(part->bytes.find(mime::kUnreadPrefix), std::string::npos);
}

// A long parameter list reaches GMime as its type with the boundary and charset alone, in every
// header section; the parts are still told apart, decoded and named by the whole lists, and an
// attached message is saved with its fields as they came.
TEST(HeaderGuard, LongParameterListsReachGMimeShort) {
  const std::string params = times(20'000, "; a=b");
  const std::string inner = "From: Cy <cy@example.se>\r\nSubject: inne\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed" +
                            params + "; boundary=inre\r\n\r\n--inre\r\nContent-Type: text/plain" + params +
                            "; charset=iso-8859-1\r\n\r\nR\xe4kning\r\n--inre\r\nContent-Type: application/pdf\r\n"
                            "Content-Disposition: attachment" + params + "; filename=rapport.pdf\r\n\r\n%PDF\r\n--inre--\r\n";
  auto guarded = mime::guard_header_sections(inner);
  ASSERT_TRUE(guarded.has_value());
  EXPECT_NE(guarded->find("Content-Type: multipart/mixed; boundary=\"inre\"\r\nX-Vrel-Unread-Content-Type: multipart/mixed; a=b"),
            std::string::npos);
  EXPECT_NE(guarded->find("Content-Type: text/plain; charset=\"iso-8859-1\"\r\nX-Vrel-Unread-Content-Type: "), std::string::npos);
  EXPECT_NE(guarded->find("Content-Disposition: attachment\r\nX-Vrel-Unread-Content-Disposition: "), std::string::npos);
  EXPECT_EQ(mime::unguard_header_sections(*guarded), inner);

  auto r = render_message(inner);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text, "Räkning");
  ASSERT_EQ(r->attachments.size(), 1u);
  EXPECT_EQ(r->attachments[0].name, "rapport.pdf");
  EXPECT_EQ(r->attachments[0].mime, "application/pdf");

  const std::string outer = attached(inner);
  auto part = attachment_of_raw(outer, 0);
  ASSERT_TRUE(part.ok());
  EXPECT_EQ(part->bytes.rfind("From: Cy <cy@example.se>\r\n", 0), 0u);
  EXPECT_EQ(part->bytes.find(mime::kUnreadPrefix), std::string::npos);
  EXPECT_EQ(count_of(part->bytes, "Content-Type: multipart/mixed; a=b"), 1u);
  EXPECT_EQ(count_of(part->bytes, "Content-Type: "), 3u);
  EXPECT_EQ(count_of(part->bytes, "Content-Disposition: "), 1u);

  // Many short fields of one name are long together: GMime reads each, though the last counts.
  const std::string many = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n" +
                           times(900, "Content-Type: application/pdf" + times(20, "; a=b") + "\r\n") +
                           "Content-Type: application/zip; name=arkiv.zip\r\n\r\nx\r\n--b--\r\n";
  auto many_guarded = mime::guard_header_sections(many);
  ASSERT_TRUE(many_guarded.has_value());
  EXPECT_EQ(count_of(*many_guarded, "X-Vrel-Unread-Content-Type: "), 901u);
  EXPECT_EQ(mime::unguard_header_sections(*many_guarded), many);
  auto r2 = render_message(many);
  ASSERT_TRUE(r2.ok());
  ASSERT_EQ(r2->attachments.size(), 1u);
  EXPECT_EQ(r2->attachments[0].name, "arkiv.zip");
  EXPECT_EQ(r2->attachments[0].mime, "application/zip");
}
