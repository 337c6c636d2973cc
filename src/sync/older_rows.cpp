#include "sync/older_rows.h"

#include <algorithm>

#include "store/sync_rows.h"

namespace vrel {

namespace {
constexpr size_t kPage = 1000;
}

Result<bool> purge_gone_older_rows(AppState& state, ImapConnection& c, const std::string& account,
                                   const std::string& folder, std::vector<uint32_t> older) {
  std::sort(older.begin(), older.end());
  bool changed = false;
  for (size_t start = 0; start < older.size(); start += kPage) {
    const size_t end = std::min(older.size(), start + kPage);
    const uint32_t first = older[start], last = older[end - 1];
    auto present = c.session.uid_search("UID " + std::to_string(first) + ":" + std::to_string(last));
    if (!present) {
      if (c.session.broken()) return imap::imap_error_record(present.failure());
      return changed;
    }
    std::lock_guard lock(state.db_mu);
    std::optional<store::WriteBatch> batch;
    for (size_t i = start; i < end; ++i) {
      if (std::binary_search(present->begin(), present->end(), older[i])) continue;
      if (!batch) batch.emplace(state.db);
      auto n = store::delete_message(state.db, account, folder, older[i]);
      if (!n) return n.error();
      if (*n > 0) changed = true;
    }
  }
  return changed;
}

}  // namespace vrel
