/*
 * Runs folder discovery over a connection, records the outcome and resolves folder keys to mailbox
 * names. discover_folders gathers the server's answers and leaves the choice of roles to
 * assign_folder_roles. set_folders then puts the roles in memory and the user folders in the
 * database, and sends events for new refusals and for a changed list. mailbox_for_folder_key reads
 * those roles back, so a role key resolves only after set_folders has run for the account. Each
 * piece of shared state has its own mutex, and where two are held together, db_mu is taken before
 * accounts_mu.
 */
#include "sync/folders.h"

#include <map>
#include <set>
#include <shared_mutex>

#include "accounts/accounts_file.h"

#include "state/events.h"
#include "store/sync_rows.h"

namespace vrel {

Result<DiscoveredFolders> discover_folders(ImapConnection& c) {
  auto listed = c.session.list_all();
  if (!listed) return imap::imap_error_record(listed.failure());
  std::optional<PersonalNamespace> personal;
  auto ns = c.session.personal_namespace();
  if (!ns) {
    // A server may refuse NAMESPACE and discovery goes on without a prefix; only a broken
    // connection ends it here.
    if (c.session.broken()) return imap::imap_error_record(ns.failure());
  } else if (*ns) {
    personal = PersonalNamespace{(*ns)->first, (*ns)->second};
  }
  std::map<std::string, std::string> refusals;  // mailbox name -> the server's answer
  auto found = assign_folder_roles(
      *listed,
      [&](const std::string& name) {
        // The callback can answer only yes or no, so the server's text is put aside under the
        // mailbox name and joined to the refused entries after the roles are settled.
        if (auto created = c.session.create(name); !created) {
          refusals[name] = imap::imap_error_record(created.failure()).message;
          return false;
        }
        (void)c.session.subscribe(name);  // an unsubscribed folder still works
        return true;
      },
      personal);
  // A connection that broke on the way gave no trustworthy answer about the missing folders:
  // no role map may be made from it.
  if (c.session.broken()) return imap::imap_error_record(imap::ImapFailure::connection_lost());
  for (auto& r : found.refused)
    if (auto it = refusals.find(r.name); it != refusals.end()) r.reason = it->second;
  return found;
}

namespace {

std::string role_label(const std::string& role) {
  if (role == "sent") return "Skickat";
  if (role == "drafts") return "Utkast";
  return "Papperskorg";
}

// "Skickat, Utkast och Papperskorg"
std::string joined_labels(const std::vector<std::string>& labels) {
  std::string out;
  for (size_t i = 0; i < labels.size(); ++i) {
    // The last label is joined with " och " and earlier ones with a comma. With three labels, i =
    // 1 adds ", " and i = 2 adds " och "; a single label gets neither.
    if (i) out += i + 1 == labels.size() ? " och " : ", ";
    out += labels[i];
  }
  return out;
}

}  // namespace

std::optional<std::string> refused_folders_message(const std::string& account, const std::vector<RefusedFolder>& refused) {
  if (refused.empty()) return std::nullopt;
  std::vector<std::string> labels;
  for (const auto& r : refused) labels.push_back(role_label(r.role));
  std::string text = (labels.size() == 1 ? "Mappen " : "Mapparna ") + joined_labels(labels) +
                     " kunde inte skapas på servern för kontot " + account + ".";
  // Only the first folder's reason is added, even when several folders were refused.
  if (!refused.front().reason.empty()) text += " " + refused.front().reason;
  return text;
}

void report_refused_folders(AppState& state, const std::string& account, const DiscoveredFolders& found) {
  std::vector<RefusedFolder> fresh;
  {
    std::lock_guard lock(state.refused_folders_mu);
    // A role that now has a mailbox is forgotten, so a later refusal of it is reported again.
    for (const char* role : {"sent", "drafts", "trash"})
      if (found.roles.count(role)) state.refused_folders.erase({account, role});
    for (const auto& r : found.refused)
      if (state.refused_folders.insert({account, r.role}).second) fresh.push_back(r);
  }
  if (auto text = refused_folders_message(account, fresh)) emit_event(state, "folders-failed", *text);
}

void set_folders(AppState& state, const std::string& account, const DiscoveredFolders& found) {
  {
    std::lock_guard lock(state.folder_roles_mu);
    state.folder_roles[account] = found.roles;
  }
  {
    // This lock is released at the end of the block, before db_mu is taken. Holding it longer
    // would reverse the order used below, where accounts_mu is taken under db_mu, and could
    // deadlock.
    std::shared_lock accounts(state.accounts_mu);
    if (!find_account_by_key(state.accounts, account)) return;
  }
  report_refused_folders(state, account, found);
  std::vector<std::pair<std::string, std::string>> discovered;
  for (const auto& f : found.user_folders) discovered.emplace_back(f.key, f.label);
  {
    std::lock_guard lock(state.db_mu);
    {
      // Discovery may end after the account was removed (the folder-list refresh stores its
      // result outside the connection); its rows must not come back. Removal takes the account
      // out of the list before it deletes rows under this lock, so checking here is enough.
      std::shared_lock accounts(state.accounts_mu);
      if (!find_account_by_key(state.accounts, account)) return;
    }
    auto stored = store::stored_user_folders(state.db, account);
    if (!stored) return;
    // Compared as sets, so a different order from the server is no change, while a new label under
    // the same key is one.
    std::set<std::pair<std::string, std::string>> a(stored->begin(), stored->end()), b(discovered.begin(), discovered.end());
    if (a == b) return;
    std::set<std::string> new_keys;
    for (const auto& f : discovered) new_keys.insert(f.first);
    std::vector<std::string> gone;
    // Goes by key alone: with u:A and u:B stored and u:B and u:C discovered, only u:A is gone. A
    // folder with just a new label is not listed as gone.
    for (const auto& [key, label] : *stored)
      if (!new_keys.count(key)) gone.push_back(key);
    if (!store::replace_user_folders(state.db, account, gone, discovered)) return;
  }
  // Reached only after the rows were replaced, and sent after db_mu is released. An unchanged list
  // or a store error returns earlier without the event.
  emit_event(state, "folders-changed", account);
}

std::optional<std::string> mailbox_for_folder_key(AppState& state, const std::string& account, const std::string& key) {
  // "u:Work" gives "Work" straight from the key, with no check that the mailbox exists. Other keys
  // are looked up as roles, and nullopt means that the account or the role is not known.
  if (key.rfind("u:", 0) == 0) return key.substr(2);
  std::lock_guard lock(state.folder_roles_mu);
  auto it = state.folder_roles.find(account);
  if (it == state.folder_roles.end()) return std::nullopt;
  auto jt = it->second.find(key);
  if (jt == it->second.end()) return std::nullopt;
  return jt->second;
}

}  // namespace vrel
