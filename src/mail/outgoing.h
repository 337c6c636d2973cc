#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account.h"
#include "core/result.h"
#include "mail/compose.h"
#include "mail/render.h"

namespace vrel {

// A message built for sending or for the Drafts folder.
struct OutgoingMessage {
  std::string raw;                  // the whole message, CRLF line ends
  std::string env_from;             // the account's address
  std::vector<std::string> env_to;  // To addresses, then Cc addresses, duplicates kept
};

// One attachment to be written.
struct OutgoingAttachment {
  std::string name;
  std::string mime;
  std::string bytes;
};

inline constexpr std::string_view html_body_prefix =
    "<!doctype html><html><head><meta charset=\"utf-8\"></head><body><div class=\"vrel-body\" "
    "style=\"font-family:'Segoe UI',-apple-system,Helvetica,Arial,sans-serif;font-size:16px;line-height:1.5;"
    "color:#222222\">";
inline constexpr std::string_view html_body_suffix = "</div></body></html>";

std::string wrap_html_body(std::string_view html);

// Limit of all attachments together when sending (24 MiB; exactly this much passes).
inline constexpr uint64_t MAX_ATTACHMENT_BYTES = 25'165'824;

// One mailbox of a header: optional display name and the address.
struct MailboxText {
  std::optional<std::string> name;
  std::string address;
};

// Everything the byte layout needs, already checked and gathered.
struct MessageLayout {
  MailboxText from;
  std::string subject;  // trimmed
  int64_t date = 0;
  std::string message_id;  // "<token@host>"
  std::vector<MailboxText> to, cc;
  std::string in_reply_to;  // "<id>", empty for none
  std::string references;   // written together with in_reply_to
  std::string text;
  std::optional<std::string> html;  // trimmed, not wrapped yet; none when empty
  std::vector<OutgoingAttachment> attachments;
};

// The message bytes in the fixed header order and body structure. Fails (the builder's
// refusal) only for an address that could not stand in a header.
Result<std::string> write_message(const MessageLayout& m);

inline constexpr std::string_view BAD_ACCOUNT_ADDRESS_MESSAGE = "Kontots e-postadress är ogiltig.";
inline constexpr std::string_view NO_RECIPIENTS_MESSAGE = "Skriv vem vrelet ska skickas till.";
inline constexpr std::string_view ATTACHMENTS_TOO_LARGE_MESSAGE =
    "Bilagorna är för stora för att skickas (högst 24 MB tillsammans). Ta bort någon bilaga och försök igen.";

// The message for `compose` from `account`: recipients checked strictly unless `draft`, the
// attachment files read whole, then the `forwarded` parts; the 24 MB limit only when sending.
Result<OutgoingMessage> build_message(const Account& account, const Compose& compose,
                                      std::vector<OutgoingAttachment> forwarded,
                                      const std::optional<ReplyReferences>& reply, bool draft);

// The message for a server that takes no 8-bit data (no 8BITMIME): every part written as 8bit
// (a forwarded message) becomes a plain file in base64 under the same name. Unchanged when it
// holds no such part or is not laid out as write_message lays it out.
std::string seven_bit_message(std::string_view raw);

// One attachment file read whole, with the name and type it travels under. A file inside the
// private attachment folder is opened without following a symbolic link.
Result<OutgoingAttachment> read_attachment_file(const std::string& path);

}  // namespace vrel
