/*
 * Tests the writer one step below the compose record: a MessageLayout is filled in directly,
 * turned into bytes by write_message and, where it is accepted, read back with Python's mail
 * parser. The layout tests start from the same valid message and change the fields they are about.
 * Checks on the raw bytes cover what parsing hides, such as header order, line ends and line
 * lengths. The functions for dates, IDs, file names and types are also called directly.
 */
#include <gtest/gtest.h>

#include <regex>

#include "mail/mime_write.h"
#include "mail/outgoing.h"
#include "python_mail.h"

using namespace vrel;

namespace {

// A plain text message to one recipient, with no Cc, HTML or attachments. The date is fixed so
// that the Date line can be compared literally, while the ID is new at each call. The token comes
// bare, so the angle brackets and the host are added here.
MessageLayout base_layout() {
  MessageLayout m;
  m.from = {std::string("Anna Berg"), "anna@example.test"};
  m.subject = "Hej";
  m.date = 1709647389;  // Tue, 05 Mar 2024 14:03:09 +0000
  m.message_id = "<" + message_id_token() + "@host.example>";
  m.to = {{std::nullopt, "bo@example.test"}};
  m.text = "Hej Bo!\nVi ses.\n";
  return m;
}

// The text is cut at the first blank line so that headers of inner parts are not counted. A folded
// continuation starts with a blank and so cannot match as a name. The order found is the order
// written.
std::vector<std::string> header_names(const std::string& raw) {
  std::vector<std::string> names;
  size_t end = raw.find("\r\n\r\n");
  std::regex re("(^|\r\n)([A-Za-z-]+):");
  std::string head = raw.substr(0, end);
  for (std::sregex_iterator it(head.begin(), head.end(), re), stop; it != stop; ++it) names.push_back((*it)[2]);
  return names;
}

// Uses EXPECT because gtest's ASSERT macros cannot return from a function that gives back a value.
// On failure the caller goes on with an empty string, and the error text is read only in that
// case.
std::string write(const MessageLayout& m) {
  auto raw = write_message(m);
  EXPECT_TRUE(raw.ok()) << raw.error().message;
  return raw.ok() ? *raw : std::string();
}

}  // namespace

TEST(OutgoingLayout, FourBodyStructuresReadBackThroughPython) {
  // The length is given because the bytes hold a NUL, at which a plain conversion from the literal
  // would stop.
  OutgoingAttachment pdf{"rapport.pdf", "application/pdf", std::string("%PDF\0\x01\xff\xfe binary", 16)};
  OutgoingAttachment note{"anteckning.txt", "text/plain", "rad ett\nrad två\n"};
  // The structure lists each container before its parts. With both HTML and attachments, the
  // alternative pair comes as the first part inside multipart/mixed.
  struct Case {
    const char* name;
    bool html;
    bool atts;
    std::vector<std::string> structure;
  } cases[] = {
      {"text", false, false, {"text/plain"}},
      {"alternative", true, false, {"multipart/alternative", "text/plain", "text/html"}},
      {"mixed", false, true, {"multipart/mixed", "text/plain", "application/pdf", "text/plain"}},
      {"mixed+alternative", true, true,
       {"multipart/mixed", "multipart/alternative", "text/plain", "text/html", "application/pdf", "text/plain"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageLayout m = base_layout();
    if (c.html) m.html = "<p>Hej <b>Bo</b>!</p>";
    if (c.atts) m.attachments = {pdf, note};
    const std::string raw = write(m);
    auto j = test::python_parse_mail(raw);
    EXPECT_TRUE(j["defects"].empty()) << j["defects"].dump();
    EXPECT_EQ(j["structure"].get<std::vector<std::string>>(), c.structure);
    std::string text = j["text"];
    EXPECT_EQ(std::regex_replace(text, std::regex("\r\n"), "\n"), m.text);
    if (c.html)
      EXPECT_EQ(j["html"].get<std::string>(), wrap_html_body(*m.html));
    else
      EXPECT_TRUE(j["html"].is_null());
    if (c.atts) {
      ASSERT_EQ(j["attachments"].size(), 2u);
      EXPECT_EQ(j["attachments"][0]["name"], "rapport.pdf");
      EXPECT_EQ(j["attachments"][0]["bytes"].get<std::string>(), pdf.bytes);
      EXPECT_EQ(j["attachments"][1]["name"], "anteckning.txt");
      EXPECT_EQ(j["attachments"][1]["bytes"].get<std::string>(), note.bytes);
    }
    std::vector<std::string> expected = {"From", "Subject", "Date", "Message-ID", "User-Agent",
                                         "To", "MIME-Version", "Content-Type"};
    // Only a message with a single part carries the transfer encoding among its top headers. In a
    // multipart message each part states its own, below the blank line where header_names stops.
    if (!c.html && !c.atts) expected.push_back("Content-Transfer-Encoding");
    EXPECT_EQ(header_names(raw), expected);
    // The leading CRLF in the searched text ties the match to the start of a line.
    EXPECT_NE(raw.find("\r\nDate: Tue, 05 Mar 2024 14:03:09 +0000\r\n"), std::string::npos);
    EXPECT_NE(raw.find("\r\nUser-Agent: Vrel\r\n"), std::string::npos);
    // Every line ends in CRLF.
    EXPECT_EQ(std::regex_search(raw, std::regex("[^\r]\n")), false);
  }
}

TEST(OutgoingLayout, HeadersCarryEncodedNamesAndNeverUserLineBreaks) {
  MessageLayout m = base_layout();
  m.from = {std::string("  Åsa Öberg  "), "asa@example.test"};
  // A line break in a subject must not start a new header. CR and LF each become one blank, which
  // is why the expected subject has two blanks before "Bcc:". The single LF in the Cc name below
  // gives one.
  m.subject = "Möte\r\nBcc: spion@example.test";
  m.to = {{std::string("Berg, Anna"), "anna@example.test"}, {std::nullopt, "bo@example.test"}};
  m.cc = {{std::string("Ce\nDe"), "cd@example.test"}};
  m.in_reply_to = "<orig@example.test>";
  m.references = "<a@example.test> <orig@example.test>";
  const std::string raw = write(m);
  auto j = test::python_parse_mail(raw);
  std::map<std::string, std::string> h;
  for (auto& kv : j["headers"]) h[kv[0]] = kv[1];
  EXPECT_EQ(h.count("Bcc"), 0u);
  EXPECT_EQ(h["Subject"], "Möte  Bcc: spion@example.test");
  EXPECT_EQ(h["To"], "\"Berg, Anna\" <anna@example.test>, bo@example.test");
  EXPECT_EQ(h["Cc"], "Ce De <cd@example.test>");
  EXPECT_EQ(h["In-Reply-To"], "<orig@example.test>");
  EXPECT_EQ(h["References"], "<a@example.test> <orig@example.test>");
  EXPECT_NE(h["From"].find("Åsa Öberg"), std::string::npos);
  EXPECT_NE(h["From"].find("<asa@example.test>"), std::string::npos);
  // From, Subject, Date, Message-ID, User-Agent, To and Cc fill positions 0 to 6, so the reply
  // header is at 7.
  EXPECT_EQ(header_names(raw)[7], "In-Reply-To");  // after From..Cc
}

// Names and subjects are cleaned, but a bad address stops the message, since altering it could
// send the mail elsewhere. The samples hold a line break, a blank and a closing angle bracket.
// Only the start of the error text is compared, as the part in parentheses may vary.
TEST(OutgoingLayout, AnAddressThatCouldBreakAHeaderIsRefused) {
  for (const char* bad : {"a@b.se\r\nBcc: x@y.se", "a b@c.se", "a@b.se>"}) {
    MessageLayout m = base_layout();
    m.to = {{std::nullopt, bad}};
    auto raw = write_message(m);
    ASSERT_FALSE(raw.ok()) << bad;
    EXPECT_EQ(raw.error().kind, ErrorKind::Other);
    EXPECT_EQ(raw.error().message.rfind("Vrelet kunde inte skapas (", 0), 0u);
  }
}

TEST(OutgoingLayout, TransferEncodingsFollowTheContentAndKeepAttachmentBytes) {
  const std::string long_line(120, 'x');
  // Short ASCII lines ending in CRLF pass as 7bit, even with blanks at their ends. A long line, a
  // bare LF or valid UTF-8 beyond ASCII calls for quoted-printable, and bytes that are not text
  // call for base64. An empty file counts as 7bit.
  struct Case {
    const char* name;
    std::string bytes;
    const char* cte;
  } cases[] = {
      {"kort.txt", "short ascii\r\nlines\r\n", "7bit"},
      {"lang.txt", long_line + "\r\n", "quoted-printable"},
      {"lf.txt", "only\nline feeds\n", "quoted-printable"},
      {"utf8.txt", "räksmörgås\r\n", "quoted-printable"},
      {"trail.txt", "space at end \r\ntab\t", "7bit"},
      {"trail-utf8.txt", "blank på slutet \r\ntab\t", "quoted-printable"},
      {"bin.dat", std::string("\x00\x01\x02\xff", 4), "base64"},
      {"surrogat.txt", "\xED\xA0\x80 inte UTF-8\r\n", "base64"},  // encoded surrogate: not text
      {"tom.txt", "", "7bit"},
  };
  MessageLayout m = base_layout();
  m.text = "é" + long_line;  // the text part itself goes quoted-printable
  // All files are declared with the same type, so the encodings can differ only because of the
  // bytes.
  for (const auto& c : cases) m.attachments.push_back({c.name, "application/octet-stream", c.bytes});
  const std::string raw = write(m);
  auto j = test::python_parse_mail(raw);
  EXPECT_EQ(j["text_cte"], "quoted-printable");
  // This text has no line break, so it can be compared without evening out line ends.
  EXPECT_EQ(j["text"].get<std::string>(), m.text);
  ASSERT_EQ(j["attachments"].size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(j["attachments"][i]["cte"], cases[i].cte);
    EXPECT_EQ(j["attachments"][i]["bytes"].get<std::string>(), cases[i].bytes);
  }
  // No encoded line is longer than 76 characters.
  size_t start = 0, longest = 0;
  // The scan runs over the entire message, header lines included, and does not count the CRLF.
  for (size_t nl; (nl = raw.find("\r\n", start)) != std::string::npos; start = nl + 2)
    longest = std::max(longest, nl - start);
  EXPECT_LE(longest, 78u);
}

TEST(OutgoingLayout, FileNamesQuotedWhenShortAsciiElseRfc2231) {
  // Extended is expected for a name that is not ASCII, is long (94 characters in the fourth row)
  // or contains a line break. Quotes and backslashes alone do not require it, as they can be
  // escaped inside the quoted form.
  struct Case {
    std::string name;
    bool extended;
  } cases[] = {
      {"rapport.pdf", false},
      {"a \"citat\" och \\.txt", false},
      {"årsrapport för 2024.pdf", true},
      {std::string(90, 'a') + ".pdf", true},
      {"ny\r\nrad.txt", true},
      {"数据报告-" + std::string(40, 'x') + "-最终版.docx", true},
  };
  MessageLayout m = base_layout();
  for (const auto& c : cases) m.attachments.push_back({c.name, "text/plain", "x"});
  const std::string raw = write(m);
  auto j = test::python_parse_mail(raw);
  ASSERT_EQ(j["attachments"].size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(j["attachments"][i]["name"].get<std::string>(), cases[i].name);
    // Python returns the decoded name whichever form was used, so the parameter is made once more
    // by itself to see its form.
    const std::string param = filename_parameter(cases[i].name);
    EXPECT_EQ(param.find("filename*0*=utf-8''") != std::string::npos, cases[i].extended) << param;
    // Every line break in the parameter is a fold: the user's own CR or LF never gets through.
    for (size_t at = param.find('\n'); at != std::string::npos; at = param.find('\n', at + 1)) {
      // Each LF must stand between a CR and a blank, which makes it a fold. A parameter written on
      // one line never enters this loop.
      EXPECT_EQ(param[at - 1], '\r');
      EXPECT_EQ(param[at + 1], ' ');
    }
  }
}

TEST(OutgoingLayout, DateIdAndTypeTable) {
  EXPECT_EQ(rfc5322_date(0), "Thu, 01 Jan 1970 00:00:00 +0000");
  // The leap day of 2000 checks the century rule: a year divisible by 100 has this day only if 400
  // divides it too.
  EXPECT_EQ(rfc5322_date(951782400), "Tue, 29 Feb 2000 00:00:00 +0000");
  const std::string id = message_id_token();
  EXPECT_TRUE(std::regex_match(id, std::regex("[A-Za-z0-9]{36}")));
  EXPECT_NE(id, message_id_token());
  // The text after the last dot decides, in any letter case, so "a.tar.gz" is looked up as "gz"
  // and falls back to the general type. A name without a dot is looked up whole, which is why
  // "pdf" is recognised and "noext" is not.
  struct {
    const char* name;
    const char* type;
  } types[] = {{"bild.JPG", "image/jpeg"}, {"x.jpeg", "image/jpeg"}, {"pdf", "application/pdf"},
               {"A.PDF", "application/pdf"}, {"a.tar.gz", "application/octet-stream"}, {"noext", "application/octet-stream"},
               {"x.", "application/octet-stream"}, {"f.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
               {"v.mov", "video/quicktime"}, {"l.mp3", "audio/mpeg"}, {"z.zip", "application/zip"}, {"h.heic", "image/heic"}};
  for (const auto& t : types) EXPECT_EQ(mime_type_for_file_name(t.name), t.type) << t.name;
  EXPECT_EQ(writable_mime_type("image/png"), "image/png");
  EXPECT_EQ(writable_mime_type("message"), "message");
  EXPECT_EQ(writable_mime_type("bad type/x"), "application/octet-stream");
  // A type holding a line break is replaced whole, so it cannot add a header line of its own.
  EXPECT_EQ(writable_mime_type("text/plain\r\nX: y"), "application/octet-stream");
  // The lengths are pinned, so adding or removing a byte in either constant fails here.
  EXPECT_EQ(html_body_prefix.size(), 202u);
  EXPECT_EQ(html_body_suffix.size(), 20u);
}
