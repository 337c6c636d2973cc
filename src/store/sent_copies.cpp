#include "store/sent_copies.h"

#include "store/outbox_rows.h"
#include "store/queue_rows.h"

namespace vrel::store {

Result<bool> record_sent_message(Db& db, int64_t outbox_id, const std::string& account, const std::string& raw,
                                 const std::string& compose_json) {
  const bool in_transaction = db.run_cached("BEGIN").ok();
  bool recorded = false;
  if (auto ins = db.cached("INSERT OR REPLACE INTO sent_copies(id, account, raw, compose_json) VALUES(?1,?2,?3,?4)")) {
    (*ins)->bind(1, outbox_id).bind(2, account).bind_blob(3, raw).bind(4, compose_json);
    recorded = (*ins)->run().ok();
  }
  Status deleted = delete_sent_outbox_row(db, outbox_id);
  if (in_transaction && !db.run_cached("COMMIT").ok()) {
    (void)db.run_cached("ROLLBACK");
    // Nothing of the commit stayed; the row must go at least.
    if (auto s = delete_sent_outbox_row(db, outbox_id); !s) return s.error();
    return false;
  }
  if (!deleted) return deleted.error();
  return recorded;
}

Result<std::vector<int64_t>> due_sent_copies(Db& db, int64_t now) {
  return queue_rows::due_ids(db, "SELECT id FROM sent_copies WHERE due<=?1 ORDER BY id", now);
}

Result<std::optional<SentCopy>> read_sent_copy(Db& db, int64_t id) {
  auto st = db.cached("SELECT id, account, raw, compose_json, tries FROM sent_copies WHERE id=?1");
  if (!st) return st.error();
  (*st)->bind(1, id);
  auto row = (*st)->step();
  if (!row) return row.error();
  if (!*row) return std::optional<SentCopy>();
  Stmt& s = **st;
  if (s.type(2) != SQLITE_BLOB || s.type(1) != SQLITE_TEXT || s.type(3) != SQLITE_TEXT) {
    s.reset();
    return storage_error("ett skickat vrel väntar på sin kopia men har fel typ");
  }
  SentCopy c;
  c.id = s.int64(0);
  c.account = s.text(1);
  c.raw = s.blob(2).value_or(std::string());
  c.compose_json = s.text(3);
  c.tries = s.int64(4);
  s.reset();
  return std::optional<SentCopy>(std::move(c));
}

Status count_sent_copy_try(Db& db, int64_t id) {
  return queue_rows::run(db, "UPDATE sent_copies SET tries=tries+1 WHERE id=?1", id);
}

Status delay_sent_copy(Db& db, int64_t id, int64_t when) {
  auto st = db.cached("UPDATE sent_copies SET due=?2 WHERE id=?1");
  if (!st) return st.error();
  (*st)->bind(1, id).bind(2, when);
  return (*st)->run();
}

Status forget_sent_copy(Db& db, int64_t id) { return queue_rows::run(db, "DELETE FROM sent_copies WHERE id=?1", id); }

}  // namespace vrel::store
