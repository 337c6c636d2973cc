#pragma once
#include <string>

#include "sync/connection.h"

namespace vrel {

// Brings one folder up to date with the server on the account's sync connection: a new
// UIDVALIDITY starts it afresh, the flags of the newest 200 messages are refreshed, rows the
// server no longer has among them go, and new headers are fetched. Answers whether the store changed.
Result<bool> sync_folder(AppState& state, const std::string& account, const std::string& folder);

// The operation itself, on a connection the caller holds.
Result<bool> sync_folder_on(AppState& state, ImapConnection& c, const std::string& account, const std::string& folder);

}  // namespace vrel
