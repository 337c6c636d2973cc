#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "mail/compose.h"
#include "state/app_state.h"
#include "store/outbox_rows.h"

namespace vrel {

// How long a queued message waits before it may be sent: the undo window.
inline constexpr int64_t UNDO_WINDOW_SECS = 5;

inline constexpr std::string_view UNREADABLE_COMPOSE_MESSAGE =
    "Vrelet kunde inte tas tillbaka eftersom det sparade utkastet inte gick att läsa. Det skickas inte; "
    "du hittar det kvar i utkorgen.";

// Builds the message now and queues it, due after the undo window. Answers the row id.
Result<int64_t> send_email_body(AppState& state, const Compose& compose);

// Every outbox row, oldest first.
Result<std::vector<store::OutboxItem>> outbox_list(AppState& state);
nlohmann::ordered_json outbox_items_json(const std::vector<store::OutboxItem>& items);

// Puts a failed row back in the queue, due at once ("outbox" afterwards).
Status retry_send(AppState& state, int64_t id);

// Takes a message back that has not gone out yet: its compose record, or none when it is being
// sent, already sent or unknown. A row whose compose record does not read is kept, held back
// from sending, and answered with the error record.
Result<std::optional<Compose>> cancel_send(AppState& state, int64_t id);

// Throws away a row that cancel_send cannot give back (its compose record does not read) and
// that is not being sent. Answers whether it went; a readable row is left for cancel_send.
Result<bool> discard_send(AppState& state, int64_t id);

}  // namespace vrel
