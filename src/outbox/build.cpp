/*
 * Turns a compose record into a finished message by collecting its inputs in turn and passing them
 * to build_message. A missing account or a forwarded attachment that cannot be fetched ends the
 * build with that error, while a failed lookup of the answered message only leaves `reply` empty.
 */
#include "outbox/build.h"

#include "mail/render.h"
#include "state/accounts_access.h"
#include "store/message_list.h"
#include "sync/bodies.h"

namespace vrel {

Result<OutgoingMessage> build_outgoing(AppState& state, const Compose& compose, bool draft) {
  auto account = account_by_id(state, compose.account);
  if (!account) return account.error();

  std::vector<OutgoingAttachment> forwarded;
  if (compose.forward_of && !compose.forward_attachments.empty()) {
    // Fetched before db_mu is taken below; that lock covers just the read and rendering of the
    // answered message and is released before build_message runs.
    auto raw = fetch_body(state, compose.account, compose.forward_of->folder, compose.forward_of->uid);
    if (!raw) return raw.error();
    auto parts = attachments_of_raw(*raw, compose.forward_attachments);
    if (!parts) return parts.error();
    forwarded.reserve(parts->size());
    for (auto& part : *parts) forwarded.push_back({std::move(part.name), std::move(part.mime), std::move(part.bytes)});
  }

  std::optional<ReplyReferences> reply;
  if (compose.reply_to) {
    // The answered message is only read from the store; without a copy there is no threading.
    std::lock_guard lock(state.db_mu);
    auto raw = store::stored_raw(state.db, compose.account, compose.reply_to->folder, compose.reply_to->uid);
    if (raw) {
      auto rendered = render_message(*raw);
      if (rendered) reply = reply_references(*rendered);
    }
  }

  return build_message(*account, compose, std::move(forwarded), reply, draft);
}

}  // namespace vrel
