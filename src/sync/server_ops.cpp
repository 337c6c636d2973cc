#include "sync/server_ops.h"

#include <array>

namespace vrel {

namespace {
Status checked(const imap::ImapStatus& s) {
  if (!s) return imap::imap_error_record(s.failure());
  return {};
}
}  // namespace

Status expunge_uid(ImapConnection& c, uint32_t uid) {
  if (c.has_uidplus) return checked(c.session.uid_expunge(imap::SequenceSet::single(uid)));
  // Without UIDPLUS this also removes other messages already flagged \Deleted.
  return checked(c.session.expunge());
}

Status delete_on_server(ImapConnection& c, const std::string& mailbox, uint32_t uid) {
  if (auto s = ensure_selected(c, mailbox); !s) return s;
  if (auto s = checked(c.session.uid_store(imap::SequenceSet::single(uid), "+FLAGS (\\Deleted)")); !s) return s;
  return expunge_uid(c, uid);
}

Status move_on_server(ImapConnection& c, const std::string& source, uint32_t uid, const std::string& destination) {
  if (auto s = ensure_selected(c, source); !s) return s;
  auto set = imap::SequenceSet::single(uid);
  if (c.has_move) return checked(c.session.uid_move(set, destination));
  if (auto s = checked(c.session.uid_copy(set, destination)); !s) return s;
  if (auto s = checked(c.session.uid_store(set, "+FLAGS (\\Deleted)")); !s) return s;
  return expunge_uid(c, uid);
}

Status copy_on_server(ImapConnection& c, const std::string& source, uint32_t uid, const std::string& destination) {
  if (auto s = ensure_selected(c, source); !s) return s;
  return checked(c.session.uid_copy(imap::SequenceSet::single(uid), destination));
}

Status append_message(ImapConnection& c, const std::string& mailbox, std::string_view raw, bool draft) {
  static constexpr std::array<std::string_view, 2> kDraftFlags = {"\\Seen", "\\Draft"};
  std::span<const std::string_view> flags(kDraftFlags.data(), draft ? 2 : 1);
  if (auto s = checked(c.session.append(mailbox, flags, raw)); !s) return s;
  c.selected.reset();
  return {};
}

}  // namespace vrel
