#include "outbox/follow_up.h"

#include <set>

#include "accounts/presets.h"
#include "mail/compose.h"
#include "mail/recipients.h"
#include "state/accounts_access.h"
#include "state/events.h"
#include "store/contacts.h"
#include "store/sync_rows.h"
#include "sync/copy_mark.h"
#include "sync/folder_sync.h"
#include "sync/folders.h"
#include "sync/server_ops.h"
#include "util/clock.h"
#include "util/fault_point.h"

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

// The Message-ID as the copy on the server will show it, read the way the copy is compared.
std::string message_id_of(std::string_view raw) {
  return header_field_value(raw.substr(0, raw.find("\r\n\r\n")), "Message-ID");
}

// Ids being filed in this process: two passes (the worker's and the flush's) may reach the
// same owed copy.
std::mutex g_filing_mu;
std::set<int64_t> g_filing;

struct FilingClaim {
  int64_t id;
  bool held;
  explicit FilingClaim(int64_t i) : id(i) {
    std::lock_guard lock(g_filing_mu);
    held = g_filing.insert(id).second;
  }
  ~FilingClaim() {
    if (!held) return;
    std::lock_guard lock(g_filing_mu);
    g_filing.erase(id);
  }
};

}  // namespace

bool record_sent(AppState& state, const store::OutboxRow& row, const SentContext& ctx) {
  const std::string& account = row.account;
  set_online(state, true);
  bool recorded = false;
  {
    std::lock_guard lock(state.db_mu);
    auto r = store::record_sent_message(state.db, row.id, account, row.raw, row.compose_json);
    recorded = r && *r;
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
  return recorded;
}

void file_sent_copy(AppState& state, int64_t id, const store::SentCopy* unrecorded) {
  FilingClaim claim(id);
  if (!claim.held) return;
  // The stored record is the truth: gone means another pass filed it meanwhile. A message whose
  // record could not be written is filed from memory, once.
  store::SentCopy copy;
  {
    std::lock_guard lock(state.db_mu);
    auto read = store::read_sent_copy(state.db, id);
    if (read && *read) {
      copy = std::move(**read);
      (void)store::count_sent_copy_try(state.db, copy.id);
    } else if (unrecorded) {
      copy = *unrecorded;
    } else {
      return;
    }
  }

  const std::string& account = copy.account;
  const SentContext ctx = sent_context_of(copy.compose_json);
  const bool wants_sent_copy = !saves_sent_itself(state, account);
  // A filing cut off earlier may have stored the copy already: it is looked for first.
  bool maybe_appended = copy.tries > 0;
  bool answered_done = !ctx.reply_to, sent_done = !wants_sent_copy, draft_done = !ctx.draft_uid;

  // The connection discovers the account's folders when none are known yet (a message sent right
  // after the start), so the mailboxes are looked up inside it.
  Status filed = with_connection(state, account, ConnectionKind::Background, [&](ImapConnection& c) -> Status {
    if (!answered_done) {
      // A failure here changes nothing: the flag is a courtesy to other clients.
      auto box = mailbox_for_folder_key(state, account, ctx.reply_to->first);
      if (!box || (ensure_selected(c, *box) &&
                   c.session.uid_store(imap::SequenceSet::single(ctx.reply_to->second), "+FLAGS (\\Answered)"))) {
        answered_done = true;
        // Some servers show the flag to other sessions only once this one leaves the folder.
        if (box) (void)leave_selected(c);
      }
    }
    if (!sent_done) {
      auto box = mailbox_for_folder_key(state, account, "sent");
      if (box) {
        bool present = false;
        if (maybe_appended) {
          const std::string id = message_id_of(copy.raw);
          if (!id.empty()) {
            // A header search matches parts of values: a hit counts only with the exact id.
            CopyMark ours;
            ours.message_id = id;
            auto found = copy_present(c, *box, ours);
            if (!found) return found.error();
            present = *found;
          }
        }
        if (!present) {
          maybe_appended = true;
          if (auto s = append_message(c, *box, copy.raw, false); !s) return s;
          fault_point("sent-copy-appended");
        }
      }
      sent_done = true;
    }
    if (!draft_done) {
      auto box = mailbox_for_folder_key(state, account, "drafts");
      if (box) {
        if (auto s = delete_on_server(c, *box, *ctx.draft_uid); !s) return s;
        std::lock_guard lock(state.db_mu);
        (void)store::delete_message(state.db, account, "drafts", *ctx.draft_uid);
      }
      draft_done = true;
    }
    return {};
  });

  // Out of reach (or no password just now): still owed. Refused by the server: given up, as
  // filing the same bytes again would be refused again.
  const bool owed = !filed && (filed.error().kind == ErrorKind::Offline || filed.error().kind == ErrorKind::Auth);
  {
    std::lock_guard lock(state.db_mu);
    if (owed)
      (void)store::delay_sent_copy(state.db, copy.id, now_secs() + SENT_COPY_RETRY_SECS);
    else
      (void)store::forget_sent_copy(state.db, copy.id);
  }

  if (ctx.draft_uid) emit_mail_changed(state, account, "drafts");
  // A server just found out of reach is not asked again for Sent, once for every owed copy.
  if (owed) return;
  auto changed = sync_folder(state, account, "sent");
  if (changed && *changed) emit_mail_changed(state, account, "sent");
}

void file_owed_sent_copies(AppState& state) {
  std::vector<int64_t> due;
  {
    std::lock_guard lock(state.db_mu);
    auto ids = store::due_sent_copies(state.db, now_secs());
    if (!ids) return;
    due = std::move(ids).value();
  }
  for (int64_t id : due) file_sent_copy(state, id, nullptr);
}

}  // namespace vrel
