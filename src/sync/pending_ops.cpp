#include "sync/pending_ops.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "state/events.h"
#include "store/pending_rows.h"
#include "store/sync_rows.h"
#include "sync/connection.h"
#include "sync/copy_mark.h"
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

// A due time of 0 runs at the next pass; "now" would wait until the current second is over.
Result<int64_t> insert_op(AppState& state, const std::string& account, const std::string& folder, uint32_t uid,
                          const std::string& op, int64_t delay, bool at_once = false) {
  std::lock_guard lock(state.db_mu);
  return store::insert_pending_op(state.db, account, folder, uid, op, at_once ? 0 : now_secs() + delay);
}

// The folder key to synchronise after the operation succeeded; none for a deletion.
std::optional<std::string> destination_of(const std::string& op) {
  if (op == "trash" || op == "inbox") return op;
  if (op.rfind("move:", 0) == 0) return op.substr(5);
  return std::nullopt;
}

// The message is moved exactly once, also when an earlier attempt was cut short by a crash or
// a quit: without MOVE the copy is made in its own step. Before the COPY is sent, what
// recognises the copy is recorded; an attempt that finds the step "copying" looks for that copy
// (confirmed exactly) and copies only when it is not there. The original is deleted only after
// a copy was confirmed or made.
Status move_once(AppState& state, ImapConnection& c, const store::PendingOpRow& row, const std::string& source,
                 const std::string& dest) {
  if (c.has_move) return move_on_server(c, source, row.uid, dest);
  bool copied = row.step == "copied";
  if (row.step == "copying") {
    auto mark = CopyMark::from_json(row.copy_mark);
    if (!mark) {
      // Recorded by an older version, without a mark: the original tells what to look for, in
      // the whole destination (its UIDNEXT now may come after the copy).
      auto read = read_copy_mark(c, source, row.uid, dest);
      if (!read) return read.error();
      mark = *read;
      mark->uid_next = 0;
    }
    auto present = copy_present(c, dest, *mark);
    if (!present) return present.error();
    copied = *present;
  }
  if (!copied) {
    auto mark = read_copy_mark(c, source, row.uid, dest);
    if (!mark) return mark.error();
    {
      std::lock_guard lock(state.db_mu);
      if (auto s = store::set_pending_copying(state.db, row.id, mark->to_json()); !s) return s;
    }
    if (auto s = copy_on_server(c, source, row.uid, dest); !s) return s;
    std::lock_guard lock(state.db_mu);
    (void)store::set_pending_step(state.db, row.id, "copied");
  }
  return delete_on_server(c, source, row.uid);
}

Status carry_out(AppState& state, ImapConnection& c, const store::PendingOpRow& row,
                 std::optional<std::string>& source) {
  // The discovery of a fresh connection may just have filled the role map.
  if (!source) source = mailbox_for_folder_key(state, row.account, row.folder);
  if (!source) return AppError::other(std::string(NO_SOURCE_FOLDER_MESSAGE));
  if (row.op == "forever") return delete_on_server(c, *source, row.uid);
  if (row.op == "trash") {
    // Never deleted for good because the trash is unknown: the message stays where it is.
    auto trash = mailbox_for_folder_key(state, row.account, "trash");
    if (!trash) return AppError::other(std::string(NO_TRASH_MESSAGE));
    return move_once(state, c, row, *source, *trash);
  }
  if (row.op == "inbox") return move_once(state, c, row, *source, "INBOX");
  if (row.op.rfind("move:", 0) == 0) {
    if (auto dest = mailbox_for_folder_key(state, row.account, row.op.substr(5)))
      return move_once(state, c, row, *source, *dest);
  }
  return AppError::other(std::string(NO_DEST_FOLDER_MESSAGE));
}

// Operations under way, so that a flush can wait for the ones another pass is carrying out.
struct Running {
  std::mutex mu;
  std::condition_variable cv;
  std::map<const AppState*, int> count;
};
Running& running() {
  static Running r;
  return r;
}

struct RunningMark {
  const AppState* state;
  explicit RunningMark(const AppState& s) : state(&s) {
    std::lock_guard lock(running().mu);
    ++running().count[state];
  }
  ~RunningMark() {
    {
      std::lock_guard lock(running().mu);
      if (--running().count[state] == 0) running().count.erase(state);
    }
    running().cv.notify_all();
  }
};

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
  RunningMark mark(state);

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
  const int64_t delay = pending_timing().inbox_delay_secs.load();
  return insert_op(state, account, folder, uid, "inbox", delay, delay <= 0);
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

void wait_for_running_ops(AppState& state) {
  std::unique_lock lock(running().mu);
  running().cv.wait(lock, [&] { return running().count.count(&state) == 0; });
}

void run_pending_ops_worker(StatePtr state) {
  every_period(pending_timing().worker_period_ms, [&] { run_pending_ops(*state); });
}

}  // namespace vrel
