#include "store/search_rows.h"

namespace vrel::store {

Result<std::optional<uint32_t>> lowest_stored_uid(Db& db, std::string_view account, std::string_view folder) {
  auto st = db.cached("SELECT MIN(uid) FROM messages WHERE account=?1 AND folder=?2 AND transient=0");
  if (!st) return st.error();
  (*st)->bind(1, account).bind(2, folder);
  auto row = (*st)->step();
  if (!row) return row.error();
  if (!*row) return storage_error("ingen rad");
  std::optional<uint32_t> out;
  if ((*st)->type(0) == SQLITE_INTEGER) {
    const int64_t v = (*st)->int64(0);
    if (v < 0 || v > UINT32_MAX) return storage_error("ogiltigt UID");
    out = static_cast<uint32_t>(v);
  } else if (!(*st)->is_null(0)) {
    return storage_error("ogiltigt UID");
  }
  (*st)->reset();
  return out;
}

}  // namespace vrel::store
