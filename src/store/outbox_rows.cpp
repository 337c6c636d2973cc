#include "store/outbox_rows.h"

#include "store/queue_rows.h"

namespace vrel::store {

namespace {

bool is_text(const Stmt& st, int col) { return st.type(col) == SQLITE_TEXT; }

}  // namespace

Result<int64_t> insert_outbox_row(Db& db, const NewOutboxRow& row) {
  auto st = db.cached(
      "INSERT INTO outbox(account, raw, env_from, env_to, compose_json, subject, send_after) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7)");
  if (!st) return st.error();
  (*st)->bind(1, row.account).bind_blob(2, row.raw).bind(3, row.env_from).bind(4, row.env_to);
  (*st)->bind(5, row.compose_json).bind(6, row.subject).bind(7, row.send_after);
  if (auto s = (*st)->run(); !s) return s.error();
  return db.last_insert_rowid();
}

Result<std::vector<OutboxItem>> list_outbox(Db& db) {
  auto st = db.cached("SELECT id, account, subject, status, error, send_after FROM outbox ORDER BY id");
  if (!st) return st.error();
  std::vector<OutboxItem> items;
  for (;;) {
    auto more = (*st)->step();
    if (!more) return more.error();
    if (!*more) break;
    Stmt& s = **st;
    if (s.type(0) != SQLITE_INTEGER || s.type(5) != SQLITE_INTEGER || !is_text(s, 1) || !is_text(s, 2) ||
        !is_text(s, 3) || !is_text(s, 4)) {
      s.reset();
      return storage_error("en rad i utkorgen har fel typ");
    }
    items.push_back({s.int64(0), s.text(1), s.text(2), s.text(3), s.text(4), s.int64(5)});
  }
  return items;
}

Status set_outbox_status(Db& db, int64_t id, std::string_view status, std::string_view error, int64_t send_after) {
  auto st = db.cached("UPDATE outbox SET status=?2, error=?3, send_after=?4 WHERE id=?1");
  if (!st) return st.error();
  (*st)->bind(1, id).bind(2, status).bind(3, error).bind(4, send_after);
  return (*st)->run();
}

Result<bool> requeue_outbox_row(Db& db, int64_t id) {
  // A row in 'sending' is on its way: queueing it again could send it twice.
  return queue_rows::take(db, "UPDATE outbox SET status='queued', error='', send_after=0 WHERE id=?1 AND status<>'sending'",
                          id);
}

Result<std::optional<std::string>> outbox_compose_text(Db& db, int64_t id) {
  auto sel = db.cached("SELECT compose_json FROM outbox WHERE id=?1 AND status<>'sending'");
  if (!sel) return sel.error();
  (*sel)->bind(1, id);
  auto row = (*sel)->step();
  if (!row) return row.error();
  if (!*row) return std::optional<std::string>();
  std::string text = (*sel)->text(0);
  (*sel)->reset();
  return std::optional<std::string>(std::move(text));
}

Result<bool> delete_unsent_outbox_row(Db& db, int64_t id) {
  return queue_rows::take(db, "DELETE FROM outbox WHERE id=?1 AND status<>'sending'", id);
}

Status park_unsent_outbox_row(Db& db, int64_t id, std::string_view error) {
  auto st = db.cached("UPDATE outbox SET status='error', error=?2, send_after=?3 WHERE id=?1 AND status<>'sending'");
  if (!st) return st.error();
  (*st)->bind(1, id).bind(2, error).bind(3, PARKED_SEND_AFTER);
  return (*st)->run();
}

Result<std::vector<int64_t>> due_outbox_ids(Db& db, int64_t now) {
  return queue_rows::due_ids(
      db, "SELECT id FROM outbox WHERE status IN ('queued','waiting') AND (send_after<?1 OR send_after=0) ORDER BY id",
      now);
}

Result<bool> claim_outbox_row(Db& db, int64_t id) {
  return queue_rows::take(db, "UPDATE outbox SET status='sending' WHERE id=?1 AND status IN ('queued','waiting')", id);
}

Result<std::optional<OutboxRow>> read_outbox_row(Db& db, int64_t id) {
  auto st = db.cached("SELECT id, account, raw, env_from, env_to, compose_json FROM outbox WHERE id=?1");
  if (!st) return st.error();
  (*st)->bind(1, id);
  auto row = (*st)->step();
  if (!row) return row.error();
  if (!*row) return std::optional<OutboxRow>();
  Stmt& s = **st;
  if (s.type(2) != SQLITE_BLOB) {
    s.reset();
    return storage_error("meddelandet i utkorgen är inte lagrat som bytes");
  }
  if (!is_text(s, 1) || !is_text(s, 3) || !is_text(s, 4) || !is_text(s, 5)) {
    s.reset();
    return storage_error("en rad i utkorgen har fel typ");
  }
  OutboxRow r;
  r.id = s.int64(0);
  r.account = s.text(1);
  r.raw = s.blob(2).value_or(std::string());
  r.env_from = s.text(3);
  const std::string env = s.text(4);
  size_t start = 0;
  for (;;) {
    size_t nl = env.find('\n', start);
    r.env_to.push_back(env.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  r.compose_json = s.text(5);
  s.reset();
  return std::optional<OutboxRow>(std::move(r));
}

Status delete_sent_outbox_row(Db& db, int64_t id) { return queue_rows::run(db, "DELETE FROM outbox WHERE id=?1", id); }

Status set_message_answered(Db& db, std::string_view account, std::string_view folder, uint32_t uid) {
  auto st = db.cached("UPDATE messages SET answered=1 WHERE account=?1 AND folder=?2 AND uid=?3");
  if (!st) return st.error();
  (*st)->bind(1, account).bind(2, folder).bind(3, static_cast<int64_t>(uid));
  return (*st)->run();
}

}  // namespace vrel::store
