#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vrel::store {

class Db;

// A prepared statement. Parameters are numbered from 1, columns from 0.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; }
  Stmt& operator=(Stmt&& o) noexcept;
  ~Stmt();

  Stmt& bind(int i, int64_t v);
  Stmt& bind(int i, std::string_view v);
  Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Stmt& bind_blob(int i, std::string_view bytes);
  Stmt& bind_null(int i);

  // true: a row is ready; false: done. A failure is the storage error.
  Result<bool> step();
  // Runs to the end, for statements without rows.
  Status run();
  void reset();

  int64_t int64(int col) const { return sqlite3_column_int64(st_, col); }
  std::string text(int col) const;
  // The column as text without a copy; valid until the statement steps or resets.
  std::string_view text_view(int col) const;
  std::optional<std::string> blob(int col) const;  // none for NULL
  bool is_null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
  int type(int col) const { return sqlite3_column_type(st_, col); }

 private:
  friend class Db;
  Stmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

// One connection. Not thread-safe by itself: AppState guards it with a mutex.
class Db {
 public:
  Db() = default;
  Db(Db&& o) noexcept;
  Db& operator=(Db&& o) noexcept;
  ~Db();

  // Opens read-write, create, URI names, no per-connection mutex, extended result codes.
  static Result<Db> open(const std::filesystem::path& path);

  Status exec(const std::string& batch);
  Result<Stmt> prepare(std::string_view sql);
  // A statement kept prepared for the life of the connection, reset before it is handed out.
  Result<Stmt*> cached(std::string_view sql);
  // Runs a cached statement without parameters or rows (BEGIN, COMMIT, ...).
  Status run_cached(std::string_view sql);

  int64_t changes() const { return sqlite3_changes64(db_); }
  int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
  std::string errmsg() const { return db_ ? sqlite3_errmsg(db_) : "ingen databas"; }
  sqlite3* raw() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

 private:
  sqlite3* db_ = nullptr;
  std::map<std::string, std::unique_ptr<Stmt>, std::less<>> cache_;
};

// Groups the statements of one step into a single commit. What ran before a failure is kept,
// exactly as if every statement had committed by itself; only the disk work is shared.
class WriteBatch {
 public:
  explicit WriteBatch(Db& db) : db_(db), active_(db.run_cached("BEGIN").ok()) {}
  ~WriteBatch() {
    if (active_ && !db_.run_cached("COMMIT").ok()) (void)db_.run_cached("ROLLBACK");
  }
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;

 private:
  Db& db_;
  bool active_;
};

}  // namespace vrel::store
