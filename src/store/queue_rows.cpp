#include "store/queue_rows.h"

namespace vrel::store::queue_rows {

Result<std::vector<int64_t>> due_ids(Db& db, std::string_view sql, int64_t now) {
  auto st = db.cached(sql);
  if (!st) return st.error();
  (*st)->bind(1, now);
  std::vector<int64_t> ids;
  for (;;) {
    auto more = (*st)->step();
    if (!more) return more.error();
    if (!*more) break;
    ids.push_back((*st)->int64(0));
  }
  return ids;
}

Result<bool> take(Db& db, std::string_view sql, int64_t id) {
  auto st = db.cached(sql);
  if (!st) return st.error();
  (*st)->bind(1, id);
  if (auto s = (*st)->run(); !s) return s.error();
  return db.changes() > 0;
}

Status run(Db& db, std::string_view sql, int64_t id) {
  auto st = db.cached(sql);
  if (!st) return st.error();
  (*st)->bind(1, id);
  return (*st)->run();
}

}  // namespace vrel::store::queue_rows
