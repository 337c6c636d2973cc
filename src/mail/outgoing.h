#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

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

}  // namespace vrel
