#pragma once
#include <memory>

#include "recording_shell.h"
#include "state/app_state.h"
#include "store/schema.h"
#include "temp_dir.h"

namespace vrel::test {

// A real AppState on a fresh "vrel.db" in a temporary folder, with a recording shell.
struct StateFixture {
  TempDir dir;
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  StatePtr state;

  explicit StateFixture(std::vector<Account> accounts = {}) {
    auto db = store::open_database(dir.path() / "vrel.db");
    if (!db) throw std::runtime_error(db.error().message);
    state = std::make_shared<AppState>(shell, dir.path(), std::move(db).value(), std::move(accounts));
  }

  // Runs SQL on the state's connection under its lock.
  void exec(const std::string& sql) {
    std::lock_guard lock(state->db_mu);
    auto s = state->db.exec(sql);
    if (!s) throw std::runtime_error(s.error().message);
  }
  int64_t scalar(const std::string& sql) {
    std::lock_guard lock(state->db_mu);
    auto st = state->db.prepare(sql);
    if (!st || !*st->step()) throw std::runtime_error("no row: " + sql);
    return st->int64(0);
  }
};

}  // namespace vrel::test
