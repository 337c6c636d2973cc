#include "sync/folder_sync.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "store/sync_rows.h"
#include "sync/folders.h"
#include "sync/headers.h"
#include "sync/older_rows.h"
#include "sync/seen_marks.h"

namespace vrel {

namespace {
constexpr uint32_t kWindow = 200;

struct WindowFlags {
  bool seen, answered;
  bool known;  // false: the answer named the message without its flags
};
}  // namespace

Result<bool> sync_folder_on(AppState& state, ImapConnection& c, const std::string& account, const std::string& folder,
                            OlderRows older_rows) {
  bool changed = false;
  auto mailbox = mailbox_for_folder_key(state, account, folder);
  if (!mailbox) return false;

  // A read mark stored over another connection since this one opened the folder: the server may
  // show it here only once the folder is opened anew.
  const bool stale = c.selected && *c.selected == *mailbox &&
                     seen_marks_stored_since(state, account, folder, c.opened_at);
  auto status = stale ? select_folder_afresh(c, *mailbox) : select_folder(c, *mailbox);
  if (!status) return status.error();
  const uint64_t selected_at = c.opened_at;
  const uint32_t exists = status->exists;
  const uint32_t uidvalidity = status->uid_validity.value_or(0);

  {
    std::lock_guard lock(state.db_mu);
    auto stored = store::stored_uidvalidity(state.db, account, folder);
    if (!stored || !*stored || **stored != uidvalidity) {
      if (auto s = store::reset_folder(state.db, account, folder, uidvalidity); !s) return s.error();
      changed = true;
    }
  }

  if (exists == 0) {
    std::lock_guard lock(state.db_mu);
    auto n = store::delete_folder_messages(state.db, account, folder);
    if (!n) return n.error();
    return changed || *n > 0;
  }

  const uint32_t first = exists > kWindow - 1 ? exists - (kWindow - 1) : 1;
  // Only answers for the sequence numbers asked for are part of the window.
  auto answer = c.session.fetch(imap::SequenceSet::range(first, exists), imap::kFlagItems);
  if (!answer) return imap::imap_error_record(answer.failure());

  std::unordered_map<uint32_t, WindowFlags> window;
  for (const auto& f : *answer)
    if (f.uid) window[*f.uid] = {f.has_flag("\\Seen"), f.has_flag("\\Answered"), f.flags.has_value()};

  std::vector<uint32_t> fresh;
  std::vector<uint32_t> older;  // stored below the window, to be asked about
  {
    std::lock_guard lock(state.db_mu);
    // Opened at the first write: a round in which nothing changed costs no commit.
    std::optional<store::WriteBatch> batch;
    auto writing = [&] {
      if (!batch) batch.emplace(state.db);
    };
    auto local = store::local_flags(state.db, account, folder);
    if (!local) return local.error();
    if (!window.empty()) {
      for (const auto& [uid, w] : window) {
        auto it = local->find(uid);
        if (it == local->end()) {
          fresh.push_back(uid);
          continue;
        }
        if (!w.known) continue;
        if (w.seen && it->second.seen) seen_mark_shown(state, account, folder, uid);
        // Read here and stored on the server over another connection, but not shown yet on this one.
        const bool seen = w.seen || (it->second.seen && keep_local_seen(state, account, folder, uid, selected_at));
        if (it->second.seen != seen || it->second.answered != w.answered || it->second.transient) {
          writing();
          if (auto s = store::update_flags(state.db, account, folder, uid, seen, w.answered); !s) return s.error();
          changed = true;
        }
      }
      uint32_t lowest = std::min_element(window.begin(), window.end(), [](auto& a, auto& b) { return a.first < b.first; })->first;
      auto stored = store::stored_uids_from(state.db, account, folder, lowest);
      if (!stored) return stored.error();
      int64_t removed = 0;
      for (uint32_t uid : *stored) {
        if (window.count(uid)) continue;
        writing();
        auto n = store::delete_message(state.db, account, folder, uid);
        if (!n) return n.error();
        removed += *n;
      }
      // Rows below the window: when the window is the whole mailbox, the server has none of them;
      // otherwise the server is asked about them on the rounds that look further back.
      const bool whole_mailbox = first == 1 && window.size() == exists;
      for (const auto& [uid, row] : *local) {
        if (uid >= lowest) continue;
        if (!whole_mailbox) {
          if (older_rows == OlderRows::Check) older.push_back(uid);
          continue;
        }
        writing();
        auto n = store::delete_message(state.db, account, folder, uid);
        if (!n) return n.error();
        removed += *n;
      }
      if (removed > 0) changed = true;
    }
  }

  std::sort(fresh.begin(), fresh.end(), std::greater<>());
  auto written = fetch_headers(state, c, account, folder, fresh, false);
  if (!written) return written.error();
  if (*written > 0) changed = true;

  if (!older.empty()) {
    auto purged = purge_gone_older_rows(state, c, account, folder, std::move(older));
    if (!purged) return purged.error();
    if (*purged) changed = true;
  }
  return changed;
}

Result<bool> sync_folder(AppState& state, const std::string& account, const std::string& folder, OlderRows older_rows) {
  return with_connection_result<bool>(state, account, ConnectionKind::Sync, [&](ImapConnection& c) {
    return sync_folder_on(state, c, account, folder, older_rows);
  });
}

}  // namespace vrel
