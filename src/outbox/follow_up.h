#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "state/app_state.h"
#include "store/outbox_rows.h"

namespace vrel {

// What the steps after a successful send need of the compose record.
struct SentContext {
  std::string to, cc;
  std::optional<std::pair<std::string, uint32_t>> reply_to;  // folder key, uid
  std::optional<uint32_t> draft_uid;
};

// The compose text of a row read for the steps after sending; an empty context when it does
// not read, so those steps find nothing to do.
SentContext sent_context_of(const std::string& compose_json);

// Everything after the server accepted the message: the row goes, contacts and the answered
// flag are recorded, "sent" is told, then the Sent copy, the server's \Answered flag, the
// replaced draft and a sync of Sent follow over the background connection.
void after_sent(AppState& state, const store::OutboxRow& row, const SentContext& ctx);

}  // namespace vrel
