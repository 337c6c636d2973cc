#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "state/app_state.h"
#include "store/outbox_rows.h"
#include "store/sent_copies.h"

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

// The server accepted the message: in one commit the row goes and its server-side bookkeeping
// is recorded as owed; then contacts and the answered flag are recorded and "sent" is told.
// Answers whether the owed bookkeeping was recorded.
bool record_sent(AppState& state, const store::OutboxRow& row, const SentContext& ctx);

// The owed bookkeeping of a sent message over the background connection: the server's
// \Answered flag, the Sent copy, the replaced draft, then a sync of Sent. The record goes once
// the Sent copy is confirmed (or none is wanted); it stays, due again later, while the server
// cannot be reached. A copy that another pass is filing, or has filed, is left alone.
// `unrecorded` is the message itself, for one whose record could not be written (filed once,
// from memory); none files only what the store holds.
void file_sent_copy(AppState& state, int64_t id, const store::SentCopy* unrecorded);

// Files every owed copy that is due: those a crash left behind and those whose server was out
// of reach.
void file_owed_sent_copies(AppState& state);

// How soon a copy whose server could not be reached is tried again.
inline constexpr int64_t SENT_COPY_RETRY_SECS = 20;

}  // namespace vrel
