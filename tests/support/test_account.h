#pragma once
#include <cstdint>
#include <string>

#include "accounts/account.h"
#include "mailserver_helpers.h"

namespace vrel::test {

// An account of the "custom" kind whose login name is its address, on the given IMAP server.
inline Account custom_account(const std::string& email, const std::string& host, uint16_t port) {
  Account a;
  a.id = a.email = email;
  a.name = "Testare";
  a.provider = "custom";
  a.imap_host = host;
  a.imap_port = port;
  a.smtp_host = host;
  a.smtp_port = 587;
  a.color = "#3a8771";
  a.label = host;
  return a;
}

// The user's account on the main test servers, sending over STARTTLS.
inline Account sending_account(const MailServerEnv& env, const std::string& user) {
  Account a = custom_account(user, env.host, env.tls_port);
  a.smtp_host = env.smtp_host;
  a.smtp_port = env.smtp_starttls_port;
  return a;
}

}  // namespace vrel::test
