#include "sync/connection.h"

#include "accounts/accounts_file.h"
#include "accounts/presets.h"
#include "state/accounts_access.h"
#include "state/events.h"
#include "state/login_problems.h"
#include "state/passwords.h"
#include "sync/folders.h"
#include "sync/seen_marks.h"

namespace vrel {

ImapSettings& imap_settings() {
  static ImapSettings settings;
  return settings;
}

std::string imap_login_name(const Account& account) {
  const ProviderPreset* preset = provider_by_key(account.provider);
  if (!preset) return login_name(account);
  if (preset->login_with_local_part) {
    auto at = account.email.find('@');
    return at == std::string::npos ? account.email : account.email.substr(0, at);
  }
  return account.email;
}

Result<ImapConnection> connect_imap(const Account& account, const std::string& password) {
  imap::ConnectRequest req;
  req.host = account.imap_host;
  req.port = account.imap_port;
  req.user = imap_login_name(account);
  req.password = password;
  req.timeouts = imap_settings().timeouts;
  req.tls = imap_settings().tls;
  req.session = imap_settings().session;
  auto session = imap::connect_session(req);
  if (!session) return session.error();
  ImapConnection c{std::move(session).value(), std::nullopt, false, false};
  if (imap_settings().trace) c.session.set_trace(imap_settings().trace);
  c.has_move = c.session.has_capability("MOVE");
  c.has_uidplus = c.session.has_capability("UIDPLUS");
  return c;
}

Result<imap::MailboxStatus> select_folder(ImapConnection& c, const std::string& mailbox) {
  const bool again = c.selected && *c.selected == mailbox;
  const uint64_t point = seen_marks_now();
  c.selected.reset();
  auto st = c.session.select(mailbox);
  if (!st) return imap::imap_error_record(st.failure());
  c.selected = mailbox;
  if (!again) c.opened_at = point;
  return std::move(st).value();
}

Result<bool> leave_selected(ImapConnection& c) {
  if (!c.selected) return false;
  const std::string mailbox = std::move(*c.selected);
  c.selected.reset();
  if (c.session.has_capability("UNSELECT")) {
    auto u = c.session.unselect();
    if (u) return true;
    if (c.session.broken()) return imap::imap_error_record(u.failure());
  }
  // Opening it read-only is a new view as well.
  auto e = c.session.examine(mailbox);
  if (!e && c.session.broken()) return imap::imap_error_record(e.failure());
  return e.ok();
}

Result<imap::MailboxStatus> select_folder_afresh(ImapConnection& c, const std::string& mailbox) {
  if (!c.selected || *c.selected != mailbox) return select_folder(c, mailbox);
  const uint64_t point = seen_marks_now();
  // A refusal leaves the plain SELECT below.
  auto left = leave_selected(c);
  if (!left) return left.error();
  auto st = select_folder(c, mailbox);
  if (st && *left) c.opened_at = point;
  return st;
}

Status ensure_selected(ImapConnection& c, const std::string& mailbox) {
  if (c.selected && *c.selected == mailbox) return {};
  auto st = select_folder(c, mailbox);
  if (!st) return st.error();
  return {};
}

std::shared_ptr<ConnectionSlot> connection_slot(AppState& state, const std::string& account, ConnectionKind kind) {
  std::lock_guard lock(state.connections.mu);
  auto& slot = state.connections.slots[{account, kind}];
  if (!slot) slot = std::make_shared<ConnectionSlot>();
  return slot;
}

void drop_account_connections(AppState& state, const std::string& account) {
  std::vector<std::shared_ptr<ConnectionSlot>> removed;  // released after the cache mutex
  std::lock_guard lock(state.connections.mu);
  for (auto it = state.connections.slots.begin(); it != state.connections.slots.end();) {
    if (it->first.first == account) {
      removed.push_back(std::move(it->second));
      it = state.connections.slots.erase(it);
    } else {
      ++it;
    }
  }
}

namespace {

// Fills an empty slot: login-problem check, account, password, login, folder discovery.
Status connect_slot(AppState& state, const std::string& account, ConnectionSlot& slot) {
  if (auth_problem_recent(state, account)) return AppError::auth(std::string(RECENT_AUTH_PROBLEM_MESSAGE));
  auto acc = account_by_id(state, account);
  if (!acc) return acc.error();
  auto password = password_for(state, account);
  if (!password) {
    if (password.error().kind == ErrorKind::Auth) set_auth_problem(state, account);
    return password.error();
  }
  auto conn = connect_imap(*acc, *password);
  if (!conn) {
    if (conn.error().kind == ErrorKind::Auth) set_auth_problem(state, account);
    if (conn.error().kind == ErrorKind::Offline) set_online(state, false);
    return conn.error();
  }
  slot.connection.emplace(std::move(conn).value());
  clear_auth_problem(state, account);

  bool has_roles;
  {
    std::lock_guard lock(state.folder_roles_mu);
    has_roles = state.folder_roles.count(account) > 0;
  }
  if (!has_roles) {
    auto found = discover_folders(*slot.connection);
    if (!found) {
      slot.connection.reset();
      return found.error();
    }
    set_folders(state, account, *found);
  }
  return {};
}

}  // namespace

Status with_connection(AppState& state, const std::string& account, ConnectionKind kind, const ConnectionOp& op) {
  auto slot = connection_slot(state, account, kind);
  std::lock_guard lock(slot->mu);
  bool may_retry = true;
  for (;;) {
    if (!slot->connection) {
      if (auto s = connect_slot(state, account, *slot); !s) return s;
    }
    Status result = op(*slot->connection);
    // A session that lost its stream or its step with the server is of no more use: it leaves
    // the slot at once, so that the next operation does not spend its retry on it.
    const bool broken = slot->connection->session.broken();
    if (result.ok()) {
      if (broken) slot->connection.reset();
      set_online(state, true);
      return result;
    }
    if (result.error().kind != ErrorKind::Offline) {
      if (broken) slot->connection.reset();
      return result;
    }
    slot->connection.reset();
    if (may_retry) {
      may_retry = false;
      continue;
    }
    set_online(state, false);
    return result;
  }
}

}  // namespace vrel
