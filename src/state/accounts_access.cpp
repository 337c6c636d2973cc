#include "state/accounts_access.h"

#include <shared_mutex>

#include "accounts/accounts_file.h"

namespace vrel {

Result<Account> account_by_id(AppState& state, std::string_view id) {
  std::shared_lock lock(state.accounts_mu);
  if (auto pos = find_account_by_key(state.accounts, id)) return clone_account(state.accounts[*pos]);
  return AppError::other(std::string(ACCOUNT_GONE_MESSAGE));
}

std::vector<std::string> account_ids(AppState& state) {
  std::shared_lock lock(state.accounts_mu);
  std::vector<std::string> ids;
  ids.reserve(state.accounts.size());
  for (const auto& a : state.accounts) ids.push_back(a.id);
  return ids;
}

}  // namespace vrel
