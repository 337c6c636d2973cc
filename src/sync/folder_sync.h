#pragma once
#include <string>

#include "sync/connection.h"
#include "sync/older_rows.h"

namespace vrel {

// Brings one folder up to date with the server on the account's sync connection: a new
// UIDVALIDITY starts it afresh, the flags of the newest 200 messages are refreshed, rows the
// server no longer has among them go, and new headers are fetched. Rows below the window go
// when the window is the whole mailbox, and with OlderRows::Check the server is asked about
// them otherwise. Answers whether the store changed.
Result<bool> sync_folder(AppState& state, const std::string& account, const std::string& folder,
                         OlderRows older_rows = OlderRows::Leave);

// The operation itself, on a connection the caller holds.
Result<bool> sync_folder_on(AppState& state, ImapConnection& c, const std::string& account, const std::string& folder,
                            OlderRows older_rows = OlderRows::Leave);

}  // namespace vrel
