#pragma once
#include <optional>
#include <string>

#include "store/message_list.h"

namespace vrel::store {

// The stored list row of one message (SUMMARY_COLUMNS); none when there is no such row.
// The caller holds the db lock.
Result<std::optional<MessageSummary>> opened_message_row(Db& db, const std::string& account, const std::string& folder,
                                                         uint32_t uid);

// Marks one stored message read in the store. The caller holds the db lock.
Status mark_seen_locally(Db& db, const std::string& account, const std::string& folder, uint32_t uid);

}  // namespace vrel::store
