#pragma once
#include <string>
#include <string_view>

namespace vrel::smtp {

// Whether the text is a mailbox address the client will put in MAIL FROM or RCPT TO: split at
// the last "@", a local part of 1 to 64 bytes without spaces or control characters, and a
// domain of dot-separated labels (1 to 63 bytes of letters, digits, hyphens or non-ASCII
// UTF-8; no hyphen at either end), or an address literal in brackets.
bool is_mailbox_address(std::string_view address);

}  // namespace vrel::smtp
