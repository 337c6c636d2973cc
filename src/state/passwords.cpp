#include "state/passwords.h"

namespace vrel {

namespace {

AppError entry_refused(const KeyringError& e) {
  return AppError::other("Lösenordslagringen fungerar inte (" + e.description() + ").");
}

}  // namespace

Status store_password(std::string_view id, std::string_view password, std::shared_ptr<SecretStore> store) {
  auto entry = open_keychain_entry(id, std::move(store));
  if (auto* e = std::get_if<KeyringError>(&entry)) return entry_refused(*e);
  if (auto err = std::get<KeychainEntry>(entry).write(password))
    return AppError::other("Lösenordet kunde inte sparas (" + err->description() + ").");
  return {};
}

void remember_password(AppState& state, std::string_view id, std::string_view password) {
  std::lock_guard lock(state.passwords_mu);
  state.passwords.insert_or_assign(std::string(id), std::string(password));
}

void forget_password(AppState& state, std::string_view id) {
  std::lock_guard lock(state.passwords_mu);
  state.passwords.erase(std::string(id));
}

void delete_password(std::string_view id, std::shared_ptr<SecretStore> store) {
  auto entry = open_keychain_entry(id, std::move(store));
  if (auto* e = std::get_if<KeychainEntry>(&entry)) (void)e->remove();
}

Result<std::string> password_for(AppState& state, std::string_view id, std::shared_ptr<SecretStore> store) {
  {
    std::lock_guard lock(state.passwords_mu);
    if (auto it = state.passwords.find(std::string(id)); it != state.passwords.end()) return it->second;
  }
  // The keychain is read without the cache lock; two threads may both read it and both
  // insert the same value.
  auto entry = open_keychain_entry(id, std::move(store));
  if (auto* e = std::get_if<KeyringError>(&entry)) return entry_refused(*e);
  auto read = std::get<KeychainEntry>(entry).read();
  auto* password = std::get_if<std::string>(&read);
  // Whatever the reason (no item, not text, locked, refused), the user's remedy is the same.
  if (!password) return AppError::auth(std::string(MISSING_PASSWORD_MESSAGE));
  remember_password(state, id, *password);
  return std::move(*password);
}

}  // namespace vrel
