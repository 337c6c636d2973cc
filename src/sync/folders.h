#pragma once
#include <optional>
#include <string>

#include "sync/connection.h"
#include "sync/folder_roles.h"

namespace vrel {

// LIST "" *, the roles and user folders, and CREATE + SUBSCRIBE for a missing sent, drafts or
// trash mailbox.
Result<DiscoveredFolders> discover_folders(ImapConnection& c);

// The page's text about standard folders the server refused to create; none when there are none.
std::optional<std::string> refused_folders_message(const std::string& account, const std::vector<RefusedFolder>& refused);
// Tells the page ("folders-failed") about each refused standard folder once, until it exists
// again. Not "op-failed": that one says a queued move failed.
void report_refused_folders(AppState& state, const std::string& account, const DiscoveredFolders& found);

// Stores the roles in memory and the user folders in the store ("folders-changed" when the
// stored list changed), and reports the standard folders the server refused to create.
// Failures end it silently.
void set_folders(AppState& state, const std::string& account, const DiscoveredFolders& found);

// The server mailbox of a folder key; none when the account has no such role (yet).
std::optional<std::string> mailbox_for_folder_key(AppState& state, const std::string& account, const std::string& key);

}  // namespace vrel
