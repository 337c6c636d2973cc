#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace vrel {

// The text without the invisible and direction-changing characters a sender can use to
// disguise a name (zero-width characters, bidirectional overrides and isolates, BOM).
std::string strip_invisible_chars(std::string_view text);

// One safe file-name component from a name taken from a mail: never empty, no path separator,
// no control or invisible characters, no leading or trailing full stop or blank, at most 255
// bytes (shortened in the stem, keeping the extension).
std::string safe_file_name(std::string_view name);

// True when the attachment is a program, script, launcher or installer: neither opened nor saved.
bool is_dangerous_attachment(std::string_view name);

// A name cut to at most `max_bytes` by shortening the stem, keeping `suffix` (for example
// " (2).pdf") whole; cuts fall on UTF-8 character boundaries.
std::string fit_file_name(std::string_view stem, std::string_view suffix, size_t max_bytes = 255);

// The stem and extension of a clean name: the extension is the last full stop and what follows,
// unless that full stop is the first character.
std::pair<std::string, std::string> split_extension(const std::string& name);

}  // namespace vrel
