#pragma once
// Turning a name, an address, a password and perhaps typed servers into a stored account.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "accounts/account.h"
#include "accounts/presets.h"
#include "core/result.h"
#include "state/app_state.h"

namespace vrel {

struct AccountAdded {
  Account account;
};
struct NeedServers {
  Servers guess;
};
using AddAccountResult = std::variant<AccountAdded, NeedServers>;

// The colour of a new account when `stored` accounts exist.
std::string_view palette_color(size_t stored);

// What the mail exchangers say about a domain: a preset, Microsoft, or nothing known.
ProviderClass classify_mx(const std::vector<std::string>& hosts);

Result<AddAccountResult> create_account(AppState& state, std::string_view name, std::string_view email,
                                        std::string_view password, const std::optional<Servers>& servers);

// {"status":"added","account":{...}} or {"status":"need_servers","guess":{...}}.
nlohmann::ordered_json add_account_result_json(const AddAccountResult& r);

}  // namespace vrel
