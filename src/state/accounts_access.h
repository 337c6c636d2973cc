#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account.h"
#include "core/result.h"
#include "state/app_state.h"

namespace vrel {

inline constexpr std::string_view ACCOUNT_GONE_MESSAGE = "Kontot finns inte längre.";

// A copy of the account whose id equals `id` byte for byte; kind "other" when there is none.
// Holds the read lock only for the search and the copy.
Result<Account> account_by_id(AppState& state, std::string_view id);

// The ids of all accounts in list order.
std::vector<std::string> account_ids(AppState& state);

}  // namespace vrel
