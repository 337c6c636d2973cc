#pragma once
// Changing and removing accounts: servers, password, name and signature, removal with
// everything stored for it, and an immediate new login attempt.
#include <optional>
#include <string>
#include <string_view>

#include "accounts/account.h"
#include "core/result.h"
#include "state/app_state.h"

namespace vrel {

Result<Account> change_servers_body(AppState& state, const std::string& id, const Servers& typed,
                                    const std::optional<std::string>& new_password);
Status change_password_body(AppState& state, const std::string& id, std::string_view typed);
Status remove_account_body(AppState& state, const std::string& id);
Status retry_login_body(AppState& state, const std::string& id);
Result<Account> update_account(AppState& state, const std::string& id, std::string_view name,
                               std::string_view signature);

// Line ends made LF, trailing white space of each line and empty lines at both ends removed.
std::string normalize_signature(std::string_view signature);

}  // namespace vrel
