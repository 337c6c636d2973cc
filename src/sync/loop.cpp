#include "sync/loop.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "state/accounts_access.h"
#include "state/events.h"
#include "store/folders.h"
#include "sync/bodies.h"
#include "sync/connection.h"
#include "sync/folder_sync.h"
#include "sync/folders.h"
#include "util/clock.h"

namespace vrel {

namespace {
// The first pass syncs the inbox, fetches its bodies, then the other role folders in this order.
constexpr const char* kOtherRoles[] = {"sent", "drafts", "trash", "spam"};
}  // namespace

LoopTiming& loop_timing() {
  static LoopTiming timing;
  return timing;
}

bool sync_user_folders(AppState& state, const std::string& account, OlderRows older_rows) {
  std::vector<std::string> keys;
  {
    std::lock_guard lock(state.db_mu);
    auto rows = store::list_user_folders(state.db, account);
    if (rows)  // an unreadable list counts as no user folders
      for (auto& [key, label] : *rows) keys.push_back(std::move(key));
  }
  for (const auto& key : keys) {
    auto changed = sync_folder(state, account, key, older_rows);
    if (!changed) {
      // A folder the server (or the program) refuses must not hold up the folders after it,
      // nor keep the account in first passes for ever; a lost connection or login ends the walk.
      if (changed.error().kind == ErrorKind::Offline || changed.error().kind == ErrorKind::Auth) return false;
      continue;
    }
    if (*changed) emit_mail_changed(state, account, key);
  }
  return true;
}

bool SyncLoop::fully_synced(const std::string& account) const { return fully_synced_.count(account) > 0; }

bool SyncLoop::sync_and_tell(const std::string& id, const std::string& folder, OlderRows older_rows) {
  auto changed = sync_folder(*state_, id, folder, older_rows);
  if (!changed) return false;
  if (*changed) emit_mail_changed(*state_, id, folder);
  return true;
}

void SyncLoop::first_pass(const std::string& id) {
  // A lost connection or login leaves the account for a fresh first pass in the next cycle. A
  // folder the server refuses on its own is passed over: it would refuse again every round.
  // Older mail loaded in an earlier session is compared with the server once at the start.
  if (!sync_and_tell(id, "inbox", OlderRows::Check)) return;
  prefetch_bodies(*state_, id, "inbox");
  for (const char* role : kOtherRoles) {
    auto changed = sync_folder(*state_, id, role, OlderRows::Check);
    if (!changed) {
      if (changed.error().kind == ErrorKind::Offline || changed.error().kind == ErrorKind::Auth) return;
      continue;
    }
    if (*changed) emit_mail_changed(*state_, id, role);
  }
  if (!sync_user_folders(*state_, id, OlderRows::Check)) return;
  fully_synced_.insert(id);
}

void SyncLoop::refresh_folder_list(const std::string& id) {
  auto found = with_connection_result<DiscoveredFolders>(*state_, id, ConnectionKind::Sync,
                                                         [](ImapConnection& c) { return discover_folders(c); });
  // Stored after the slot is released.
  if (found) set_folders(*state_, id, *found);
}

void SyncLoop::later_pass(const std::string& id, const std::pair<std::string, std::string>& active) {
  if (sync_and_tell(id, "inbox", older_rows_)) prefetch_bodies(*state_, id, "inbox");
  if (id == active.first && active.second != "inbox") {
    (void)sync_and_tell(id, active.second, older_rows_);
    prefetch_bodies(*state_, id, active.second);
  }
  const uint64_t cycle = cycles_.load();
  const auto& t = loop_timing();
  if (cycle % t.folder_list_every.load() == 0) refresh_folder_list(id);
  if (cycle % t.user_folders_every.load() == 0) (void)sync_user_folders(*state_, id, older_rows_);
}

void SyncLoop::cycle() {
  std::pair<std::string, std::string> active;
  {
    std::lock_guard lock(state_->active_mu);
    active = state_->active;
  }
  std::vector<std::string> ids = account_ids(*state_);
  std::stable_sort(ids.begin(), ids.end(),
                   [&](const std::string& a, const std::string& b) { return (a != active.first) < (b != active.first); });
  std::erase_if(fully_synced_, [&](const std::string& id) { return std::find(ids.begin(), ids.end(), id) == ids.end(); });
  const uint64_t cycle = cycles_.fetch_add(1) + 1;
  // Rows below the windows are compared with the server on the folder-list rounds, and in a
  // round someone asked for (the window came to the front, the network came back).
  const bool look_back = std::exchange(woken_, false) || cycle % loop_timing().folder_list_every.load() == 0;
  older_rows_ = look_back ? OlderRows::Check : OlderRows::Leave;
  for (const auto& id : ids) {
    if (!fully_synced_.count(id))
      first_pass(id);
    else
      later_pass(id, active);
  }
  finished_.fetch_add(1);
}

void SyncLoop::wait() {
  const auto& t = loop_timing();
  const int ticks = state_->online.load() ? t.online_ticks.load() : t.offline_ticks.load();
  for (int i = 0; i < ticks; ++i) {
    sleep_ms(t.tick_ms.load());
    if (state_->wake.exchange(false)) {
      woken_ = true;
      return;
    }
  }
}

void SyncLoop::run() {
  while (!state_->stop.load()) {
    try {
      cycle();
    } catch (...) {
      // one broken cycle must not end the synchronisation for the rest of the session
    }
    wait();
  }
}

void run_sync_loop(StatePtr state) {
  SyncLoop(std::move(state)).run();
}

}  // namespace vrel
