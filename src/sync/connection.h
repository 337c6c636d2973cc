#pragma once
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.h"
#include "imap/session.h"
#include "state/app_state.h"

namespace vrel {

// One open, logged-in IMAP connection with the mailbox it has selected.
struct ImapConnection {
  imap::ImapSession session;
  std::optional<std::string> selected;
  bool has_move = false;
  bool has_uidplus = false;
  // When the selected mailbox was opened, as a point of the read marks (seen_marks_now): some
  // servers keep their view of a mailbox when it is selected again while selected, so a flag
  // changed over another connection shows here only after the mailbox was left and reopened.
  uint64_t opened_at = 0;
};

// A cache entry: an optional connection behind its own mutex, held for a whole operation.
struct ConnectionSlot {
  std::mutex mu;
  std::optional<ImapConnection> connection;
};

// Time limits and trust of every IMAP connection; tests shorten and redirect them.
struct ImapSettings {
  net::Timeouts timeouts;
  net::TlsConfig tls;
  imap::SessionOptions session;  // limits and deadlines of each command
  // Sees every command line sent on connections made from now on (LOGIN masked); for tests.
  std::function<void(std::string_view)> trace;
};
ImapSettings& imap_settings();

inline constexpr std::string_view RECENT_AUTH_PROBLEM_MESSAGE =
    "Vrel kan inte logga in på kontot. Lösenordet har troligen ändrats.";

// Opens one logged-in connection: STARTTLS on port 143, TLS from the first byte elsewhere,
// LOGIN with the name the account's kind calls for, then CAPABILITY.
Result<ImapConnection> connect_imap(const Account& account, const std::string& password);

// The login name: the custom account's login name, the local part for presets that want it,
// else the address.
std::string imap_login_name(const Account& account);

// Sends SELECT only when the mailbox is not already selected.
Status ensure_selected(ImapConnection& c, const std::string& mailbox);
// Always sends SELECT; `selected` is none until it succeeds.
Result<imap::MailboxStatus> select_folder(ImapConnection& c, const std::string& mailbox);
// Leaves the selected mailbox without expunging: UNSELECT where the server has it, else EXAMINE
// of the same mailbox, which opens a new, read-only view; never CLOSE, which would expunge.
// Afterwards no mailbox counts as selected. Answers whether the server took it; an error only
// when the connection broke.
Result<bool> leave_selected(ImapConnection& c);
// SELECT that opens the mailbox afresh: when it is the one selected, it is left first (UNSELECT
// where the server has it, else EXAMINE, which opens it anew read-only).
Result<imap::MailboxStatus> select_folder_afresh(ImapConnection& c, const std::string& mailbox);

using ConnectionOp = std::function<Status(ImapConnection&)>;

// The connection pattern: finds or fills the account's slot of this kind (with the login-problem
// checks and folder discovery), runs the operation, replaces a dead connection once, and keeps
// the online flag and the login-problem registry up to date.
Status with_connection(AppState& state, const std::string& account, ConnectionKind kind, const ConnectionOp& op);

template <class T>
Result<T> with_connection_result(AppState& state, const std::string& account, ConnectionKind kind,
                                 const std::function<Result<T>(ImapConnection&)>& op) {
  std::optional<T> out;
  Status s = with_connection(state, account, kind, [&](ImapConnection& c) -> Status {
    auto r = op(c);
    if (!r) return r.error();
    out = std::move(r).value();
    return {};
  });
  if (!s) return s.error();
  return std::move(*out);
}

// The slot of (account, kind), created empty when missing.
std::shared_ptr<ConnectionSlot> connection_slot(AppState& state, const std::string& account, ConnectionKind kind);

// Forgets every cached connection of the account; busy ones close when their operation ends.
void drop_account_connections(AppState& state, const std::string& account);

}  // namespace vrel
