/*
 * Changes, retries and removes accounts that already exist. New servers or a new password are
 * first tried against the real servers, and are then written to the keychain, the remembered
 * password and, for servers, the list and its file; after that the old cached connections are
 * dropped and the login problem is cleared. Removal goes the other way, taking the account out of
 * the list first so that no new work can start while its stored data is deleted. The list is
 * changed and its file written under one hold of accounts_mu, so the file follows the order of the
 * changes.
 */
#include "setup/maintenance.h"

#include <mutex>
#include <shared_mutex>

#include "accounts/accounts_file.h"
#include "accounts/presets.h"
#include "platform/keyring.h"
#include "setup/servers.h"
#include "smtp/transport.h"
#include "state/accounts_access.h"
#include "state/login_problems.h"
#include "state/passwords.h"
#include "store/account_rows.h"
#include "sync/connection.h"
#include "util/text.h"
#include "util/utf8.h"

namespace vrel {

namespace {

// Trailing Unicode white space of one line.
std::string_view trim_end(std::string_view s) {
  // Goes by whole code points, since white space can be several bytes long. For "a" followed by
  // the bytes E2 80 83, start moves from 3 back to 1, the space is cut and "a" is left. Bytes that
  // do not decode end the trimming and stay.
  while (!s.empty()) {
    // Step back to the start of the last code point.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    if (utf8_decode_at(s, start, cp) == 0 || !is_unicode_space(cp)) break;
    s = s.substr(0, start);
  }
  return s;
}

// Counts the bytes that are not UTF-8 continuation bytes, so "å" (C3 A5) counts as one.
size_t code_points(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Takes the account's cached connections out of the cache and waits for every operation
// that is running on one of them, closing the connection it leaves, so that nothing that
// started before the account was removed can write rows after its rows are deleted.
void drain_account_connections(AppState& state, const std::string& id) {
  // Shared pointers keep the slots alive once they are erased from the cache. The waiting is done
  // after connections.mu is released; otherwise one slow operation would hold up the cache for
  // every account.
  std::vector<std::shared_ptr<ConnectionSlot>> slots;
  {
    std::lock_guard lock(state.connections.mu);
    for (auto it = state.connections.slots.begin(); it != state.connections.slots.end();) {
      if (it->first.first == id) {
        slots.push_back(it->second);
        // erase returns the next position, so the iterator is advanced only in the other branch.
        it = state.connections.slots.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& slot : slots) {
    std::lock_guard lock(slot->mu);  // one slot at a time
    slot->connection.reset();
  }
}

}  // namespace

// Works in three passes: line ends, then the end of each line, then empty lines at both ends.
// "\n\nHej  \r\nAnna\n" becomes "\n\nHej\nAnna\n", of which characters 2 to 9 are kept:
// "Hej\nAnna". Empty lines in the middle and spaces at the start of a line stay.
std::string normalize_signature(std::string_view sig) {
  std::string text;
  text.reserve(sig.size());
  for (size_t i = 0; i < sig.size(); ++i) {
    if (sig[i] == '\r' && i + 1 < sig.size() && sig[i + 1] == '\n') continue;
    text += sig[i];
  }
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string_view line(text.data() + start, (nl == std::string::npos ? text.size() : nl) - start);
    // start is 0 only for the first line, so this puts a line end between lines and none before
    // the first.
    if (start > 0) out += '\n';
    out += trim_end(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  size_t first = out.find_first_not_of('\n');
  // Nothing but line ends, or no text at all, gives an empty signature.
  if (first == std::string::npos) return {};
  size_t last = out.find_last_not_of('\n');
  return out.substr(first, last - first + 1);
}

// Edits a copy of the account and tests it before anything is stored, so a refused login or a
// wrong host leaves the working settings in place.
Result<Account> change_servers_body(AppState& state, const std::string& id, const Servers& typed,
                                    const std::optional<std::string>& new_password) {
  auto found = account_by_id(state, id);
  if (!found) return found.error();
  Account a = std::move(found).value();
  if (a.provider != "custom") return AppError::input("Inställningarna för det här kontot sköts av Vrel.");
  auto cleaned = validate_server_settings(typed);
  if (!cleaned) return cleaned.error();
  apply_server_settings(*cleaned, a);

  std::string password;
  // A missing or blank password means that the present one is kept and tested against the new
  // servers.
  if (new_password && !trim(*new_password).empty()) {
    password = std::string(trim(*new_password));
  } else {
    auto known = password_for(state, id);
    if (!known) return known.error();
    password = std::move(known).value();
  }
  if (auto t = test_account(a, password); !t) return t.error();
  if (auto s = store_password(id, password); !s) return s.error();
  remember_password(state, id, password);
  apply_provider(a);
  {
    std::unique_lock lock(state.accounts_mu);
    // The position is looked up here because the list was unlocked during the network tests and
    // may have changed.
    if (auto pos = find_account_by_key(state.accounts, id)) state.accounts[*pos] = clone_account(a);
    if (auto w = write_accounts_file(state.data_dir, state.accounts); !w) return w.error();
  }
  // Comes after the list has the new servers, so that a connection opened from now on does not
  // pick up the old ones.
  drop_account_connections(state, id);
  clear_auth_problem(state, id);
  state.wake.store(true);
  return a;
}

Status change_password_body(AppState& state, const std::string& id, std::string_view typed) {
  auto found = account_by_id(state, id);
  if (!found) return found.error();
  const Account& a = *found;
  std::string password = clean_password(a.provider, typed);
  // Checked after cleaning, as the cleaned form is the one tested and stored.
  if (password.empty()) return AppError::input("Skriv det nya lösenordet.");
  {
    auto conn = connect_imap(a, password);
    if (!conn) return app_password_hint(conn.error(), a);
    (void)conn->session.logout();
  }
  if (auto s = smtp::test_smtp(a, password); !s) return s;
  // Reached only when both servers have accepted the password. If the keychain refuses it, the
  // remembered password is still the old one.
  if (auto s = store_password(id, password); !s) return s;
  remember_password(state, id, password);
  drop_account_connections(state, id);
  clear_auth_problem(state, id);
  state.wake.store(true);
  return {};
}

// The order of the steps matters: list, drain, rows. An id no longer in the list removes nothing
// there but the later steps still run, so a removal that stopped halfway can be asked for again.
Status remove_account_body(AppState& state, const std::string& id) {
  {
    std::unique_lock lock(state.accounts_mu);
    std::erase_if(state.accounts, [&](const Account& a) { return a.id == id; });
    if (auto w = write_accounts_file(state.data_dir, state.accounts); !w) return w;
  }
  delete_password(id);
  // A sync of the account that is under way finishes before its rows go; later ones cannot
  // connect any more, because the account is no longer in the list.
  drain_account_connections(state, id);
  {
    std::lock_guard lock(state.db_mu);
    if (auto s = store::delete_account_rows(state.db, id); !s) return s;
  }
  forget_password(state, id);
  {
    std::lock_guard lock(state.folder_roles_mu);
    state.folder_roles.erase(id);
  }
  drop_account_connections(state, id);
  {
    std::lock_guard lock(state.login_problems_mu);
    state.login_problems.erase(id);
  }
  return {};
}

Status retry_login_body(AppState& state, const std::string& id) {
  {
    std::lock_guard lock(state.login_problems_mu);
    if (auto it = state.login_problems.find(id); it != state.login_problems.end()) it->second = 0;
  }
  // The operation does nothing, so the answer is simply whether a connection could be had.
  return with_connection(state, id, ConnectionKind::Interactive, [](ImapConnection&) -> Status { return {}; });
}

Result<Account> update_account(AppState& state, const std::string& id, std::string_view typed_name,
                               std::string_view signature) {
  std::string name(trim(typed_name));
  if (name.empty()) return AppError::input("Skriv ditt namn.");
  std::string sig = normalize_signature(signature);
  // Measured after normalizing and in characters, not bytes: exactly 1000 "å" take 2000 bytes and
  // pass.
  if (code_points(sig) > 1000) return AppError::input("Signaturen är för lång (högst 1000 tecken).");
  Account copy;
  {
    std::unique_lock lock(state.accounts_mu);
    auto pos = find_account_by_key(state.accounts, id);
    if (!pos) return AppError::other(std::string(ACCOUNT_GONE_MESSAGE));
    state.accounts[*pos].name = name;
    state.accounts[*pos].signature = sig;
    // Copied under the lock, since a reference into the list could dangle once others may change
    // it.
    copy = clone_account(state.accounts[*pos]);
    if (auto w = write_accounts_file(state.data_dir, state.accounts); !w) return w.error();
  }
  return copy;
}

}  // namespace vrel
