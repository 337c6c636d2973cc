#include "sync/mark_read.h"

#include "sync/connection.h"
#include "sync/folders.h"
#include "sync/seen_marks.h"

namespace vrel {

void mark_read_on_server(StatePtr state, std::string account, std::string folder, uint32_t uid) {
  try {
    auto mailbox = mailbox_for_folder_key(*state, account, folder);
    if (!mailbox) return;
    seen_mark_started(*state, account, folder, uid);
    auto done = with_connection(*state, account, ConnectionKind::Background, [&](ImapConnection& c) -> Status {
      if (auto s = ensure_selected(c, *mailbox); !s) return s;
      auto stored = c.session.uid_store(imap::SequenceSet::single(uid), "+FLAGS (\\Seen)");
      if (!stored) return imap::imap_error_record(stored.failure());
      // Some servers keep a flag change private to the storing session until it leaves the
      // mailbox. The flag is stored either way: a connection lost here ended the session, which
      // publishes it too.
      (void)leave_selected(c);
      return {};
    });
    seen_mark_finished(*state, account, folder, uid, done.ok());
  } catch (...) {
    // nothing to report to: the thread just ends
  }
}

}  // namespace vrel
