#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrel {

struct AddressEntry {
  std::string name;
  std::string addr;
  bool operator==(const AddressEntry&) const = default;
};

// What the header fetch reads from a message's header section. For each header the last one
// of that name counts.
struct HeaderFields {
  std::vector<AddressEntry> from, to, cc;
  std::optional<std::string> subject;          // decoded, untrimmed
  std::optional<int64_t> date;                 // the Date header as Unix seconds
  bool multipart_mixed = false;                // Content-Type multipart/mixed
  std::optional<std::string> message_id;       // without angle brackets
  std::vector<std::string> in_reply_to;        // the identifiers, in order
};

// Parses a header section; none when the bytes hold no header at all. The Date header is
// decoded only when asked for.
std::optional<HeaderFields> parse_header_section(std::string_view bytes, bool want_date = true);

// What can be read of a header section without the parser, for a message whose parse failed:
// the Subject as written (unfolded), the address in the From value, the Message-ID without
// its angle brackets. Never throws.
HeaderFields raw_header_fields(std::string_view bytes) noexcept;

// An address list is read up to this many entries: each costs far more memory than the few
// bytes it can be written in, and no one reads a list that long.
inline constexpr size_t kMaxAddresses = 10'000;

// The entries of an address header: members of groups in order, names and addresses trimmed,
// entries without an address left out; at most kMaxAddresses of them, the first ones.
std::vector<AddressEntry> address_list_of(std::string_view header_value);

// The identifiers of a header such as In-Reply-To, in order.
std::vector<std::string> header_text_list(std::string_view header_value);

// The next field of a header section from `pos` on: its first line, its continuation lines and
// their line ends; none at the blank line that ends the section or at the end of the bytes.
// `pos` moves past the field.
std::optional<std::string_view> next_header_field(std::string_view section, size_t& pos);

// A Content-Type or Content-Disposition value up to its first ";" outside quoted strings and
// comments: the type without its parameters.
std::string_view before_parameters(std::string_view value);

// The value of the first parameter of this name written plainly (not in the RFC 2231 form),
// reading the list from the ";" at `from` on: a quoted string unquoted, or the text up to the
// next ";" trimmed. Names compared byte for byte, or ignoring ASCII case. One pass from left to
// right: each ";" is looked at once, whatever stands between them.
enum class NameCase { Exact, Ignored };
std::optional<std::string> plain_parameter(std::string_view value, size_t from, std::string_view name, NameCase name_case);

// The to_json / cc_json form: [["name","addr"],...], compact.
std::string address_list_json(const std::vector<AddressEntry>& list);

}  // namespace vrel
