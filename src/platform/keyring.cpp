#include "platform/keyring.h"

#include <libsecret/secret.h>

#include <mutex>
#include <vector>

namespace vrel {

std::string KeyringError::description() const {
  switch (kind) {
    case NoEntry: return "No matching entry found in secure storage";
    case NoAccess: return "Couldn't access platform secure storage: " + message;
    case BadData: return "Bad encoding in secure storage: " + message;
    case BadAccount: return "Invalid attribute account: " + message;
    case Platform: break;
  }
  return "Platform secure storage failure: " + message;
}

namespace {

bool valid_attribute(std::string_view s) {
  return s.find('\0') == std::string_view::npos && g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
}

// Only the two attributes are matched: the schema name is not, so items stored by other
// tools (or under an older schema name) are found.
const SecretSchema* vrel_schema() {
  static const SecretSchema schema = {
      "se.tirva.vrel.Password",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Transport failures and a locked or missing collection mean that the storage cannot be
// reached; everything else is a refusal by the storage itself.
KeyringError from_gerror(GError* e, const char* fallback) {
  if (!e) return {KeyringError::NoAccess, fallback};
  KeyringError out{KeyringError::Platform, e->message ? e->message : fallback};
  if (e->domain == G_DBUS_ERROR || e->domain == G_IO_ERROR) out.kind = KeyringError::NoAccess;
  if (e->domain == SECRET_ERROR && (e->code == SECRET_ERROR_IS_LOCKED || e->code == SECRET_ERROR_NO_SUCH_OBJECT))
    out.kind = KeyringError::NoAccess;
  g_error_free(e);
  return out;
}

struct Attributes {
  GHashTable* table;
  explicit Attributes(const std::string& account)
      : table(secret_attributes_build(vrel_schema(), "service", std::string(KEYRING_SERVICE).c_str(), "account",
                                      account.c_str(), nullptr)) {}
  ~Attributes() {
    if (table) g_hash_table_unref(table);
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

class LibsecretStore : public SecretStore {
 public:
  std::optional<KeyringError> write(std::string_view account_view, std::string_view secret) override {
    std::lock_guard lock(mu_);
    std::string account(account_view);
    Attributes attrs(account);
    GError* err = nullptr;
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");

    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
    if (!service) {
      secret_value_unref(value);
      return from_gerror(err, "the Secret Service is not available");
    }
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);
    GList* items = secret_service_search_sync(service, vrel_schema(), attrs.table, flags, nullptr, &err);
    std::optional<KeyringError> result;
    if (err) {
      result = from_gerror(err, "search failed");
    } else if (items) {
      // Replace the first item in place and drop any duplicates, so exactly one remains.
      auto* first = static_cast<SecretItem*>(items->data);
      if (!secret_item_set_secret_sync(first, value, nullptr, &err)) {
        result = from_gerror(err, "the keyring is locked");
      } else {
        for (GList* l = items->next; l; l = l->next) {
          GError* del_err = nullptr;
          if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, &del_err) && del_err)
            g_error_free(del_err);
        }
      }
    } else {
      std::string label = "Vrel: " + account;
      if (!secret_password_store_binary_sync(vrel_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr,
                                             &err, "service", std::string(KEYRING_SERVICE).c_str(), "account",
                                             account.c_str(), nullptr))
        result = from_gerror(err, "the keyring is locked");
    }
    g_list_free_full(items, g_object_unref);
    g_object_unref(service);
    secret_value_unref(value);
    return result;
  }

  KeyringResult<std::string> read(std::string_view account_view) override {
    std::lock_guard lock(mu_);
    std::string account(account_view);
    GError* err = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(vrel_schema(), nullptr, &err, "service",
                                                            std::string(KEYRING_SERVICE).c_str(), "account",
                                                            account.c_str(), nullptr);
    if (err) {
      if (value) secret_value_unref(value);
      return from_gerror(err, "lookup failed");
    }
    if (!value) return KeyringError{KeyringError::NoEntry, ""};
    gsize len = 0;
    const gchar* data = secret_value_get(value, &len);
    std::string out(data ? data : "", data ? len : 0);
    secret_value_unref(value);
    return out;
  }

  std::optional<KeyringError> remove(std::string_view account_view) override {
    std::lock_guard lock(mu_);
    std::string account(account_view);
    GError* err = nullptr;
    gboolean removed = secret_password_clear_sync(vrel_schema(), nullptr, &err, "service",
                                                  std::string(KEYRING_SERVICE).c_str(), "account", account.c_str(),
                                                  nullptr);
    if (err) return from_gerror(err, "delete failed");
    if (!removed) return KeyringError{KeyringError::NoEntry, ""};
    return std::nullopt;
  }

 private:
  // libsecret's blocking calls share one service proxy; one call at a time keeps them apart.
  std::mutex mu_;
};

std::mutex g_store_mu;
std::shared_ptr<SecretStore> g_store;

}  // namespace

std::shared_ptr<SecretStore> make_libsecret_store() { return std::make_shared<LibsecretStore>(); }

std::shared_ptr<SecretStore> secret_store() {
  std::lock_guard lock(g_store_mu);
  if (!g_store) g_store = make_libsecret_store();
  return g_store;
}

void set_secret_store(std::shared_ptr<SecretStore> store) {
  std::lock_guard lock(g_store_mu);
  g_store = std::move(store);
}

std::optional<KeyringError> KeychainEntry::write(std::string_view password) const {
  return store_->write(account_, password);
}

KeyringResult<std::string> KeychainEntry::read() const {
  auto r = store_->read(account_);
  if (auto* s = std::get_if<std::string>(&r); s && !g_utf8_validate(s->data(), static_cast<gssize>(s->size()), nullptr))
    return KeyringError{KeyringError::BadData, "the stored password is not UTF-8 text"};
  return r;
}

std::optional<KeyringError> KeychainEntry::remove() const { return store_->remove(account_); }

KeyringResult<KeychainEntry> open_keychain_entry(std::string_view account, std::shared_ptr<SecretStore> store) {
  if (!valid_attribute(account))
    return KeyringError{KeyringError::BadAccount, "the account id is not valid UTF-8 text"};
  if (!store) return KeyringError{KeyringError::NoAccess, "no secure storage is configured"};
  return KeychainEntry(std::move(store), std::string(account));
}

}  // namespace vrel
