// A message forwarded inside a message (message/rfc822, as "forward as attachment" writes it)
// travels as 7bit or 8bit, never quoted-printable or base64, so that other programs find the
// message inside. One that cannot travel as lines goes as a file under its own name, and a
// server without 8BITMIME gets 8bit parts as files too.
#include <gtest/gtest.h>

#include <regex>

#include "mail/mime_write.h"
#include "mail/outgoing.h"
#include "python_mail.h"

using namespace vrel;

namespace {

const std::string PDF = std::string("%PDF-1.4\n\0\x01\xfe\xff binär del\n%%EOF\n", 33);

// Returns the encoded text with the line breaks append_encoded puts in. inner_message sets its
// closing delimiter straight after it, and a delimiter counts only at the start of a line, so the
// output has to end with a break.
std::string b64(std::string_view bytes) {
  std::string out;
  append_encoded(out, bytes, TransferEncoding::Base64);
  return out;
}

// A received message as real servers hand it on: a long Received line, a DKIM signature on one
// long line, a UTF-8 text in 8bit and a PDF.
std::string inner_message(const std::string& text, const std::string& extra_header = "") {
  // The extra header goes between the signature and From and must bring its own CRLF. Everything
  // but the text argument and that header is ASCII, the PDF being base64, so the text alone
  // decides whether the message holds 8-bit octets.
  return "Received: from mail.example.org (mail.example.org [192.0.2.1]) by mx.example.se (Postfix) with ESMTPS "
         "id 4ABC123 for <anna@example.se>; Mon, 1 Jan 2024 10:00:00 +0100\r\n"
         "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org; s=sel; h=from:to:subject:date; bh=" +
         std::string(44, 'B') + "; b=" + std::string(344, 'S') + "\r\n" + extra_header +
         "From: =?utf-8?q?=C3=85sa?= <asa@example.org>\r\n"
         "To: anna@example.se\r\n"
         "Subject: =?utf-8?q?Kvitto_f=C3=B6r_maj?=\r\n"
         "Date: Mon, 01 Jan 2024 10:00:00 +0100\r\n"
         "Message-ID: <kvitto@example.org>\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"inre\"\r\n\r\n"
         "--inre\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
         text + "\r\n--inre\r\nContent-Type: application/pdf; name=\"kvitto.pdf\"\r\n"
         "Content-Disposition: attachment; filename=\"kvitto.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         b64(PDF) + "--inre--\r\n";
}

// The date is fixed, and the attachments keep the order given, which the tests rely on when they
// index the parsed result.
MessageLayout layout_with(std::vector<OutgoingAttachment> atts) {
  MessageLayout m;
  m.from = {std::string("Anna"), "anna@example.se"};
  m.subject = "Fwd: Kvitto för maj";
  m.date = 1709647389;
  m.message_id = "<" + message_id_token() + "@host.example>";
  m.to = {{std::nullopt, "bo@example.se"}};
  m.text = "Se det bifogade vrelet.\n";
  m.attachments = std::move(atts);
  return m;
}

// Takes the first header whose name matches exactly, case included. The marker for a missing one
// makes a failed comparison readable.
std::string header_of(const nlohmann::json& m, const std::string& name) {
  for (const auto& h : m["headers"])
    if (h[0] == name) return h[1];
  return "<none>";
}

}  // namespace

TEST(ForwardedMessage, TravelsAsAMessageThatOtherProgramsRead) {
  const std::string text = "Hej!\r\nHär är kvittot för maj.\r\nMed vänliga hälsningar\r\nÅsa";
  // The limit is 998 octets for a line without its CRLF: "X-Long: " is 8 and the filler 990, so
  // the last case just fits. The message with bare line feeds must still go as a message, not as a
  // file.
  struct Case {
    const char* what;
    std::string bytes;
    // The encoding the part has to declare: 8bit as soon as one octet is above 0x7F, such as those
    // of "ä" in UTF-8, otherwise 7bit.
    const char* cte;
  } cases[] = {
      {"8-bit text, long header lines", inner_message(text), "8bit"},
      {"ASCII only", inner_message("Hej!\r\nHar ar kvittot."), "7bit"},
      {"line feeds only", std::regex_replace(inner_message(text), std::regex("\r\n"), "\n"), "8bit"},
      {"a header line of exactly 998 octets", inner_message(text, "X-Long: " + std::string(990, 'x') + "\r\n"), "8bit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OutgoingAttachment pdf{"kopia.pdf", "application/pdf", PDF};
    auto raw = write_message(layout_with({{"bifogat-vrel-1.eml", "message/rfc822", c.bytes}, pdf}));
    ASSERT_TRUE(raw.ok());
    // Matches the two header lines as neighbours, so a parameter after message/rfc822 or a header
    // between them fails the test.
    EXPECT_NE(raw->find("Content-Type: message/rfc822\r\nContent-Transfer-Encoding: " + std::string(c.cte) + "\r\n"),
              std::string::npos);
    // Python's parser serves as an independent reader, so a mistake shared by our own writer and
    // reader cannot hide.
    auto py = test::python_parse_mail(*raw);
    EXPECT_EQ(py["defects"].size(), 0u) << py["defects"].dump();
    ASSERT_EQ(py["attachments"].size(), 2u);
    const auto& att = py["attachments"][0];
    EXPECT_EQ(att["type"], "message/rfc822");
    EXPECT_EQ(att["name"], "bifogat-vrel-1.eml");
    // Must stop the test here: att is const, and operator[] on a const json object requires the
    // key to exist.
    ASSERT_TRUE(att.contains("message")) << att.dump();
    const auto& inner = att["message"];
    EXPECT_EQ(header_of(inner, "Subject"), "Kvitto för maj");
    EXPECT_EQ(header_of(inner, "From"), "Åsa <asa@example.org>");
    EXPECT_EQ(header_of(inner, "Received").substr(0, 40), "from mail.example.org (mail.example.org ");
    // The expected length is measured from the source, from "v=1;" up to the line end before From,
    // which gives 479. It uses a message without the extra header, since that would stand between
    // the signature and From and be counted too.
    EXPECT_EQ(header_of(inner, "DKIM-Signature").size(), inner_message(text).find("\r\nFrom:") -
                                                            inner_message(text).find("v=1;"));
    ASSERT_EQ(inner["attachments"].size(), 1u);
    EXPECT_EQ(inner["attachments"][0]["name"], "kvitto.pdf");
    EXPECT_EQ(inner["attachments"][0]["bytes"], PDF);
    EXPECT_EQ(py["attachments"][1]["bytes"], PDF);  // the part after it is read whole too
  }
}

// Both messages break a rule for 7bit and 8bit parts, one by a line that is too long (8 + 991 =
// 999 octets), the other by a NUL. The writer must not fold or repair them, as that would alter
// the forwarded message.
TEST(ForwardedMessage, OneThatCannotTravelAsLinesGoesAsAFileUnderItsName) {
  const std::string text = "Hej!\r\nHär är kvittot.";
  // The NUL case gives its length explicitly, because a string built from a plain literal would
  // end before the NUL.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"a header line of 999 octets", inner_message(text, "X-Long: " + std::string(991, 'x') + "\r\n")},
      {"a NUL in the body", inner_message(std::string("binär\0data", 10))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto raw = write_message(layout_with({{"Vidarebefordrat.eml", "message/rfc822", c.bytes}}));
    ASSERT_TRUE(raw.ok());
    auto py = test::python_parse_mail(*raw);
    ASSERT_EQ(py["attachments"].size(), 1u);
    // The generic type goes with base64, since a message/rfc822 part should not be encoded that
    // way.
    EXPECT_EQ(py["attachments"][0]["type"], "application/octet-stream");
    EXPECT_EQ(py["attachments"][0]["cte"], "base64");
    EXPECT_EQ(py["attachments"][0]["name"], "Vidarebefordrat.eml");
    EXPECT_EQ(py["attachments"][0]["bytes"], c.bytes);  // byte for byte, as received
  }
}

TEST(ForwardedMessage, AServerWithout8BitMimeGetsThe8BitPartsAsFiles) {
  const std::string inner = inner_message("Hälsningar\r\nÅsa");
  OutgoingAttachment note{"anteckning.txt", "text/plain", "rad ett\r\nrad två\r\n"};
  OutgoingAttachment pdf{"kopia.pdf", "application/pdf", PDF};
  // The message stands between two other attachments, so the test shows that replacing it leaves
  // the parts on both sides alone.
  MessageLayout m = layout_with({note, {"bifogat-vrel-1.eml", "message/rfc822", inner}, pdf});
  m.html = "<p>Se det bifogade vrelet.</p>";
  auto raw = write_message(m);
  ASSERT_TRUE(raw.ok());
  const std::string seven = seven_bit_message(*raw);
  // The loop variable is unsigned on purpose: where char is signed, the octet 0xC3 would be -61
  // and pass the comparison.
  for (unsigned char c : seven) ASSERT_LT(c, 0x80);
  auto before = test::python_parse_mail(*raw);
  auto after = test::python_parse_mail(seven);
  EXPECT_EQ(after["defects"].size(), 0u);
  EXPECT_EQ(after["text"], before["text"]);
  EXPECT_EQ(after["html"], before["html"]);
  EXPECT_EQ(after["headers"], before["headers"]);
  ASSERT_EQ(after["attachments"].size(), 3u);
  // Compares whole JSON entries, so type, name, encoding and content must all be unchanged for the
  // neighbours.
  EXPECT_EQ(after["attachments"][0], before["attachments"][0]);
  EXPECT_EQ(after["attachments"][2], before["attachments"][2]);
  EXPECT_EQ(after["attachments"][1]["type"], "application/octet-stream");
  EXPECT_EQ(after["attachments"][1]["name"], "bifogat-vrel-1.eml");
  EXPECT_EQ(after["attachments"][1]["bytes"], inner);

  // Nothing in 8bit: the message as it was.
  const auto plain = write_message(layout_with({{"bifogat-vrel-1.eml", "message/rfc822", inner_message("Hej")}, pdf}));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(seven_bit_message(*plain), *plain);
  // The first input has octets above 0x7F but declares no 8bit encoding, and the second is empty;
  // both come back unchanged.
  for (std::string_view other : {std::string_view("Subject: x\r\n\r\nhälsningar\r\n"), std::string_view("")})
    EXPECT_EQ(seven_bit_message(other), other);
}
