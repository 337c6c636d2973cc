#include "store/sync_rows.h"

namespace vrel::store {

namespace {

Result<int64_t> run_counting(Db& db, Stmt& st) {
  if (auto s = st.run(); !s) return s.error();
  return db.changes();
}

// The first column of every row, read as a UID.
Result<std::vector<uint32_t>> uid_column(Stmt& st) {
  std::vector<uint32_t> out;
  for (;;) {
    auto row = st.step();
    if (!row) return row.error();
    if (!*row) break;
    out.push_back(static_cast<uint32_t>(st.int64(0)));
  }
  return out;
}

}  // namespace

Result<std::optional<uint32_t>> stored_uidvalidity(Db& db, std::string_view account, std::string_view folder) {
  auto st = db.cached("SELECT uidvalidity FROM folder_state WHERE account=?1 AND folder=?2");
  if (!st) return st.error();
  (*st)->bind(1, account).bind(2, folder);
  auto row = (*st)->step();
  if (!row) return row.error();
  if (!*row) return std::optional<uint32_t>();
  auto v = static_cast<uint32_t>((*st)->int64(0));
  (*st)->reset();  // ends its read at once instead of at the next round
  return std::optional<uint32_t>(v);
}

Status reset_folder(Db& db, std::string_view account, std::string_view folder, uint32_t uidvalidity) {
  auto del = db.cached("DELETE FROM messages WHERE account=?1 AND folder=?2");
  if (!del) return del.error();
  (*del)->bind(1, account).bind(2, folder);
  if (auto s = (*del)->run(); !s) return s;
  auto ins = db.cached("INSERT OR REPLACE INTO folder_state(account, folder, uidvalidity) VALUES(?1,?2,?3)");
  if (!ins) return ins.error();
  (*ins)->bind(1, account).bind(2, folder).bind(3, static_cast<int64_t>(uidvalidity));
  return (*ins)->run();
}

Result<int64_t> delete_folder_messages(Db& db, std::string_view account, std::string_view folder) {
  auto st = db.cached("DELETE FROM messages WHERE account=?1 AND folder=?2");
  if (!st) return st.error();
  (*st)->bind(1, account).bind(2, folder);
  return run_counting(db, **st);
}

Result<std::unordered_map<uint32_t, LocalFlags>> local_flags(Db& db, std::string_view account, std::string_view folder) {
  auto st = db.cached("SELECT uid, seen, answered, transient FROM messages WHERE account=?1 AND folder=?2");
  if (!st) return st.error();
  (*st)->bind(1, account).bind(2, folder);
  std::unordered_map<uint32_t, LocalFlags> out;
  for (;;) {
    auto row = (*st)->step();
    if (!row) return row.error();
    if (!*row) break;
    out[static_cast<uint32_t>((*st)->int64(0))] = {(*st)->int64(1) != 0, (*st)->int64(2) != 0, (*st)->int64(3) != 0};
  }
  return out;
}

Status update_flags(Db& db, std::string_view account, std::string_view folder, uint32_t uid, bool seen, bool answered) {
  auto st = db.cached(
      "UPDATE messages SET seen=?4, answered=?5, transient=0 WHERE account=?1 AND folder=?2 AND uid=?3");
  if (!st) return st.error();
  (*st)->bind(1, account).bind(2, folder).bind(3, static_cast<int64_t>(uid)).bind(4, int64_t{seen}).bind(5, int64_t{answered});
  return (*st)->run();
}

Result<std::vector<uint32_t>> stored_uids_from(Db& db, std::string_view account, std::string_view folder, uint32_t lowest) {
  auto st = db.cached("SELECT uid FROM messages WHERE account=?1 AND folder=?2 AND uid>=?3");
  if (!st) return st.error();
  (*st)->bind(1, account).bind(2, folder).bind(3, static_cast<int64_t>(lowest));
  return uid_column(**st);
}

Result<int64_t> delete_message(Db& db, std::string_view account, std::string_view folder, uint32_t uid) {
  auto st = db.cached("DELETE FROM messages WHERE account=?1 AND folder=?2 AND uid=?3");
  if (!st) return st.error();
  (*st)->bind(1, account).bind(2, folder).bind(3, static_cast<int64_t>(uid));
  return run_counting(db, **st);
}

Status upsert_header_row(Db& db, const HeaderRow& r) {
  auto st = r.has_header
                ? db.cached(
                      "INSERT INTO messages(account, folder, uid, from_name, from_addr, to_json, cc_json, subject, date, seen, "
                      "has_att, size, message_id, transient, answered, in_reply_to)\n"
                      "         VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16)\n"
                      "         ON CONFLICT(account, folder, uid) DO UPDATE SET seen=excluded.seen, answered=excluded.answered,\n"
                      "           in_reply_to=excluded.in_reply_to, transient=MIN(transient, excluded.transient)")
                : db.cached(
                      "INSERT INTO messages(account, folder, uid, from_name, from_addr, to_json, cc_json, subject, date, seen, "
                      "has_att, size, message_id, transient, answered, in_reply_to)\n"
                      "         VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16)\n"
                      "         ON CONFLICT(account, folder, uid) DO UPDATE SET seen=excluded.seen, answered=excluded.answered,\n"
                      "           transient=MIN(transient, excluded.transient)");
  if (!st) return st.error();
  auto& s = **st;
  s.bind(1, r.account).bind(2, r.folder).bind(3, static_cast<int64_t>(r.uid)).bind(4, r.from_name).bind(5, r.from_addr);
  s.bind(6, r.to_json).bind(7, r.cc_json).bind(8, r.subject).bind(9, r.date).bind(10, int64_t{r.seen});
  s.bind(11, int64_t{r.has_att}).bind(12, static_cast<int64_t>(r.size)).bind(13, r.message_id);
  s.bind(14, int64_t{r.transient}).bind(15, int64_t{r.answered}).bind(16, r.in_reply_to);
  return s.run();
}

Result<std::vector<uint32_t>> prefetch_candidates(Db& db, std::string_view account, std::string_view folder, int limit) {
  auto st = db.cached(
      "SELECT uid FROM messages WHERE account=?1 AND folder=?2 AND raw IS NULL AND transient=0 AND size < 4000000\n"
      "         ORDER BY date DESC LIMIT ?3");
  if (!st) return st.error();
  (*st)->bind(1, account).bind(2, folder).bind(3, int64_t{limit});
  return uid_column(**st);
}

Status store_raw(Db& db, std::string_view account, std::string_view folder, uint32_t uid, std::string_view raw) {
  auto st = db.cached("UPDATE messages SET raw=?4 WHERE account=?1 AND folder=?2 AND uid=?3");
  if (!st) return st.error();
  (*st)->bind(1, account).bind(2, folder).bind(3, static_cast<int64_t>(uid)).bind_blob(4, raw);
  return (*st)->run();
}

Result<std::vector<std::pair<std::string, std::string>>> stored_user_folders(Db& db, std::string_view account) {
  auto st = db.cached("SELECT key, label FROM user_folders WHERE account=?1");
  if (!st) return st.error();
  (*st)->bind(1, account);
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    auto row = (*st)->step();
    if (!row) return row.error();
    if (!*row) break;
    out.emplace_back((*st)->text(0), (*st)->text(1));
  }
  return out;
}

Status replace_user_folders(Db& db, std::string_view account, const std::vector<std::string>& gone_keys,
                            const std::vector<std::pair<std::string, std::string>>& folders) {
  for (const auto& key : gone_keys) {
    auto m = db.prepare("DELETE FROM messages WHERE account=?1 AND folder=?2");
    if (!m) return m.error();
    m->bind(1, account).bind(2, key);
    if (auto s = m->run(); !s) return s;
    auto f = db.prepare("DELETE FROM folder_state WHERE account=?1 AND folder=?2");
    if (!f) return f.error();
    f->bind(1, account).bind(2, key);
    if (auto s = f->run(); !s) return s;
  }
  auto del = db.prepare("DELETE FROM user_folders WHERE account=?1");
  if (!del) return del.error();
  del->bind(1, account);
  if (auto s = del->run(); !s) return s;
  for (const auto& [key, label] : folders) {
    auto ins = db.cached("INSERT OR REPLACE INTO user_folders(account, key, label) VALUES(?1,?2,?3)");
    if (!ins) return ins.error();
    (*ins)->bind(1, account).bind(2, key).bind(3, label);
    if (auto s = (*ins)->run(); !s) return s;
  }
  return {};
}

}  // namespace vrel::store
