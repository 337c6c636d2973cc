#include "accounts/accounts_file.h"
#include "commands/groups.h"
#include "setup/add_account.h"
#include "setup/maintenance.h"

namespace vrel {

namespace {

using nlohmann::ordered_json;

std::optional<Servers> read_servers(const Args& args, bool required) {
  const nlohmann::json* v = required ? &args.value("servers") : args.opt_value("servers");
  if (!v) return std::nullopt;
  std::string reason;
  auto s = server_settings_from_value(*v, reason);
  if (!s) args.fail("servers", reason);
  return s;
}

AsyncBody add_account(CommandCall& c) {
  auto args = c.args();
  auto name = args.text("name");
  auto email = args.text("email");
  auto password = args.text("password");
  auto servers = read_servers(args, false);
  return [state = c.state_ptr(), name, email, password, servers]() -> Result<ordered_json> {
    auto r = create_account(*state, name, email, password, servers);
    if (!r) return r.error();
    return add_account_result_json(*r);
  };
}

AsyncBody change_servers(CommandCall& c) {
  auto args = c.args();
  auto id = args.text("id");
  auto servers = *read_servers(args, true);
  auto password = args.opt_text("password");
  return [state = c.state_ptr(), id, servers, password]() -> Result<ordered_json> {
    auto r = change_servers_body(*state, id, servers, password);
    if (!r) return r.error();
    return account_json(*r);
  };
}

AsyncBody change_password(CommandCall& c) {
  auto args = c.args();
  auto id = args.text("id");
  auto password = args.text("password");
  return [state = c.state_ptr(), id, password]() -> Result<ordered_json> {
    if (auto s = change_password_body(*state, id, password); !s) return s.error();
    return ordered_json(nullptr);
  };
}

AsyncBody remove_account(CommandCall& c) {
  auto id = c.args().text("id");
  return [state = c.state_ptr(), id]() -> Result<ordered_json> {
    if (auto s = remove_account_body(*state, id); !s) return s.error();
    return ordered_json(nullptr);
  };
}

AsyncBody retry_login(CommandCall& c) {
  auto id = c.args().text("id");
  return [state = c.state_ptr(), id]() -> Result<ordered_json> {
    if (auto s = retry_login_body(*state, id); !s) return s.error();
    return ordered_json(nullptr);
  };
}

void update_account_cmd(CommandCall& c) {
  auto args = c.args();
  auto id = args.text("id");
  auto name = args.text("name");
  auto signature = args.text("signature");
  auto r = update_account(c.state(), id, name, signature);
  if (!r) return c.answer_error(r.error());
  c.answer(account_json(*r));
}

}  // namespace

void register_setup_commands(CommandTable& t) {
  t.add_async("add_account", add_account);
  t.add_async("change_servers", change_servers);
  t.add_async("change_password", change_password);
  t.add_async("remove_account", remove_account);
  t.add_async("retry_login", retry_login);
  t.add_sync("update_account", update_account_cmd);
}

}  // namespace vrel
