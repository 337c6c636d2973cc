#include "sync/older_mail.h"

#include <algorithm>
#include <functional>

#include "state/events.h"
#include "store/search_rows.h"
#include "sync/connection.h"
#include "sync/folder_sync.h"
#include "sync/folders.h"
#include "sync/headers.h"

namespace vrel {

Result<uint64_t> load_more_body(AppState& state, const std::string& account, const std::string& folder) {
  auto count = with_connection_result<uint64_t>(state, account, ConnectionKind::Sync, [&](ImapConnection& c) -> Result<uint64_t> {
    auto mailbox = mailbox_for_folder_key(state, account, folder);
    if (!mailbox) return uint64_t{0};
    std::optional<uint32_t> lowest;
    {
      std::lock_guard lock(state.db_mu);
      auto r = store::lowest_stored_uid(state.db, account, folder);
      if (r) lowest = *r;  // a failed read means nothing to ask for
    }
    if (!lowest || *lowest <= 1) return uint64_t{0};

    if (auto st = select_folder(c, *mailbox); !st) return st.error();
    auto found = c.session.uid_search("UID 1:" + std::to_string(*lowest - 1));
    if (!found) return imap::imap_error_record(found.failure());
    std::vector<uint32_t> older;
    for (uint32_t uid : *found)
      if (uid < *lowest) older.push_back(uid);  // a server may name the range's end regardless
    std::sort(older.begin(), older.end(), std::greater<>());
    if (older.size() > LOAD_MORE_BATCH) older.resize(LOAD_MORE_BATCH);
    auto n = fetch_headers(state, c, account, folder, older, false);
    if (!n) return n.error();
    return static_cast<uint64_t>(*n);
  });
  if (!count) return count.error();
  if (*count > 0) emit_mail_changed(state, account, folder);
  return *count;
}

Status refresh_body(AppState& state, const std::string& account, const std::string& folder) {
  auto changed = sync_folder(state, account, folder);
  if (!changed) return changed.error();
  if (*changed) emit_mail_changed(state, account, folder);
  return {};
}

}  // namespace vrel
