#include "store/pending_ops.h"

namespace vrel::store {

Result<bool> delete_queued_op(Db& db, int64_t id) {
  auto st = db.prepare("DELETE FROM pending_ops WHERE id=?1 AND status='queued' AND step=''");
  if (!st) return st.error();
  st->bind(1, id);
  if (auto s = st->run(); !s) return s.error();
  return db.changes() > 0;
}

}  // namespace vrel::store
