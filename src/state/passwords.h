#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/keyring.h"
#include "state/app_state.h"

namespace vrel {

inline constexpr std::string_view MISSING_PASSWORD_MESSAGE =
    "Lösenordet för kontot saknas. Be din hjälpare lägga till kontot igen under Inställningar.";

// Writes the account's keychain item; the cache is left alone (callers remember afterwards).
// Kind "other" on failure.
Status store_password(std::string_view id, std::string_view password,
                      std::shared_ptr<SecretStore> store = secret_store());

// Puts a password in the cache, replacing an earlier one. Cannot fail.
void remember_password(AppState& state, std::string_view id, std::string_view password);

// Drops the cached copy (account removed).
void forget_password(AppState& state, std::string_view id);

// Deletes the account's keychain item; every failure is ignored (account removal).
void delete_password(std::string_view id, std::shared_ptr<SecretStore> store = secret_store());

// The cached password, else the keychain's (then cached). Kind "other" when the keychain
// cannot be opened at all, kind "auth" with the fixed text when there is no usable password.
Result<std::string> password_for(AppState& state, std::string_view id,
                                 std::shared_ptr<SecretStore> store = secret_store());

}  // namespace vrel
