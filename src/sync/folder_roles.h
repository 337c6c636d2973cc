#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "imap/response.h"
#include "state/app_state.h"

namespace vrel {

struct UserFolder {
  std::string key;    // "u:" + the server's name
  std::string label;  // decoded, for display
  bool operator==(const UserFolder&) const = default;
};

// A missing sent, drafts or trash mailbox that could not be created.
struct RefusedFolder {
  std::string role;
  std::string name;    // the name it was to have
  std::string reason;  // the server's answer as an error text (discovery fills it in)
  bool operator==(const RefusedFolder&) const = default;
};

struct DiscoveredFolders {
  RoleMap roles;
  std::vector<UserFolder> user_folders;
  std::vector<RefusedFolder> refused;  // in the order sent, drafts, trash
};

// One listed mailbox as discovery keeps it.
struct FolderEntry {
  std::string name;
  std::optional<std::string> delimiter;
  bool hidden = false;
};

// The server's personal namespace (NAMESPACE): where the user's own mailboxes live.
struct PersonalNamespace {
  std::string prefix;                    // "INBOX." on many hosting servers, often empty
  std::optional<std::string> delimiter;
};

// Works out the roles and user folders from a LIST answer. `create` is asked to create a
// missing sent, drafts or trash mailbox (CREATE then SUBSCRIBE) and answers whether it exists now.
// A missing mailbox is created under the personal namespace's prefix when there is one.
DiscoveredFolders assign_folder_roles(const std::vector<imap::ListEntry>& listed,
                                      const std::function<bool(const std::string&)>& create,
                                      const std::optional<PersonalNamespace>& personal = std::nullopt);

// Mailboxes that cannot be selected: \Noselect or \NonExistent in any letter case, and names the
// program refuses to send (CR or LF).
bool unselectable(const imap::ListEntry& mailbox);

// The label of a user folder: the decoded name split at the delimiter, empty pieces and a
// leading "INBOX" dropped, joined with " › ".
std::string user_folder_label(const std::string& name, const std::optional<std::string>& delimiter);

}  // namespace vrel
