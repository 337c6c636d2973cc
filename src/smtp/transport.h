#pragma once
// The door to an account's outgoing server: its settings, the connection test, and sending.
#include <optional>
#include <string>
#include <string_view>

#include "accounts/account.h"
#include "core/result.h"
#include "smtp/client.h"

namespace vrel::smtp {

// Time limits and trust of every SMTP connection; tests shorten and redirect them.
struct SmtpOptions {
  net::Millis send_limit{60'000};  // each step while sending
  net::Millis test_limit{20'000};  // each step of the connection test
  net::TlsConfig tls;
};
SmtpOptions& smtp_options();

// The EHLO name for a host name as the system reports it: itself when it is valid UTF-8 and
// fits in a command, otherwise the address literal "[127.0.0.1]".
std::string hello_name_for(const std::optional<std::string>& system_host_name);
std::string hello_name();

// The login name: the address for a preset account, the custom account's login name otherwise.
std::string smtp_login_name(const Account& account);

// The settings of the account's outgoing server: TLS from the first byte on port 465,
// STARTTLS (required) elsewhere, PLAIN then LOGIN. Fails ("TLS-fel: ...") only when no TLS
// context can be made.
Result<SmtpSettings> smtp_transport(const Account& account, const std::string& password, net::Millis limit);

// Logs in, sends NOOP (which must be answered 250) and QUIT. Changes nothing stored.
Status test_smtp(const Account& account, const std::string& password);

// The moments of one message's passage that the sender hears of.
struct DeliveryHooks {
  // Asked just before the message and its end are written; false holds it back, unsent.
  std::function<bool()> before_final_dot;
  // The server has taken the message; called at once, before the goodbye, so that it can be
  // recorded while the connection is still being closed.
  std::function<void()> accepted;
  // For a server that does not take 8-bit data: the message in a form without it. Without
  // this, or when the form still holds 8-bit bytes, the message goes as it is.
  std::function<std::string(std::string_view)> seven_bit_form;
};

// Sends one message (the raw bytes as they are to arrive) on a new connection with the
// sending time limit. Success means the server accepted it after DATA.
Status send_message(const Account& account, const std::string& password, const Envelope& envelope,
                    std::string_view raw, const DeliveryHooks& hooks = {});

}  // namespace vrel::smtp
