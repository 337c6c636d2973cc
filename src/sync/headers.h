#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/connection.h"

namespace vrel {

// Fetches the headers of these UIDs (in chunks of 50, in the given order) from the mailbox the
// connection has selected and writes one row per answered message. Answers the rows written.
Result<int64_t> fetch_headers(AppState& state, ImapConnection& c, const std::string& account,
                              const std::string& folder, const std::vector<uint32_t>& uids, bool transient);

// An IMAP INTERNALDATE ("01-Jan-2024 10:00:00 +0100") as Unix seconds; none when it does not parse.
std::optional<int64_t> parse_internal_date(std::string_view text);

}  // namespace vrel
