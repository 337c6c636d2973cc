#include "store/schema.h"

#include <vector>

namespace vrel::store {

namespace {

const char* const kStartupBatch =
    "PRAGMA journal_mode=WAL;\n"
    "PRAGMA synchronous=NORMAL;\n"
    "CREATE TABLE IF NOT EXISTS messages(\n"
    "account TEXT NOT NULL, folder TEXT NOT NULL, uid INTEGER NOT NULL,\n"
    "from_name TEXT NOT NULL DEFAULT '', from_addr TEXT NOT NULL DEFAULT '',\n"
    "to_json TEXT NOT NULL DEFAULT '[]', cc_json TEXT NOT NULL DEFAULT '[]',\n"
    "subject TEXT NOT NULL DEFAULT '', date INTEGER NOT NULL DEFAULT 0,\n"
    "seen INTEGER NOT NULL DEFAULT 0, has_att INTEGER NOT NULL DEFAULT 0,\n"
    "size INTEGER NOT NULL DEFAULT 0, message_id TEXT NOT NULL DEFAULT '',\n"
    "raw BLOB, transient INTEGER NOT NULL DEFAULT 0,\n"
    "PRIMARY KEY(account, folder, uid));\n"
    "CREATE INDEX IF NOT EXISTS messages_date ON messages(account, folder, date);\n"
    "CREATE TABLE IF NOT EXISTS folder_state(\n"
    "account TEXT NOT NULL, folder TEXT NOT NULL, uidvalidity INTEGER NOT NULL,\n"
    "PRIMARY KEY(account, folder));\n"
    "CREATE TABLE IF NOT EXISTS contacts(\n"
    "account TEXT NOT NULL, addr TEXT NOT NULL, name TEXT NOT NULL DEFAULT '',\n"
    "uses INTEGER NOT NULL DEFAULT 0, last INTEGER NOT NULL DEFAULT 0,\n"
    "PRIMARY KEY(account, addr));\n"
    "CREATE TABLE IF NOT EXISTS outbox(\n"
    "id INTEGER PRIMARY KEY AUTOINCREMENT, account TEXT NOT NULL, raw BLOB NOT NULL,\n"
    "env_from TEXT NOT NULL, env_to TEXT NOT NULL, compose_json TEXT NOT NULL,\n"
    "subject TEXT NOT NULL DEFAULT '', send_after INTEGER NOT NULL,\n"
    "status TEXT NOT NULL DEFAULT 'queued', error TEXT NOT NULL DEFAULT '');\n"
    "CREATE TABLE IF NOT EXISTS pending_ops(\n"
    "id INTEGER PRIMARY KEY AUTOINCREMENT, account TEXT NOT NULL, folder TEXT NOT NULL,\n"
    "uid INTEGER NOT NULL, op TEXT NOT NULL, run_after INTEGER NOT NULL,\n"
    "status TEXT NOT NULL DEFAULT 'queued');\n"
    "CREATE TABLE IF NOT EXISTS user_folders(\n"
    "account TEXT NOT NULL, key TEXT NOT NULL, label TEXT NOT NULL,\n"
    "PRIMARY KEY(account, key));\n"
    "UPDATE outbox SET status='queued' WHERE status='sending';\n"
    "UPDATE pending_ops SET status='queued' WHERE status='running';\n";

Status migrate(Db& db) {
  if (sqlite3_busy_timeout(db.raw(), 5000) != SQLITE_OK) return storage_error(db.errmsg());
  if (auto s = db.exec(kStartupBatch); !s) return s;

  auto has_answered = messages_has_column(db, "answered");
  if (!has_answered) return has_answered.error();
  if (!*has_answered) {
    if (auto s = db.exec("ALTER TABLE messages ADD COLUMN answered INTEGER NOT NULL DEFAULT 0;"); !s) return s;
  }

  auto has_reply = messages_has_column(db, "in_reply_to");
  if (!has_reply) return has_reply.error();
  if (!*has_reply) {
    // Sent rows lack the reply link; drop them so the next synchronisation fetches them afresh.
    if (auto s = db.exec("ALTER TABLE messages ADD COLUMN in_reply_to TEXT NOT NULL DEFAULT '';\n"
                         "DELETE FROM messages WHERE folder='sent';\n"
                         "DELETE FROM folder_state WHERE folder='sent';\n");
        !s)
      return s;
  }
  // How far a queued server operation got before the program stopped, so that it is never
  // done twice (a copy made before a crash is not made again).
  auto has_step = table_has_column(db, "pending_ops", "step");
  if (!has_step) return has_step.error();
  if (!*has_step) {
    if (auto s = db.exec("ALTER TABLE pending_ops ADD COLUMN step TEXT NOT NULL DEFAULT '';"); !s) return s;
  }
  // What recognises the copy of an interrupted move, so that it is neither missed nor made twice.
  auto has_copy_mark = table_has_column(db, "pending_ops", "copy_mark");
  if (!has_copy_mark) return has_copy_mark.error();
  if (!*has_copy_mark) {
    if (auto s = db.exec("ALTER TABLE pending_ops ADD COLUMN copy_mark TEXT NOT NULL DEFAULT '';"); !s) return s;
  }
  if (auto s = db.exec("CREATE INDEX IF NOT EXISTS messages_reply ON messages(account, in_reply_to);"); !s) return s;
  // Messages the server has accepted whose Sent copy is still owed (a store of an older version
  // has none and gains the table here).
  if (auto s = db.exec("CREATE TABLE IF NOT EXISTS sent_copies(\n"
                       "id INTEGER PRIMARY KEY, account TEXT NOT NULL, raw BLOB NOT NULL,\n"
                       "compose_json TEXT NOT NULL, tries INTEGER NOT NULL DEFAULT 0,\n"
                       "due INTEGER NOT NULL DEFAULT 0);");
      !s)
    return s;
  // Every list and count asks whether a message has a queued operation; without this index that
  // question reads the whole queue once per listed row.
  return db.exec("CREATE INDEX IF NOT EXISTS pending_ops_message ON pending_ops(account, folder, uid);");
}

}  // namespace

Result<bool> messages_has_column(Db& db, std::string_view name) { return table_has_column(db, "messages", name); }

Result<bool> table_has_column(Db& db, std::string_view table, std::string_view name) {
  auto st = db.prepare("PRAGMA table_info(" + std::string(table) + ")");
  if (!st) return st.error();
  std::vector<std::string> names;
  for (;;) {
    auto row = st->step();
    if (!row) return row.error();
    if (!*row) break;
    names.push_back(st->text(1));
  }
  for (const auto& n : names)
    if (n == name) return true;
  return false;
}

Result<Db> open_database(const std::filesystem::path& path) {
  auto db = Db::open(path);
  if (!db) return db.error();
  if (auto s = migrate(*db); !s) return s.error();  // the connection closes with `db`
  return std::move(db).value();
}

}  // namespace vrel::store
