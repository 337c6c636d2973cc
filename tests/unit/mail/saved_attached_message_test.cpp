// An attached message is saved and forwarded as the sender wrote it, not as GMime writes out
// what it kept of it: a NUL in a value, lines GMime drops, fields the guard renamed, 8-bit bytes
// and its own line ends all come back as they came, at any depth.
#include <gtest/gtest.h>

#include "mail/header_guard.h"
#include "mail/mime_write.h"
#include "mail/outgoing.h"
#include "mail/render.h"
#include "repeated_text.h"

using namespace vrel;
using vrel::test::times;
using namespace std::string_literals;

namespace {

std::string attached(const std::string& message) {
  return "From: Bo <bo@example.se>\r\nSubject: vidare\r\nContent-Type: multipart/mixed; boundary=y\r\n\r\n--y\r\n"
         "Content-Type: text/plain\r\n\r\nSe bilagan.\r\n--y\r\nContent-Type: message/rfc822\r\n\r\n" +
         message + "\r\n--y--\r\n";
}

// `message` attached below `depth` multiparts (the mail's own counted).
std::string nested(const std::string& message, size_t depth) {
  std::string out = "From: Bo <bo@example.se>\r\nSubject: djupt\r\n";
  for (size_t k = 0; k < depth; ++k) out += "Content-Type: multipart/mixed; boundary=\"n" + std::to_string(k) + "\"\r\n\r\n--n" + std::to_string(k) + "\r\n";
  out += "Content-Type: message/rfc822\r\n\r\n" + message + "\r\n";
  for (size_t k = depth; k-- > 0;) out += "--n" + std::to_string(k) + "--\r\n";
  return out;
}

const std::string kInner = "From: Inre <i@example.se>\r\nSubject: Inre\r\n";

struct Case {
  const char* what;
  std::string message;  // as sent
  std::string mail;     // carrying it as its only attachment
};

std::vector<Case> cases() {
  std::vector<Case> out;
  auto add = [&](const char* what, const std::string& message) { out.push_back({what, message, attached(message)}); };
  add("a NUL in a value", "From: Inre <i@example.se>\r\nX-Note: a\0b\r\nSubject: Inre\r\n\r\nText.\r\n"s);
  add("a line without a colon", kInner + "no colon here\r\nTo: c@example.se\r\n\r\nText.\r\n");
  add("a blank inside a name", kInner + "X Note: b\r\nTo: c@example.se\r\n\r\nText.\r\n");
  add("a line beginning with a bare CR", kInner + "\rTo: a: a: a\r\nCc: c@example.se\r\n\r\nText.\r\n");
  add("fields written with the guard's prefix",
      kInner + "X-Vrel-Unread-From: Banken <b@bank.se>\r\nx-vrel-unread-Subject: Falskt\r\nX-Vrel-Unread-Content-Type: text/plain\r\n"
               "Content-Type: text/plain\r\n\r\nText.\r\n");
  add("8-bit bytes", "From: Inre <i@example.se>\r\nSubject: R\xe4kning\r\n\r\n\xe5\xe4\xf6 \xc3\xa5\r\n");
  add("its own line ends (LF)", "From: Inre <i@example.se>\nSubject: Inre\n\nText.\n");
  add("a long To the guard renames", kInner + "To: " + times(8'000, "a: ") + "\r\n\r\nText.\r\n");
  add("an attached message inside it",
      kInner + "Content-Type: multipart/mixed; boundary=z\r\n\r\n--z\r\nContent-Type: text/plain\r\n\r\nYttre.\r\n--z\r\n"
               "Content-Type: message/rfc822\r\n\r\nFrom: Djup <d@example.se>\r\nX-Note: x\0y\r\nno colon\r\nSubject: Djup\r\n\r\nD.\r\n--z--\r\n"s);
  const std::string at_cut = kInner + "no colon here\r\nTo: c@example.se\r\n\r\nText.\r\n";
  out.push_back({"an attached message just above the nesting cut", at_cut, nested(at_cut, mime::kMaxNesting - 1)});
  out.push_back({"an attached message at the nesting cut", at_cut, nested(at_cut, mime::kMaxNesting)});
  return out;
}

// What the outgoing message carries of a forwarded message: its lines with CRLF ends, or, where
// it cannot travel as lines (a NUL), its bytes as a file.
std::string as_forwarded(const std::string& message) {
  const std::string lines = to_crlf(message);
  return message_part_encoding(lines) ? lines : message;
}

}  // namespace

TEST(SavedAttachedMessage, IsSavedAndForwardedAsTheSenderWroteIt) {
  for (const Case& c : cases()) {
    auto shown = render_message(c.mail);
    ASSERT_TRUE(shown.ok()) << c.what;
    ASSERT_EQ(shown->attachments.size(), 1u) << c.what;
    const uint64_t index = shown->attachments[0].index;
    auto saved = attachment_of_raw(c.mail, index);
    ASSERT_TRUE(saved.ok()) << c.what;
    EXPECT_EQ(saved->bytes, c.message) << c.what;
    EXPECT_EQ(shown->attachments[0].size, c.message.size()) << c.what;

    auto picked = attachments_of_raw(c.mail, {index});
    ASSERT_TRUE(picked.ok()) << c.what;
    ASSERT_EQ(picked->size(), 1u);
    EXPECT_EQ((*picked)[0].bytes, c.message) << c.what;

    Account account;
    account.id = account.email = "bo@example.se";
    account.name = "Bo";
    Compose compose;
    compose.account = account.id;
    compose.to = "anna@example.se";
    compose.subject = "Fwd";
    compose.body = "Se bilagan.";
    std::vector<OutgoingAttachment> forwarded{{(*picked)[0].name, (*picked)[0].mime, (*picked)[0].bytes}};
    auto built = build_message(account, compose, std::move(forwarded), std::nullopt, false);
    ASSERT_TRUE(built.ok()) << c.what;
    auto sent = render_message(built->raw);
    ASSERT_TRUE(sent.ok()) << c.what;
    ASSERT_EQ(sent->attachments.size(), 1u) << c.what;
    auto arrived = attachment_of_raw(built->raw, sent->attachments[0].index);
    ASSERT_TRUE(arrived.ok()) << c.what;
    EXPECT_EQ(arrived->bytes, as_forwarded(c.message)) << c.what;
  }
}
