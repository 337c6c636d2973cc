#include "store/opened_rows.h"

namespace vrel::store {

Result<std::optional<MessageSummary>> opened_message_row(Db& db, const std::string& account, const std::string& folder,
                                                         uint32_t uid) {
  static const std::string sql =
      "SELECT " + std::string(SUMMARY_COLUMNS) + " FROM messages m WHERE account=?1 AND folder=?2 AND uid=?3";
  auto st = db.cached(sql);
  if (!st) return st.error();
  (*st)->bind(1, account).bind(2, folder).bind(3, static_cast<int64_t>(uid));
  auto row = (*st)->step();
  if (!row) return row.error();
  if (!*row) return std::optional<MessageSummary>();
  auto summary = map_message_row(**st);
  (*st)->reset();
  if (!summary) return summary.error();
  return std::optional<MessageSummary>(std::move(summary).value());
}

Status mark_seen_locally(Db& db, const std::string& account, const std::string& folder, uint32_t uid) {
  auto st = db.cached("UPDATE messages SET seen=1 WHERE account=?1 AND folder=?2 AND uid=?3");
  if (!st) return st.error();
  (*st)->bind(1, account).bind(2, folder).bind(3, static_cast<int64_t>(uid));
  return (*st)->run();
}

}  // namespace vrel::store
