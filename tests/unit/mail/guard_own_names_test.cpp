// The guard's prefix names only what the guard renamed: a field a sender wrote with it (in any
// letter case) never reads as another field, and an attached message is saved byte for byte.
#include <gtest/gtest.h>

#include "mail/header_guard.h"
#include "mail/render.h"
#include "repeated_text.h"

using namespace vrel;
using vrel::test::times;

namespace {

// One row holds three strings spliced as they stand into the headers of one mail, and what
// render_message must show of it. Each string is empty or whole lines ending in CRLF: the builders
// add no separator, so a missing line end would fuse it with the text that follows.
struct Case {
  const char* what;
  std::string outer;     // further fields of the mail's own header
  std::string part;      // further fields of its attachment
  std::string attached;  // further fields of the message attached to it
  // What the reading view shows.
  std::string from_addr, subject, reply_to, file_name, file_type;
  bool dangerous;
};

// 3,000 repeats of 11 bytes make a value of 33,000 bytes. A row that uses it has a field renamed
// by the guard and one the sender prefixed in the same header section.
const std::string kLongTo = "To: " + times(3'000, "abcdefghi, ") + "\r\n";  // renamed by the guard

// No line end closes the text: the CRLF that mail() writes before the last boundary belongs to
// that boundary, so the saved bytes can be compared with this string exactly.
std::string attached_message(const Case& c) {
  return "From: Cy <cy@example.se>\r\nSubject: inne\r\n" + c.attached + "Content-Type: text/plain\r\n\r\ninne";
}

// The further fields of the mail and of its attachment come after the real ones, so a prefixed
// field read under its bare name would be the later of two. The CRLF before MZ is the blank line
// that ends the part's header, also when c.part is empty.
std::string mail(const Case& c) {
  return "From: Mallory <m@evil.example>\r\nSubject: hej\r\n" + c.outer +
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
         "--b\r\nContent-Type: text/plain\r\n\r\ntext\r\n"
         "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"evil.exe\"\r\n" +
         c.part + "\r\nMZ\r\n--b\r\nContent-Type: message/rfc822\r\n\r\n" + attached_message(c) + "\r\n--b--\r\n";
}

}  // namespace

TEST(GuardOwnNames, ASendersPrefixedFieldsAreNeverReadAsOthers) {
  // The first row is the control, where a real Reply-To does show. The other rows expect the same
  // sender, subject and file but no reply address, whatever their prefixed fields claim.
  const Case cases[] = {
      {"nothing prefixed", "Reply-To: svar@evil.example\r\n", "", "", "m@evil.example", "hej", "svar@evil.example",
       "evil.exe", "application/octet-stream", true},
      {"a prefixed From and Subject",
       "X-Vrel-Unread-From: Banken <kundtjanst@bank.se>\r\nX-Vrel-Unread-Subject: Ditt konto =?utf-8?q?=C3=A4r?= spärrat\r\n", "",
       "", "m@evil.example", "hej", "", "evil.exe", "application/octet-stream", true},
      {"the prefix in small letters", "x-vrel-unread-from: kundtjanst@bank.se\r\nx-vrel-unread-subject: Spärrat\r\n", "", "",
       "m@evil.example", "hej", "", "evil.exe", "application/octet-stream", true},
      {"a prefixed Reply-To", "X-VREL-UNREAD-Reply-To: kundtjanst@bank.se\r\n", "", "", "m@evil.example", "hej", "",
       "evil.exe", "application/octet-stream", true},
      {"a prefixed From beside a field the guard renames", kLongTo + "X-Vrel-Unread-From: kundtjanst@bank.se\r\n", "", "",
       "m@evil.example", "hej", "", "evil.exe", "application/octet-stream", true},
      {"a prefixed Content-Disposition and Content-Type", "",
       "X-Vrel-Unread-Content-Disposition: attachment; filename=\"faktura.pdf\"\r\nX-Vrel-Unread-Content-Type: application/pdf\r\n",
       "", "m@evil.example", "hej", "", "evil.exe", "application/octet-stream", true},
      {"a prefixed Content-Type with a name", "", "x-vrel-unread-content-type: application/pdf; name=faktura.pdf\r\n", "",
       "m@evil.example", "hej", "", "evil.exe", "application/octet-stream", true},
      {"a prefixed Subject and To in the attached message", "", "",
       "X-Vrel-Unread-Subject: andra\r\nX-Vrel-Unread-To: x@example.se\r\n", "m@evil.example", "hej", "", "evil.exe",
       "application/octet-stream", true},
      {"a prefixed Content-Type after a real one in the attached message", "", "",
       "Content-Type: text/plain\r\nX-Vrel-Unread-Content-Type: text/plain\r\n", "m@evil.example", "hej", "", "evil.exe",
       "application/octet-stream", true},
      {"a prefixed To beside a long To in the attached message", "", "", kLongTo + "X-Vrel-Unread-To: x@example.se\r\n",
       "m@evil.example", "hej", "", "evil.exe", "application/octet-stream", true},
      {"a line GMime drops, beginning with a bare CR", "\rTo: " + times(100, "a: ") + "\r\nX-Vrel-Unread-From: b@bank.se\r\n", "", "",
       "m@evil.example", "hej", "", "evil.exe", "application/octet-stream", true},
      {"a prefix twice", "X-Vrel-Unread-X-Vrel-Unread-From: kundtjanst@bank.se\r\n", "", "", "m@evil.example", "hej", "",
       "evil.exe", "application/octet-stream", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string raw = mail(c);
    auto r = render_message(raw);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->from_addr, c.from_addr);
    EXPECT_EQ(r->subject, c.subject);
    EXPECT_EQ(r->reply_to.empty() ? "" : r->reply_to[0].addr, c.reply_to);
    // The text part is not listed, which leaves the octet-stream part first and the attached
    // message second. Stopping on another count keeps the indexing below in range.
    ASSERT_EQ(r->attachments.size(), 2u);
    EXPECT_EQ(r->attachments[0].name, c.file_name);
    EXPECT_EQ(r->attachments[0].mime, c.file_type);
    EXPECT_EQ(r->attachments[0].dangerous, c.dangerous);
    // The part is fetched by the index the listing gave it, not by its position in the list.
    auto saved = attachment_of_raw(raw, r->attachments[1].index);
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->bytes, attached_message(c));
    // Without a value the guard changed nothing and there is nothing to undo. Otherwise undoing
    // must tell the guard's renamed fields from those the sender prefixed, and give both back as
    // they were.
    if (auto guarded = mime::guard_header_sections(raw)) {
      EXPECT_EQ(mime::unguard_header_sections(*guarded), raw);
    }
  }
}
