#include "outbox/follow_up.h"

#include "accounts/presets.h"
#include "mail/compose.h"
#include "mail/recipients.h"
#include "state/accounts_access.h"
#include "state/events.h"
#include "store/contacts.h"
#include "store/sync_rows.h"
#include "sync/folder_sync.h"
#include "sync/folders.h"
#include "sync/server_ops.h"
#include "util/clock.h"

namespace vrel {

SentContext sent_context_of(const std::string& compose_json) {
  SentContext ctx;
  auto compose = read_compose_record(compose_json);
  if (!compose) return ctx;
  ctx.to = compose->to;
  ctx.cc = compose->cc;
  if (compose->reply_to) ctx.reply_to = std::make_pair(compose->reply_to->folder, compose->reply_to->uid);
  ctx.draft_uid = compose->draft_uid;
  return ctx;
}

namespace {

void record_recipients(AppState& state, const std::string& account, const SentContext& ctx) {
  auto list = check_address(ctx.to + ", " + ctx.cc, false);
  if (!list) return;
  const int64_t now = now_secs();
  for (const auto& r : *list)
    (void)store::record_contact(state.db, account, r.name.value_or(std::string()), r.address, now);
}

bool saves_sent_itself(AppState& state, const std::string& account) {
  auto acc = account_by_id(state, account);
  if (!acc) return false;
  const ProviderPreset* preset = provider_by_key(acc->provider);
  return preset && preset->server_saves_sent;
}

// The server side of a sent message. Each step that worked is remembered, so that a retry on a
// fresh connection after the server went away repeats only what is left: a Sent copy is never
// filed twice.
void file_on_server(AppState& state, const store::OutboxRow& row, const SentContext& ctx) {
  const std::string& account = row.account;
  const auto sent_box = mailbox_for_folder_key(state, account, "sent");
  const auto drafts_box = mailbox_for_folder_key(state, account, "drafts");
  std::optional<std::string> replied_box;
  if (ctx.reply_to) replied_box = mailbox_for_folder_key(state, account, ctx.reply_to->first);
  const bool append_sent = sent_box && !saves_sent_itself(state, account);

  bool answered_done = !(ctx.reply_to && replied_box);
  bool sent_done = !append_sent;
  bool draft_done = !(ctx.draft_uid && drafts_box);

  (void)with_connection(state, account, ConnectionKind::Background, [&](ImapConnection& c) -> Status {
    if (!answered_done) {
      // A failure here changes nothing: the flag is a courtesy to other clients.
      if (ensure_selected(c, *replied_box) &&
          c.session.uid_store(imap::SequenceSet::single(ctx.reply_to->second), "+FLAGS (\\Answered)"))
        answered_done = true;
    }
    if (!sent_done) {
      if (auto s = append_message(c, *sent_box, row.raw, false); !s) return s;
      sent_done = true;
    }
    if (!draft_done) {
      if (auto s = delete_on_server(c, *drafts_box, *ctx.draft_uid); !s) return s;
      draft_done = true;
      std::lock_guard lock(state.db_mu);
      (void)store::delete_message(state.db, account, "drafts", *ctx.draft_uid);
    }
    return {};
  });
}

}  // namespace

void after_sent(AppState& state, const store::OutboxRow& row, const SentContext& ctx) {
  const std::string& account = row.account;
  set_online(state, true);
  {
    std::lock_guard lock(state.db_mu);
    (void)store::delete_sent_outbox_row(state.db, row.id);
    record_recipients(state, account, ctx);
  }
  if (ctx.reply_to) {
    {
      std::lock_guard lock(state.db_mu);
      (void)store::set_message_answered(state.db, account, ctx.reply_to->first, ctx.reply_to->second);
    }
    emit_mail_changed(state, account, ctx.reply_to->first);
  }
  emit_event(state, "sent", row.id);
  emit_outbox(state);

  file_on_server(state, row, ctx);

  if (ctx.draft_uid) emit_mail_changed(state, account, "drafts");
  auto changed = sync_folder(state, account, "sent");
  if (changed && *changed) emit_mail_changed(state, account, "sent");
}

}  // namespace vrel
