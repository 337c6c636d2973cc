#include "outbox/worker.h"

#include <optional>
#include <vector>

#include "accounts/address.h"
#include "outbox/delivery_gate.h"
#include "outbox/follow_up.h"
#include "outbox/sender.h"
#include "state/accounts_access.h"
#include "state/events.h"
#include "state/login_problems.h"
#include "state/passwords.h"
#include "store/outbox_rows.h"
#include "sync/connection.h"
#include "sync/outbox_port.h"
#include "util/clock.h"
#include "util/fault_point.h"

namespace vrel {

namespace {

// Claims the row and reads it. None when another pass has it, it was cancelled, or it could not
// be read (then it is marked so that the user can take it away).
std::optional<store::OutboxRow> claim(AppState& state, int64_t id) {
  bool unreadable = false;
  {
    std::lock_guard lock(state.db_mu);
    auto claimed = store::claim_outbox_row(state.db, id);
    if (!claimed || !*claimed) return std::nullopt;
    auto row = store::read_outbox_row(state.db, id);
    if (row && *row) return std::move(**row);
    if (row) return std::nullopt;  // deleted in between
    // Left in 'sending' it could neither be sent nor cancelled until the next start.
    (void)store::set_outbox_status(state.db, id, "error", UNREADABLE_ROW_MESSAGE, store::PARKED_SEND_AFTER);
    unreadable = true;
  }
  if (unreadable) emit_outbox(state);
  return std::nullopt;
}

void record_failure(AppState& state, const store::OutboxRow& row, const AppError& e) {
  std::string status;
  int64_t send_after = store::PARKED_SEND_AFTER;
  switch (e.kind) {
    case ErrorKind::Offline:
      set_online(state, false);
      status = "waiting";
      send_after = now_secs() + OFFLINE_RETRY_SECS;
      break;
    case ErrorKind::Auth:
      set_auth_problem(state, row.account);
      status = "password";
      break;
    default:
      status = "error";
      break;
  }
  {
    std::lock_guard lock(state.db_mu);
    (void)store::set_outbox_status(state.db, row.id, status, e.message, send_after);
  }
  nlohmann::ordered_json payload;
  payload["id"] = row.id;
  payload["kind"] = std::string(kind_word(e.kind));
  payload["message"] = e.message;
  emit_event(state, "send-failed", payload);
  emit_outbox(state);
}

Status send_row(AppState& state, const store::OutboxRow& row, const smtp::DeliveryHooks& hooks) {
  auto account = account_by_id(state, row.account);
  if (!account) return account.error();
  auto password = password_for(state, row.account);
  if (!password) return password.error();
  if (!is_mail_address(row.env_from)) return AppError::other(std::string(NO_SENDER_MESSAGE));
  std::vector<std::string> recipients;
  for (const auto& piece : row.env_to)
    if (is_mail_address(piece)) recipients.push_back(envelope_address(piece));
  if (recipients.empty()) return AppError::input(std::string(NO_RECIPIENT_MESSAGE));
  return outbox_sender()(*account, *password, envelope_address(row.env_from), recipients, row.raw, hooks);
}

void handle(AppState& state, int64_t id) {
  auto row = claim(state, id);
  if (!row) return;

  if (auth_problem_recent(state, row->account)) {
    {
      std::lock_guard lock(state.db_mu);
      (void)store::set_outbox_status(state.db, id, "password", RECENT_AUTH_PROBLEM_MESSAGE, store::PARKED_SEND_AFTER);
    }
    emit_outbox(state);
    return;
  }
  emit_outbox(state);

  // The answer to the end of the message is recorded the moment it arrives: until then a stop
  // of the program would send the message again at the next start.
  DeliveryTicket ticket;
  bool accepted = false, recorded = false;
  auto record = [&] {
    if (accepted) return;
    accepted = true;
    fault_point("smtp-accepted");
    recorded = record_sent(state, *row, sent_context_of(row->compose_json));
    ticket.leave();
    fault_point("sent-recorded");
  };
  smtp::DeliveryHooks hooks;
  hooks.before_final_dot = [&] { return ticket.enter(); };
  hooks.accepted = record;
  Status sent = send_row(state, *row, hooks);
  if (!sent && !accepted) {
    record_failure(state, *row, sent.error());
    return;
  }
  record();
  const store::SentCopy copy{row->id, row->account, row->raw, row->compose_json, 0};
  file_sent_copy(state, row->id, recorded ? nullptr : &copy);
}

}  // namespace

void run_outbox_pass(AppState& state) {
  std::vector<int64_t> due;
  {
    std::lock_guard lock(state.db_mu);
    auto ids = store::due_outbox_ids(state.db, now_secs());
    if (!ids) return;
    due = std::move(ids).value();
  }
  for (int64_t id : due) handle(state, id);
  file_owed_sent_copies(state);
}

void install_outbox() { set_outbox_pass(run_outbox_pass); }

}  // namespace vrel
