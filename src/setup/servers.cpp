/*
 * Cleans server settings typed by hand, puts them into an account and tests them. The order is
 * validate_server_settings, apply_server_settings, test_account: the second narrows the ports
 * without checking them and relies on the first. When a test cannot reach a server,
 * connection_test_message uses name look-ups to tell a wrong port, a misspelled host and a missing
 * network apart.
 */
#include "setup/servers.h"

#include "accounts/presets.h"
#include "net/stream.h"
#include "smtp/transport.h"
#include "sync/connection.h"
#include "util/text.h"

namespace vrel {

// One set of options for the whole process, handed out by reference, so a change made through it
// is seen by later connection tests.
SetupOptions& setup_options() {
  static SetupOptions options;
  return options;
}

std::string server_host(std::string_view typed) {
  std::string_view s = trim(typed);
  if (size_t scheme = s.rfind("://"); scheme != std::string_view::npos) s = s.substr(scheme + 3);
  s = s.substr(0, s.find_first_of("/ "));
  if (size_t colon = s.rfind(':'); colon != std::string_view::npos) {
    bool digits = true;
    for (char c : s.substr(colon + 1))
      if (c < '0' || c > '9') digits = false;
    // Only digits count as a port; "host:abc" keeps its ending.
    if (digits) s = s.substr(0, colon);
  }
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return ascii_lower(s);
}

namespace {
bool is_port(int64_t n) { return n >= 1 && n <= 65535; }
}  // namespace

Result<Servers> validate_server_settings(const Servers& typed) {
  Servers s = typed;
  s.imap_host = server_host(typed.imap_host);
  s.smtp_host = server_host(typed.smtp_host);
  s.username = std::string(trim(typed.username));
  if (s.imap_host.empty()) return AppError::input("Skriv namnet på servern för inkommande e-post.");
  if (s.smtp_host.empty()) return AppError::input("Skriv namnet på servern för utgående e-post.");
  // Zero is treated as a port not filled in and gets its own message; other values out of range,
  // negative ones too, get the messages below.
  if (s.imap_port == 0 || s.smtp_port == 0)
    return AppError::input("Skriv ett portnummer (vanligast är 993 för inkommande och 465 för utgående).");
  if (!is_port(s.imap_port))
    return AppError::input("Portnumret för inkommande e-post måste vara ett tal från 1 till 65535 (vanligast är 993).");
  if (!is_port(s.smtp_port))
    return AppError::input(
        "Portnumret för utgående e-post måste vara ett tal från 1 till 65535 (vanligast är 465 eller 587).");
  return s;
}

void apply_server_settings(const Servers& cleaned, Account& account) {
  account.imap_host = cleaned.imap_host;
  // The cast would silently wrap a port that was not validated: 70000 would become 4464.
  account.imap_port = static_cast<uint16_t>(cleaned.imap_port);
  account.smtp_host = cleaned.smtp_host;
  account.smtp_port = static_cast<uint16_t>(cleaned.smtp_port);
  bool same = ascii_lower(cleaned.username) == ascii_lower(account.email);
  // A user name equal to the email address, ignoring case, is stored as empty, just like one left
  // out.
  account.username = cleaned.username.empty() || same ? std::string() : cleaned.username;
}

// Meant for a server that could not be reached. If its name resolves, the port is blamed; if not,
// the reference host decides: when that resolves the network works and the name is wrong,
// otherwise the plain offline error is given.
AppError connection_test_message(const std::string& host, uint16_t port, std::string_view side) {
  if (net::resolves(host, port))
    return AppError::input("Servern ”" + host + "” för " + std::string(side) + " e-post svarar inte på port " +
                           std::to_string(port) + ". Kontrollera portnumret.");
  const auto& o = setup_options();
  if (net::resolves(o.reference_host, o.reference_port))
    return AppError::input("Servern ”" + host + "” för " + std::string(side) +
                           " e-post finns inte. Kontrollera stavningen.");
  return offline_error();
}

Status test_account(const Account& account, const std::string& password) {
  {
    auto conn = connect_imap(account, password);
    if (!conn) {
      // Only the offline kind is reworded. Other errors, such as a refused login, pass through
      // with their kind intact, which create_account needs for its password hint.
      if (conn.error().kind == ErrorKind::Offline)
        return connection_test_message(account.imap_host, account.imap_port, "inkommande");
      return conn.error();
    }
    (void)conn->session.logout();
  }
  if (auto s = smtp::test_smtp(account, password); !s) {
    if (s.error().kind == ErrorKind::Offline)
      return connection_test_message(account.smtp_host, account.smtp_port, "utgående");
    return s;
  }
  return {};
}

}  // namespace vrel
