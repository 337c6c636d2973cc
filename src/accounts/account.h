#pragma once
#include <cstdint>
#include <string>

namespace vrel {

// One mail account. The field order is the key order of both JSON forms.
struct Account {
  std::string id;
  std::string name;
  std::string email;
  std::string provider;
  std::string imap_host;
  uint16_t imap_port = 0;
  std::string smtp_host;
  uint16_t smtp_port = 0;
  std::string color;
  std::string signature;
  std::string username;
  // Derived from the provider preset, never read from the file.
  std::string label;
  std::string password_help;
  bool app_password = false;

  bool operator==(const Account&) const = default;
};

// Server settings sent by the page. The ports are kept as typed, also outside the 16-bit range,
// so that validate_server_settings can tell the person what is wrong with them.
struct Servers {
  std::string imap_host;
  int64_t imap_port = 0;
  std::string smtp_host;
  int64_t smtp_port = 0;
  std::string username;

  bool operator==(const Servers&) const = default;
};

}  // namespace vrel
