#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.h"

namespace vrel::store {

// The queue of server moves and deletions. The caller holds the db lock; every statement
// commits by itself.

struct PendingOpRow {
  int64_t id = 0;
  std::string account;
  std::string folder;
  uint32_t uid = 0;
  std::string op;
  std::string step;       // how far an earlier attempt got: "", "copying" or "copied"
  std::string copy_mark;  // what recognises the copy, recorded before it was asked for (JSON)
};

// A new 'queued' row; answers its id.
Result<int64_t> insert_pending_op(Db& db, std::string_view account, std::string_view folder, uint32_t uid,
                                  std::string_view op, int64_t run_after);

// Ids of the queued rows due at `now`, oldest first. As in the outbox, a row is due only once
// the second of its run_after is over, so the time to undo lasts its full length; 0 means due
// at once.
Result<std::vector<int64_t>> due_pending_ids(Db& db, int64_t now);

// Moves a queued row to 'running'; false when it was undone or another pass took it.
Result<bool> claim_pending_op(Db& db, int64_t id);

Result<std::optional<PendingOpRow>> read_pending_op(Db& db, int64_t id);

// Back to 'queued', due at `run_after`.
Status requeue_pending_op(Db& db, int64_t id, int64_t run_after);

Status delete_pending_op(Db& db, int64_t id);

// Records how far the operation got on the server.
Status set_pending_step(Db& db, int64_t id, std::string_view step);
// Step "copying" together with what recognises the copy, before the copy is asked for.
Status set_pending_copying(Db& db, int64_t id, std::string_view copy_mark);

// Makes every queued operation due now.
Status make_pending_ops_due(Db& db);

}  // namespace vrel::store
