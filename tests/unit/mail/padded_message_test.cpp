// A received message whose headers are folded into padded encoded words and whose contents are
// base64 in pieces padded one by one: Debian 12's GMime cuts both short at the first padding.
// The subject, the sender, the bodies, the inline picture and the attachments come out whole,
// read, taken out and forwarded byte for byte.
#include <gtest/gtest.h>

#include "mail/outgoing.h"
#include "mail/render.h"
#include "python_mail.h"

using namespace vrel;

namespace {

std::string b64(std::string_view bytes) {
  std::string u = data_uri("x", bytes);
  return u.substr(u.find(',') + 1);
}

// Base64 in pieces of `piece` bytes, each encoded (and padded) by itself on a line of its own.
std::string padded_pieces(std::string_view bytes, size_t piece) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += piece) out += b64(bytes.substr(i, piece)) + "\r\n";
  return out;
}

// A real 1 x 1 PNG: a preview needs a header that tells the picture's size.
const std::string PNG = std::string(
    "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\x0aIDATx\x9c"
    "c\0\x01\0\0\x05\0\x01\x0d\x0a\x2d\xb4\0\0\0\0IEND\xae\x42\x60\x82", 67);
const std::string PDF = std::string("%PDF-1.4\n\0\x01\xfe binary rest of the file", 34);
const std::string TEXT = "Hej Anna!\r\nHär är räkningen för maj.\r\n";
const std::string HTML = "<p>Hej Anna!<img src=\"cid:bild@x\"></p>";

std::string padded_message() {
  return "From: =?utf-8?b?QW5uYSA=?= =?utf-8?b?QmVyZw==?= <anna@example.se>\r\n"
         "To: =?utf-8?b?UsM=?= =?utf-8?b?pGtuaW5n?= <ekonomi@example.se>\r\n"
         "Subject: =?utf-8?b?QUE=?= =?utf-8?b?QkI=?= =?utf-8?b?Q0M=?=\r\n"
         "Message-ID: <padded@example.se>\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=yttre\r\n\r\n"
         "--yttre\r\nContent-Type: multipart/alternative; boundary=alt\r\n\r\n"
         "--alt\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         padded_pieces(TEXT, 5) +
         "--alt\r\nContent-Type: multipart/related; boundary=rel\r\n\r\n"
         "--rel\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         padded_pieces(HTML, 4) +
         "--rel\r\nContent-Type: image/png\r\nContent-ID: <bild@x>\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         padded_pieces(PNG, 2) +
         "--rel--\r\n--alt--\r\n"
         "--yttre\r\nContent-Type: application/pdf\r\n"
         "Content-Disposition: attachment; filename=\"=?utf-8?b?UsOka25pbmc=?= =?utf-8?b?IG1hai5wZGY=?=\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" +
         padded_pieces(PDF, 7) +
         "--yttre\r\nContent-Type: image/png; name=\"=?utf-8?b?YmlsZC4=?= =?utf-8?b?cG5n?=\"\r\n"
         "Content-Disposition: attachment\r\nContent-Transfer-Encoding: base64\r\n\r\n" + padded_pieces(PNG, 1) +
         "--yttre\r\nContent-Type: image/png\r\n"
         "Content-Disposition: attachment; filename==?utf-8?b?ZmFrdHVyYS5wZGY=?= =?utf-8?b?LmV4ZQ==?=\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" + padded_pieces(PNG, 3) +
         "--yttre\r\nContent-Type: application/pdf\r\n"
         "Content-Disposition: attachment; filename*=utf-8''R%C3%A4kning%20juni.pdf\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" + b64(PDF) + "\r\n"
         "--yttre--\r\n";
}

}  // namespace

TEST(PaddedMessage, HeadersAndContentsComeOutWhole) {
  auto r = render_message(padded_message());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->subject, "AABBCC");
  EXPECT_EQ(r->from_name, "Anna Berg");
  ASSERT_EQ(r->to.size(), 1u);
  EXPECT_EQ(r->to[0].name, "Räkning");
  EXPECT_EQ(r->text, TEXT);
  ASSERT_TRUE(r->html);
  EXPECT_EQ(*r->html, "<p>Hej Anna!<img src=\"" + data_uri("image/png", PNG) + "\"></p>");

  struct Want {
    std::string name;
    std::string bytes;
    bool dangerous;
  } want[] = {
      {"Räkning maj.pdf", PDF, false},
      {"bild.png", PNG, false},
      {"faktura.pdf.exe", PNG, true},  // the whole name, so the program is seen for what it is
      {"Räkning juni.pdf", PDF, false},
  };
  ASSERT_EQ(r->attachments.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const auto& a = r->attachments[i];
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(a.index, i + 1);  // the inlined picture counts at 0
    EXPECT_EQ(a.name, want[i].name);
    EXPECT_EQ(a.size, want[i].bytes.size());
    EXPECT_EQ(a.dangerous, want[i].dangerous);
    if (a.mime == "image/png" && !a.dangerous) {
      EXPECT_EQ(a.image, data_uri("image/png", PNG));
    }
    // Taken out as the commands that open and save it do.
    auto part = attachment_of_raw(padded_message(), a.index);
    ASSERT_TRUE(part.ok());
    EXPECT_EQ(part->name, want[i].name);
    EXPECT_EQ(part->bytes, want[i].bytes);
  }
  auto inlined = attachment_of_raw(padded_message(), 0);
  ASSERT_TRUE(inlined.ok());
  EXPECT_EQ(inlined->bytes, PNG);

  // Every part as a reopened draft writes them.
  auto parsed = ParsedMessage::parse(padded_message());
  ASSERT_TRUE(parsed);
  std::vector<std::string> all;
  attachment_list(*parsed, [&](ForwardedPart&& p) {
    all.push_back(p.bytes);
    return true;
  });
  EXPECT_EQ(all, (std::vector<std::string>{PNG, PDF, PNG, PNG, PDF}));
}

TEST(PaddedMessage, ForwardedAttachmentsGoOutByteForByte) {
  std::vector<OutgoingAttachment> forwarded;
  for (uint64_t index : {1u, 2u}) {
    auto part = attachment_of_raw(padded_message(), index);
    ASSERT_TRUE(part.ok());
    forwarded.push_back({part->name, part->mime, part->bytes});
  }
  Account account;
  account.id = account.email = "bo@example.se";
  account.name = "Bo";
  Compose c;
  c.account = account.id;
  c.to = "anna@example.se";
  c.subject = "Fwd: AABBCC";
  c.body = "Se bilagorna.";
  auto built = build_message(account, c, std::move(forwarded), std::nullopt, false);
  ASSERT_TRUE(built.ok()) << built.error().message;
  auto ours = render_message(built->raw);
  ASSERT_TRUE(ours.ok());
  ASSERT_EQ(ours->attachments.size(), 2u);
  EXPECT_EQ(ours->attachments[0].name, "Räkning maj.pdf");
  EXPECT_EQ(ours->attachments[1].name, "bild.png");
  auto py = test::python_parse_mail(built->raw);
  ASSERT_EQ(py["attachments"].size(), 2u);
  EXPECT_EQ(py["attachments"][0]["bytes"], PDF);
  EXPECT_EQ(py["attachments"][1]["bytes"], PNG);
}
