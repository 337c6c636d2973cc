#pragma once
#include <string>
#include <string_view>

namespace vrel {

// The text after the last "@" (the whole text without one), trimmed of Unicode white space,
// with ASCII letters lower-cased.
std::string address_domain(std::string_view address);

// The one rule for what an e-mail address is, used for recipients, the headers, the envelope
// and account addresses alike: a local part of at most 64 octets, either dot-separated words
// (UTF-8 allowed) or a quoted string of printable characters (a backslash escapes the next
// one), an "@", and a domain of letter-digit-hyphen labels (UTF-8 allowed) or an address
// literal. Nothing in it can end a header or a command line.
bool is_mail_address(std::string_view address);

// The address as the envelope carries it (RFC 5321): a quoted local part that needs no quotes
// loses them, one that does is written with the fewest escapes; anything else unchanged. The
// address must pass is_mail_address.
std::string envelope_address(std::string_view address);

}  // namespace vrel
