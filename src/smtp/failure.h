#pragma once
// Failures of the SMTP client and the error records they become.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/expected.h"
#include "net/net_result.h"

namespace vrel::smtp {

enum class SmtpFailureKind {
  TransientReply,  // the server answered 4xx
  PermanentReply,  // the server answered 5xx
  BadReply,        // the server's answer cannot be read, or is not one the command allows
  ClientRefused,   // we would not go on (no STARTTLS, bad argument)
  NoMechanism,     // the server offers no login method the client speaks; `text` lists its own
  Connect,         // name lookup or the TCP connection failed
  Io,              // reading or writing failed
  Tls,             // the secure connection failed (handshake or later)
};

struct SmtpFailure {
  SmtpFailureKind kind = SmtpFailureKind::Io;
  int code = 0;         // reply failures: the reply code
  std::string text;     // reply failures: the server's words; otherwise what went wrong
  std::optional<net::NetError> cause;

  static SmtpFailure reply(int code, std::string server_text);
  static SmtpFailure bad_reply(std::string what);
  static SmtpFailure refused(std::string what);
  static SmtpFailure no_mechanism(std::string offered);
  static SmtpFailure from_net(const net::NetError& e);

  bool is_reply() const { return kind == SmtpFailureKind::TransientReply || kind == SmtpFailureKind::PermanentReply; }
  // The underlying cause is a failed TLS handshake.
  bool tls_handshake() const;
  // One line for people, e.g. "permanent error (550): 5.1.1 User unknown".
  std::string display() const;
  // The classification with the whole chain of causes, for developers.
  std::string description() const;
};

template <class T>
using SmtpResult = Expected<T, SmtpFailure>;
using SmtpStatus = SmtpResult<void>;

inline constexpr std::string_view SMTP_AUTH_MESSAGE =
    "Inloggningen för att skicka vrel misslyckades. Lösenordet kan ha ändrats.";

// A server that answers but offers no login method we speak will not change its mind: the
// account must change, so this is no passing trouble to wait out.
std::string no_login_method_message(std::string_view host, std::string_view offered);

// A server whose replies cannot be read is no outgoing mail server, whatever answers on that
// port (often the incoming server's): waiting will not help, the settings must change.
std::string unreadable_reply_message(std::string_view host, uint16_t port, std::string_view cause);

// The error record of a failure talking to `host` on `port`; never fails.
AppError smtp_error_record(std::string_view host, uint16_t port, const SmtpFailure& f);

}  // namespace vrel::smtp
