#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/header_parse.h"
#include "store/sync_rows.h"
#include "sync/connection.h"

namespace vrel {

// Fetches the headers of these UIDs (in chunks of 50, in the given order) from the mailbox the
// connection has selected and writes one row per answered message. Answers the rows written.
Result<int64_t> fetch_headers(AppState& state, ImapConnection& c, const std::string& account,
                              const std::string& folder, const std::vector<uint32_t>& uids, bool transient);

// The row of one FETCH answer that carries a UID, with its To and Cc lists (for the contacts of
// sent mail). `now` is the date when neither INTERNALDATE nor the Date header can be read.
struct FetchedHeaderRow {
  store::HeaderRow row;
  std::vector<AddressEntry> to, cc;
};
FetchedHeaderRow header_row_from_fetch(const imap::FetchData& f, const std::string& account, const std::string& folder,
                                       bool transient, int64_t now);
// The same from a response whose header section was parsed already (none: it had none, and a
// stored row keeps its header columns).
FetchedHeaderRow header_row_from(const imap::FetchData& f, const std::optional<HeaderFields>& header,
                                 const std::string& account, const std::string& folder, bool transient, int64_t now);

// An IMAP INTERNALDATE ("01-Jan-2024 10:00:00 +0100") as Unix seconds; none when it does not parse.
std::optional<int64_t> parse_internal_date(std::string_view text);

}  // namespace vrel
