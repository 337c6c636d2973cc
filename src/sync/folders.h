#pragma once
#include <optional>
#include <string>

#include "sync/connection.h"
#include "sync/folder_roles.h"

namespace vrel {

// LIST "" *, the roles and user folders, and CREATE + SUBSCRIBE for a missing sent, drafts or
// trash mailbox.
Result<DiscoveredFolders> discover_folders(ImapConnection& c);

// Stores the roles in memory and the user folders in the store ("folders-changed" when the
// stored list changed). Failures end it silently.
void set_folders(AppState& state, const std::string& account, const DiscoveredFolders& found);

// The server mailbox of a folder key; none when the account has no such role (yet).
std::optional<std::string> mailbox_for_folder_key(AppState& state, const std::string& account, const std::string& key);

}  // namespace vrel
