#pragma once
// Typed server settings and the test that both servers of an account accept its login.
#include <cstdint>
#include <string>
#include <string_view>

#include "accounts/account.h"
#include "core/result.h"

namespace vrel {

// What tests redirect: the host whose resolution tells whether names resolve at all.
struct SetupOptions {
  std::string reference_host = "imap.telia.com";  // the Telia preset's incoming server
  uint16_t reference_port = 993;
};
SetupOptions& setup_options();

// A typed host cleaned: no spaces around, no scheme, path or port, no trailing dots, ASCII
// letters in lower case.
std::string server_host(std::string_view typed);

// Cleans the hosts and login name and checks them and the ports (1..65535); kind "input" with
// the first problem.
Result<Servers> validate_server_settings(const Servers& typed);

// Copies the cleaned (checked) hosts and ports; the login name only when it differs from the address.
void apply_server_settings(const Servers& cleaned, Account& account);

// The record that replaces an "offline" failure of one server: the port is wrong, the name
// does not exist, or the computer is offline. `side` is "inkommande" or "utgående".
AppError connection_test_message(const std::string& host, uint16_t port, std::string_view side);

// IMAP login and LOGOUT, then the SMTP test; "offline" failures say which server is wrong.
Status test_account(const Account& account, const std::string& password);

}  // namespace vrel
