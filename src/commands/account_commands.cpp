#include <shared_mutex>

#include "accounts/accounts_file.h"
#include "accounts/presets.h"
#include "commands/groups.h"
#include "state/login_problems.h"

namespace vrel {

namespace {

void get_accounts(CommandCall& c) {
  auto& st = c.state();
  std::vector<Account> copies;
  {
    std::shared_lock lock(st.accounts_mu);
    copies.reserve(st.accounts.size());
    for (const auto& a : st.accounts) copies.push_back(clone_account(a));
  }
  auto out = nlohmann::ordered_json::array();
  for (const auto& a : copies) out.push_back(account_json(a));
  c.answer(out);
}

void provider_info(CommandCall& c) {
  auto email = c.args().text("email");
  auto info = provider_info_for_address(email);
  if (!info) return c.answer(nullptr);
  c.answer(provider_info_json(*info));
}

void auth_problems(CommandCall& c) {
  c.answer(nlohmann::ordered_json(auth_problem_accounts(c.state())));
}

}  // namespace

void register_account_commands(CommandTable& t) {
  t.add_inline("get_accounts", get_accounts);
  t.add_inline("provider_info", provider_info);
  t.add_inline("auth_problems", auth_problems);
}

}  // namespace vrel
