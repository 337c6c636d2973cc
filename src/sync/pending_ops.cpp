#include "sync/pending_ops.h"

#include <optional>

#include "state/events.h"
#include "store/pending_rows.h"
#include "store/sync_rows.h"
#include "sync/connection.h"
#include "sync/folder_sync.h"
#include "sync/folders.h"
#include "sync/server_ops.h"
#include "util/clock.h"

namespace vrel {

PendingTiming& pending_timing() {
  static PendingTiming timing;
  return timing;
}

namespace {

Result<int64_t> insert_op(AppState& state, const std::string& account, const std::string& folder, uint32_t uid,
                          const std::string& op, int64_t delay) {
  std::lock_guard lock(state.db_mu);
  return store::insert_pending_op(state.db, account, folder, uid, op, now_secs() + delay);
}

// The folder key to synchronise after the operation succeeded; none for a deletion.
std::optional<std::string> destination_of(const std::string& op) {
  if (op == "trash" || op == "inbox") return op;
  if (op.rfind("move:", 0) == 0) return op.substr(5);
  return std::nullopt;
}

Status carry_out(AppState& state, ImapConnection& c, const store::PendingOpRow& row,
                 std::optional<std::string>& source) {
  // The discovery of a fresh connection may just have filled the role map.
  if (!source) source = mailbox_for_folder_key(state, row.account, row.folder);
  if (!source) return AppError::other(std::string(NO_SOURCE_FOLDER_MESSAGE));
  if (row.op == "forever") return delete_on_server(c, *source, row.uid);
  if (row.op == "trash") {
    if (auto trash = mailbox_for_folder_key(state, row.account, "trash")) return move_on_server(c, *source, row.uid, *trash);
    return delete_on_server(c, *source, row.uid);
  }
  if (row.op == "inbox") return move_on_server(c, *source, row.uid, "INBOX");
  if (row.op.rfind("move:", 0) == 0) {
    if (auto dest = mailbox_for_folder_key(state, row.account, row.op.substr(5)))
      return move_on_server(c, *source, row.uid, *dest);
  }
  return AppError::other(std::string(NO_DEST_FOLDER_MESSAGE));
}

void run_one(AppState& state, int64_t id) {
  std::optional<store::PendingOpRow> row;
  {
    std::lock_guard lock(state.db_mu);
    auto claimed = store::claim_pending_op(state.db, id);
    if (!claimed || !*claimed) return;  // undone, or another pass has it
    auto read = store::read_pending_op(state.db, id);
    if (!read || !*read) return;  // stays 'running' until the next start
    row = std::move(**read);
  }

  std::optional<std::string> source = mailbox_for_folder_key(state, row->account, row->folder);
  Status outcome = with_connection(state, row->account, ConnectionKind::Background,
                                   [&](ImapConnection& c) { return carry_out(state, c, *row, source); });

  if (outcome.ok()) {
    {
      std::lock_guard lock(state.db_mu);
      (void)store::delete_message(state.db, row->account, row->folder, row->uid);
      (void)store::delete_pending_op(state.db, id);
    }
    emit_mail_changed(state, row->account, row->folder);
    if (auto dest = destination_of(row->op)) {
      auto changed = sync_folder(state, row->account, *dest);
      if (changed && *changed) emit_mail_changed(state, row->account, *dest);
    }
    return;
  }

  if (outcome.error().kind == ErrorKind::Offline) {
    // Tried again once the server answers; the message stays hidden meanwhile.
    std::lock_guard lock(state.db_mu);
    (void)store::requeue_pending_op(state.db, id, now_secs() + pending_timing().offline_retry_secs.load());
    return;
  }

  {
    std::lock_guard lock(state.db_mu);
    (void)store::delete_pending_op(state.db, id);
  }
  emit_mail_changed(state, row->account, row->folder);  // the message shows again
  emit_event(state, "op-failed", outcome.error().message);
}

}  // namespace

Result<int64_t> enqueue_op(AppState& state, const std::string& account, const std::string& folder, uint32_t uid,
                           const std::string& dest) {
  if (dest == folder) return AppError::input(std::string(ALREADY_IN_FOLDER_MESSAGE));
  const std::string op = dest == "inbox" ? "inbox" : "move:" + dest;
  return insert_op(state, account, folder, uid, op, pending_timing().move_delay_secs.load());
}

Result<int64_t> enqueue_move_to_inbox(AppState& state, const std::string& account, const std::string& folder,
                                      uint32_t uid) {
  return insert_op(state, account, folder, uid, "inbox", pending_timing().inbox_delay_secs.load());
}

Result<int64_t> enqueue_trash(AppState& state, const std::string& account, const std::string& folder, uint32_t uid) {
  const std::string op = folder == "trash" ? "forever" : "trash";
  return insert_op(state, account, folder, uid, op, pending_timing().trash_delay_secs.load());
}

void run_pending_ops(AppState& state) {
  std::vector<int64_t> due;
  {
    std::lock_guard lock(state.db_mu);
    auto ids = store::due_pending_ids(state.db, now_secs());
    if (!ids) return;
    due = std::move(ids).value();
  }
  for (int64_t id : due) run_one(state, id);
}

void run_pending_ops_worker(StatePtr state) {
  for (;;) {
    sleep_ms(pending_timing().worker_period_ms.load());
    try {
      run_pending_ops(*state);
    } catch (...) {
      // a failed pass must not end the worker
    }
  }
}

}  // namespace vrel
