#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vrel {

// Every password item carries this service name and the account id as its account.
inline constexpr std::string_view KEYRING_SERVICE = "se.tirva.vrel";

// Why a secure-storage call failed.
struct KeyringError {
  enum Kind {
    NoEntry,    // no item for the account
    NoAccess,   // storage not reachable: no Secret Service, no D-Bus, locked, missing collection
    Platform,   // any other refusal of the storage
    BadData,    // the stored secret is not UTF-8 text
    BadAccount  // the account cannot name an item (opening the entry is refused)
  };
  Kind kind = Platform;
  std::string message;  // the system's own message

  // "Couldn't access platform secure storage: {}", "Platform secure storage failure: {}", ...
  std::string description() const;
};

template <class T>
using KeyringResult = std::variant<T, KeyringError>;

// Generic-password items keyed by (KEYRING_SERVICE, account). Implementations: the Secret
// Service through libsecret, and in-memory fakes in tests. Safe to call from any thread.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Replaces the secret of the account's item, or adds the item; afterwards exactly one exists.
  virtual std::optional<KeyringError> write(std::string_view account, std::string_view secret) = 0;
  // The stored bytes as they are.
  virtual KeyringResult<std::string> read(std::string_view account) = 0;
  // Deletes the account's item(s); NoEntry when there was none.
  virtual std::optional<KeyringError> remove(std::string_view account) = 0;
};

// The Secret Service on the session bus (GNOME Keyring, KWallet, KeePassXC). Items are found by
// their service and account attributes whatever schema name they were stored under, so an item
// made with `secret-tool store --label=... service se.tirva.vrel account <id>` is found too.
std::shared_ptr<SecretStore> make_libsecret_store();

// The process-wide store: the Secret Service unless replaced (tests put a fake here).
std::shared_ptr<SecretStore> secret_store();
void set_secret_store(std::shared_ptr<SecretStore> store);

// The handle on one account's item. Opening touches no storage.
class KeychainEntry {
 public:
  KeychainEntry(std::shared_ptr<SecretStore> store, std::string account)
      : store_(std::move(store)), account_(std::move(account)) {}
  std::optional<KeyringError> write(std::string_view password) const;
  // The password; BadData when the stored bytes are not valid UTF-8.
  KeyringResult<std::string> read() const;
  std::optional<KeyringError> remove() const;
  const std::string& account() const { return account_; }

 private:
  std::shared_ptr<SecretStore> store_;
  std::string account_;
};

// Refused (BadAccount) when the id cannot be an attribute value: not UTF-8, or holding a NUL,
// which would silently name a different item.
KeyringResult<KeychainEntry> open_keychain_entry(std::string_view account,
                                                 std::shared_ptr<SecretStore> store = secret_store());

}  // namespace vrel
