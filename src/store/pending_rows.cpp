#include "store/pending_rows.h"

#include "store/queue_rows.h"

namespace vrel::store {

Result<int64_t> insert_pending_op(Db& db, std::string_view account, std::string_view folder, uint32_t uid,
                                  std::string_view op, int64_t run_after) {
  auto st = db.cached("INSERT INTO pending_ops(account, folder, uid, op, run_after) VALUES(?1,?2,?3,?4,?5)");
  if (!st) return st.error();
  (*st)->bind(1, account).bind(2, folder).bind(3, static_cast<int64_t>(uid)).bind(4, op).bind(5, run_after);
  if (auto s = (*st)->run(); !s) return s.error();
  return db.last_insert_rowid();
}

Result<std::vector<int64_t>> due_pending_ids(Db& db, int64_t now) {
  return queue_rows::due_ids(
      db, "SELECT id FROM pending_ops WHERE status='queued' AND (run_after<?1 OR run_after=0) ORDER BY id", now);
}

Result<bool> claim_pending_op(Db& db, int64_t id) {
  return queue_rows::take(db, "UPDATE pending_ops SET status='running' WHERE id=?1 AND status='queued'", id);
}

Result<std::optional<PendingOpRow>> read_pending_op(Db& db, int64_t id) {
  auto st = db.cached("SELECT id, account, folder, uid, op, step, copy_mark FROM pending_ops WHERE id=?1");
  if (!st) return st.error();
  (*st)->bind(1, id);
  auto row = (*st)->step();
  if (!row) return row.error();
  if (!*row) return std::optional<PendingOpRow>();
  const int64_t uid = (*st)->int64(3);
  if (uid < 0 || uid > UINT32_MAX) return storage_error("ogiltigt UID i kön");
  PendingOpRow r{(*st)->int64(0), (*st)->text(1), (*st)->text(2), static_cast<uint32_t>(uid), (*st)->text(4),
                 (*st)->text(5), (*st)->text(6)};
  (*st)->reset();
  return std::optional<PendingOpRow>(std::move(r));
}

Status requeue_pending_op(Db& db, int64_t id, int64_t run_after) {
  auto st = db.cached("UPDATE pending_ops SET status='queued', run_after=?2 WHERE id=?1");
  if (!st) return st.error();
  (*st)->bind(1, id).bind(2, run_after);
  return (*st)->run();
}

Status delete_pending_op(Db& db, int64_t id) { return queue_rows::run(db, "DELETE FROM pending_ops WHERE id=?1", id); }

Status set_pending_step(Db& db, int64_t id, std::string_view step) {
  auto st = db.cached("UPDATE pending_ops SET step=?2 WHERE id=?1");
  if (!st) return st.error();
  (*st)->bind(1, id).bind(2, step);
  return (*st)->run();
}

Status set_pending_copying(Db& db, int64_t id, std::string_view copy_mark) {
  auto st = db.cached("UPDATE pending_ops SET step='copying', copy_mark=?2 WHERE id=?1");
  if (!st) return st.error();
  (*st)->bind(1, id).bind(2, copy_mark);
  return (*st)->run();
}

Status make_pending_ops_due(Db& db) {
  auto st = db.cached("UPDATE pending_ops SET run_after=0 WHERE status='queued'");
  if (!st) return st.error();
  return (*st)->run();
}

}  // namespace vrel::store
