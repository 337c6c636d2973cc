#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "mail/header_parse.h"

namespace vrel {

// One mailbox of a recipient text: the display name when the piece had one, and the address
// as written.
struct Recipient {
  std::optional<std::string> name;
  std::string address;
  bool operator==(const Recipient&) const = default;
};

// Splits a recipient text at line feeds, commas and semicolons outside quotes and angle
// brackets and parses each piece as a mailbox. Strict: the first piece that is no address
// fails with an "input" error quoting it. Lenient: such pieces are dropped.
Result<std::vector<Recipient>> check_address(std::string_view text, bool strict);

// The pieces of the first pass, trimmed, empty ones dropped.
std::vector<std::string> split_recipient_text(std::string_view text);

// One mailbox: an address alone, or a display name and the address in angle brackets.
std::optional<Recipient> parse_mailbox(std::string_view piece);

// Entries back into one recipient text that check_address reads back.
std::string join_addresses(const std::vector<AddressEntry>& entries);

}  // namespace vrel
