// Headers written to cost the reader time: each shape, at a size where the old reading already
// took seconds, must still give the right names, addresses and file names.
#include <gtest/gtest.h>

#include "mail/encoded_words.h"
#include "mail/header_parse.h"
#include "mail/mime_parts.h"
#include "mail/render.h"
#include "repeated_text.h"

using namespace vrel;
using vrel::test::times;

namespace {

std::vector<AddressEntry> numbered(size_t n, const std::string& name, const std::string& local) {
  std::vector<AddressEntry> out;
  for (size_t i = 0; i < n; ++i) out.push_back({name, local + std::to_string(i) + "@example.se"});
  return out;
}

}  // namespace

TEST(CraftedHeaders, AddressListsDecodeToTheRightEntries) {
  // Text that looks like the shield's placeholders, with every one-letter ending taken, so the
  // shield needs a longer one; and the prefix followed by a long run of x.
  std::string look_alikes;
  for (char c = 'a'; c <= 'z'; ++c) look_alikes += std::string("vrelord") + c + "0q ";
  std::string shield_shape;
  for (int i = 0; i < 200; ++i)
    shield_shape += look_alikes + "=?utf-8?q?B=C3=B6rje?= <b" + std::to_string(i) + "@example.se>, ";
  std::vector<AddressEntry> shield_want;
  for (int i = 0; i < 200; ++i)
    shield_want.push_back({look_alikes + "Börje", "b" + std::to_string(i) + "@example.se"});

  std::string mailboxes, members;
  for (int i = 0; i < 3000; ++i) {
    mailboxes += "Anna Ek <a" + std::to_string(i) + "@example.se>, ";
    members += "m" + std::to_string(i) + "@example.se, ";
  }
  struct Case {
    const char* what;
    std::string value;
    std::vector<AddressEntry> want;
  } cases[] = {
      {"placeholder look-alikes around encoded names", shield_shape, shield_want},
      {"the prefix with 20,000 x before each encoded word",
       times(3, "vrelord" + std::string(20'000, 'x') + " =?a?q?b?=, ") + "=?utf-8?q?=C3=85sa?= <asa@example.se>",
       {{"Åsa", "asa@example.se"}}},
      {"3,000 mailboxes", mailboxes, numbered(3000, "Anna Ek", "a")},
      {"a group of 3,000 members", "Lag: " + members + ";", numbered(3000, "", "m")},
      {"5,000 bare words, then an address", times(5'000, "abcdefghi, ") + "Bo <bo@example.se>",
       std::vector<AddressEntry>(5'000, {"", "abcdefghi"})},
      {"10,000 group openings", times(10'000, "a: ") + "Bo <bo@example.se>;", {{"Bo", "bo@example.se"}}},
      {"an obsolete route keeps its comma and colon", "Bo <@a.example,@b.example:bo@example.se>, c@example.se",
       {{"Bo", "bo@example.se"}, {"", "c@example.se"}}},
      {"address literals with colons", "anna@[IPv6:2001:db8::1], Bo <bo@[IPv6:::1]>, Lag: c@[1.2.3.4], d@[::1];",
       {{"", "anna@[IPv6:2001:db8::1]"}, {"Bo", "bo@[IPv6:::1]"}, {"", "c@[1.2.3.4]"}, {"", "d@[::1]"}}},
      {"a \"[\" that an entry's end cuts short", "Lag: a[b, c@example.se;", {{"", "c@example.se"}}},
  };
  // The bare-word and angle-bracket cases read as GMime reads one such entry on its own.
  cases[4].want.push_back({"Bo", "bo@example.se"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(address_list_of(c.value), c.want);
  }
  // A list longer than anyone reads keeps its first entries.
  std::string long_list;
  for (size_t i = 0; i < kMaxAddresses + 2000; ++i) long_list += "Anna Ek <a" + std::to_string(i) + "@example.se>, ";
  EXPECT_EQ(address_list_of(long_list), numbered(kMaxAddresses, "Anna Ek", "a"));
  // An angle bracket that is never closed does not swallow the list after it.
  auto after_open = address_list_of("x <" + times(3000, "a, ") + "c@example.se");
  ASSERT_FALSE(after_open.empty());
  EXPECT_EQ(after_open.back(), (AddressEntry{"", "c@example.se"}));
}

TEST(CraftedHeaders, IdentifierListsAndTheHeaderSection) {
  std::string refs;
  std::vector<std::string> want;
  for (int i = 0; i < 5000; ++i) {
    refs += "<id" + std::to_string(i) + "@example.se> ";
    want.push_back("id" + std::to_string(i) + "@example.se");
  }
  EXPECT_EQ(header_text_list(refs), want);

  auto f = parse_header_section("Content-Type: multipart/mixed" + times(100'000, "; a=b") +
                                "\r\nMessage-ID: <m@example.se>\r\nDate: Mon, 01 Jan 2024 10:00:00 +0100" +
                                times(10'000, " (x)") + "\r\n\r\n");
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->multipart_mixed);
  EXPECT_EQ(f->message_id, std::optional<std::string>("m@example.se"));
  EXPECT_EQ(f->date, std::optional<int64_t>(1704099600));
}

TEST(CraftedHeaders, FileNameAfterAMillionSemicolons) {
  for (size_t semis : {size_t{10}, size_t{1'000'000}}) {
    SCOPED_TRACE(semis);
    std::string raw =
        "From: a@example.se\r\nSubject: fil\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: text/plain\r\n\r\nhej\r\n"
        "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment" +
        std::string(semis, ';') +
        "; filename=\"=?utf-8?q?R=C3=A4kning_maj.pdf?=\"\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERg==\r\n--b--\r\n";
    auto r = render_message(raw);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->attachments.size(), 1u);
    EXPECT_EQ(r->attachments[0].name, "Räkning maj.pdf");
  }
}

// The blank line ends the header section even when the body's first line is indented: the
// body's lines are never read as fields.
TEST(CraftedHeaders, TheBlankLineEndsTheSection) {
  const std::string body = " indented first line\r\nTo: " + times(200, "a:") + "\r\n";
  const std::string raw = "Subject: x\r\n\r\n" + body;
  size_t pos = 0;
  EXPECT_EQ(next_header_field(raw, pos), std::optional<std::string_view>("Subject: x\r\n"));
  EXPECT_EQ(next_header_field(raw, pos), std::nullopt);
  EXPECT_EQ(raw.substr(pos), body);
  EXPECT_FALSE(mime::guard_header_sections(raw).has_value());
  auto r = render_message(raw);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text, body);
}

// A long Date, Subject or Message-ID goes past GMime unread and is still read by our readers.
TEST(CraftedHeaders, LongDateSubjectAndIdentifierStillRead) {
  const std::string subject = times(3'000, "Lång rubrik ");
  auto r = render_message("Date: Mon, 01 Jan 2024 10:00:00 +0100" + times(10'000, " (x)") + "\r\nSubject: " + subject +
                          "\r\nMessage-ID: <" + times(5'000, "id.") + "x@example.se>\r\n\r\nhej\r\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->date, std::optional<int64_t>(1704099600));
  EXPECT_EQ(r->subject, subject.substr(0, subject.size() - 1));
  EXPECT_EQ(r->message_id, times(5'000, "id.") + "x@example.se");
}

TEST(CraftedHeaders, RawFieldsOfAMessageThatCannotBeParsed) {
  auto f = raw_header_fields(
      "Subject: =?utf-8?q?R=C3=A4kning?=\r\n and more\r\nFrom: \"Anna\" <anna@example.se>\r\n"
      "Message-ID: <m1@example.se>\r\n\r\nbody");
  EXPECT_EQ(f.subject, std::optional<std::string>("=?utf-8?q?R=C3=A4kning?= and more"));
  EXPECT_EQ(f.from, (std::vector<AddressEntry>{{"", "anna@example.se"}}));
  EXPECT_EQ(f.message_id, std::optional<std::string>("m1@example.se"));
  EXPECT_TRUE(raw_header_fields("").from.empty());
}

// GMime reads address headers while it parses a message; guarded, a list that took it minutes
// or overflowed its stack is kept unread by it and still found by name.
TEST(CraftedHeaders, GuardedAddressHeadersReachGMimeUnread) {
  EXPECT_FALSE(mime::guard_header_sections("From: a@example.se\r\nTo: Bo <bo@example.se>\r\n\r\nTo: " +
                                           times(100'000, "a: ") + "\r\n").has_value());
  const std::string raw = "From: Anna <anna@example.se>\r\nTo: " + times(300'000, "a: ") +
                          "Bo <bo@example.se>;\r\nCc: " + times(100'000, "abcdefghi, ") +
                          "\r\n c@example.se\r\nSubject: hej\r\n\r\nTo: kropp\r\n";
  auto guarded = mime::guard_header_sections(raw);
  ASSERT_TRUE(guarded.has_value());
  // Judged together, every address field of the section goes in unread.
  EXPECT_EQ(guarded->rfind("X-Vrel-Unread-From: Anna <anna@example.se>\r\nX-Vrel-Unread-To: a: a: ", 0), 0u);
  EXPECT_NE(guarded->find("\r\nX-Vrel-Unread-Cc: abcdefghi"), std::string::npos);
  EXPECT_NE(guarded->find("\r\n\r\nTo: kropp\r\n"), std::string::npos);  // the body is not touched

  mime::ensure_init();
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(guarded->data(), guarded->size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
  ASSERT_NE(msg, nullptr);
  auto to = mime::last_header(GMIME_OBJECT(msg), "To");
  ASSERT_TRUE(to.has_value());
  EXPECT_EQ(address_list_of(*to), (std::vector<AddressEntry>{{"Bo", "bo@example.se"}}));
  auto cc = address_list_of(mime::last_header(GMIME_OBJECT(msg), "cc").value_or(""));
  ASSERT_EQ(cc.size(), kMaxAddresses);
  EXPECT_EQ(address_list_of(mime::last_header(GMIME_OBJECT(msg), "From").value_or("")),
            (std::vector<AddressEntry>{{"Anna", "anna@example.se"}}));
  EXPECT_FALSE(mime::last_header(GMIME_OBJECT(msg), "Subject-X").has_value());
  g_object_unref(msg);
  g_object_unref(parser);
  g_object_unref(stream);
}

// Whatever set a part names, its text comes out as UTF-8: iconv opens "utf=8" as UTF-8 and copies
// a five-byte sequence through.
TEST(CraftedHeaders, TextInAnyNamedSetComesOutAsUtf8) {
  const std::string bytes = "a\xf6\xad\x9a\x9c" "b";
  for (const char* set : std::initializer_list<const char*>{"utf=8", "UTF8", "utf-8", "x-unknown", "iso-8859-1", "windows-1252", nullptr}) {
    const std::string out = mime::to_utf8(bytes, set);
    EXPECT_TRUE(g_utf8_validate(out.data(), static_cast<gssize>(out.size()), nullptr)) << (set ? set : "none");
    EXPECT_EQ(out.front(), 'a');
    EXPECT_EQ(out.back(), 'b');
  }
}

// Header text that is not UTF-8 is read as Windows-1252 byte by byte, exactly as iconv reads
// it (the undefined bytes as U+FFFD), however many words it is broken into.
TEST(CraftedHeaders, NonUtf8TextReadsAsWindows1252) {
  for (int b = 0x80; b <= 0xFF; ++b) {
    const std::string in(1, static_cast<char>(b));
    gsize written = 0;
    gchar* want = g_convert(in.data(), 1, "UTF-8", "WINDOWS-1252", nullptr, &written, nullptr);
    EXPECT_EQ(mime::to_utf8(in, nullptr), want ? std::string(want, written) : "\xEF\xBF\xBD") << b;
    g_free(want);
  }
  EXPECT_EQ(decode_header_text(times(50'000, "R\xe4kning ") + "=?utf-8?q?=C3=B6?="),
            times(50'000, "Räkning ") + "ö");
}
