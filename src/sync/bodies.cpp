#include "sync/bodies.h"

#include "store/message_list.h"
#include "store/sync_rows.h"
#include "sync/folders.h"

namespace vrel {

Result<std::string> fetch_body(AppState& state, const std::string& account, const std::string& folder, uint32_t uid) {
  {
    std::lock_guard lock(state.db_mu);
    if (auto raw = store::stored_raw(state.db, account, folder, uid)) return *raw;
  }
  auto mailbox = mailbox_for_folder_key(state, account, folder);
  if (!mailbox && folder == "inbox") mailbox = "INBOX";  // readable before folders were discovered

  bool too_big = false;
  auto body = with_connection_result<std::optional<std::string>>(
      state, account, ConnectionKind::Interactive, [&](ImapConnection& c) -> Result<std::optional<std::string>> {
        if (!mailbox) mailbox = mailbox_for_folder_key(state, account, folder);
        // Not the server's doing: the online flag is left as it is.
        if (!mailbox) return AppError::other(std::string(NO_FOLDER_MESSAGE));
        if (auto s = ensure_selected(c, *mailbox); !s) return s.error();
        auto answer = c.session.uid_fetch(imap::SequenceSet::single(uid), imap::kBodyItems);
        if (!answer && answer.failure().kind == imap::FailureKind::TooLarge) {
          // The connection is gone already; the server itself is fine, so the program stays online.
          too_big = true;
          return std::optional<std::string>();
        }
        if (!answer) return imap::imap_error_record(answer.failure());
        for (const auto& f : *answer) {
          if (f.uid != uid) continue;
          if (auto data = f.body_data()) return std::optional<std::string>(std::string(*data));
          break;
        }
        return std::optional<std::string>();
      });
  if (!body) return body.error();
  if (too_big) return AppError::other(std::string(MESSAGE_TOO_BIG_MESSAGE));
  if (!*body) return AppError::other("Vrelet finns inte längre på servern.");

  std::lock_guard lock(state.db_mu);
  (void)store::store_raw(state.db, account, folder, uid, **body);  // still answer when this fails
  return std::move(**body);
}

void prefetch_bodies(AppState& state, const std::string& account, const std::string& folder) {
  (void)with_connection(state, account, ConnectionKind::Sync, [&](ImapConnection& c) -> Status {
    auto mailbox = mailbox_for_folder_key(state, account, folder);
    if (!mailbox) return {};
    std::vector<uint32_t> candidates;
    {
      std::lock_guard lock(state.db_mu);
      auto r = store::prefetch_candidates(state.db, account, folder, 30);
      if (!r) return r.error();
      candidates = std::move(r).value();
    }
    if (candidates.empty()) return {};
    if (auto s = ensure_selected(c, *mailbox); !s) return s;
    for (const auto& chunk : imap::chunk_ids(candidates, 5)) {
      auto answer = c.session.uid_fetch(imap::SequenceSet::list(chunk), imap::kBodyItems);
      if (!answer) return imap::imap_error_record(answer.failure());
      std::lock_guard lock(state.db_mu);
      for (const auto& f : *answer) {
        auto data = f.body_data();
        if (!f.uid || !data) continue;
        if (auto s = store::store_raw(state.db, account, folder, *f.uid, *data); !s) return s;
      }
    }
    return {};
  });
}

}  // namespace vrel
