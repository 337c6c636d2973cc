/*
 * Puts built messages into the outbox table and lets the user list, retry, take back or discard
 * them. Store calls run under db_mu, and emit_outbox is called after that lock is released.
 * cancel_send and discard_send split the unsent rows between them by whether the stored compose
 * record reads.
 */
#include "outbox/queue.h"

#include "outbox/build.h"
#include "state/events.h"
#include "util/clock.h"
#include "util/text.h"

namespace vrel {

// Building comes first, so a message that cannot be built returns its error and leaves no row
// behind.
Result<int64_t> send_email_body(AppState& state, const Compose& compose) {
  auto built = build_outgoing(state, compose, false);
  if (!built) return built.error();

  store::NewOutboxRow row;
  row.account = compose.account;
  row.raw = std::move(built->raw);
  row.env_from = std::move(built->env_from);
  for (size_t i = 0; i < built->env_to.size(); ++i) {
    // The separator goes before each address but the first: two recipients a and b are stored as
    // "a\nb", with no trailing newline.
    if (i) row.env_to += '\n';
    row.env_to += built->env_to[i];
  }
  row.compose_json = compose_json_text(compose);
  row.subject = std::string(trim(compose.subject));
  // Queued at second 1000, the row gets send_after 1005.
  row.send_after = now_secs() + UNDO_WINDOW_SECS;

  Result<int64_t> id = int64_t{0};
  {
    std::lock_guard lock(state.db_mu);
    id = store::insert_outbox_row(state.db, row);
  }
  if (!id) return id.error();
  emit_outbox(state);
  return id;
}

Result<std::vector<store::OutboxItem>> outbox_list(AppState& state) {
  std::lock_guard lock(state.db_mu);
  return store::list_outbox(state.db);
}

nlohmann::ordered_json outbox_items_json(const std::vector<store::OutboxItem>& items) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& it : items) {
    nlohmann::ordered_json o;
    o["id"] = it.id;
    o["account"] = it.account;
    o["subject"] = it.subject;
    o["status"] = it.status;
    o["error"] = it.error;
    o["send_after"] = it.send_after;
    out.push_back(std::move(o));
  }
  return out;
}

// Only a store error fails the call; when no row was requeued, `changed` holds false and the
// result is still success.
Status retry_send(AppState& state, int64_t id) {
  Result<bool> changed = false;
  {
    std::lock_guard lock(state.db_mu);
    changed = store::requeue_outbox_row(state.db, id);
  }
  if (!changed) return changed.error();
  emit_outbox(state);
  return {};
}

Result<std::optional<Compose>> cancel_send(AppState& state, int64_t id) {
  std::optional<Compose> taken;
  bool unreadable = false;
  {
    std::lock_guard lock(state.db_mu);
    auto text = store::outbox_compose_text(state.db, id);
    if (!text) return text.error();
    if (*text) {
      auto compose = read_compose_record(**text);
      if (compose) {
        auto gone = store::delete_unsent_outbox_row(state.db, id);
        if (!gone) return gone.error();
        // The text is handed back only if the delete removed the row. Otherwise the user could
        // edit and send again a message that is already on its way.
        if (*gone) taken = std::move(compose).value();
      } else {
        // Deleting it would lose the message for good, and answering null would read as "sent".
        // Hold it back from sending instead and keep it for the user.
        if (auto s = store::park_unsent_outbox_row(state.db, id, UNREADABLE_COMPOSE_MESSAGE); !s) return s.error();
        unreadable = true;
      }
    }
  }
  emit_outbox(state);
  if (unreadable) return AppError::other(std::string(UNREADABLE_COMPOSE_MESSAGE));
  return taken;
}

// Reading the record and deleting the row share one lock, so the row cannot change between the
// check and the delete for other code that takes db_mu. An unknown id and a readable record both
// answer false, without an event.
Result<bool> discard_send(AppState& state, int64_t id) {
  Result<bool> gone = false;
  {
    std::lock_guard lock(state.db_mu);
    auto text = store::outbox_compose_text(state.db, id);
    if (!text) return text.error();
    // Only what cannot be taken back is thrown away: a readable message goes back to the view.
    if (!*text || read_compose_record(**text)) return false;
    gone = store::delete_unsent_outbox_row(state.db, id);
  }
  if (!gone) return gone.error();
  emit_outbox(state);
  return gone;
}

}  // namespace vrel
