#pragma once
// Failures of the IMAP client and how they become the user's error records.
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/app_error.h"
#include "core/expected.h"

namespace vrel::imap {

enum class FailureKind {
  Io,              // the stream failed (reset, time-out, ...)
  TlsSetup,        // no TLS context could be built
  TlsHandshake,    // the TLS handshake failed
  Tls,             // TLS failed after the handshake
  ConnectionLost,  // the server closed the connection, or an earlier failure left it unusable
  No,              // tagged NO
  Bad,             // tagged BAD
  Parse,           // the server sent something that is not IMAP
  Unexpected,      // well-formed, but not what the command allows
  Utf8,            // server text that is not UTF-8
  InvalidInput,    // an argument we refused to send
  Append,          // APPEND got no continuation request
  TooMuch,         // one command's answer went over what it may collect
  TooLarge,        // the server announced a literal past the cap; the connection was dropped at once
};

struct ImapFailure {
  FailureKind kind = FailureKind::Io;
  std::string description;  // the client's description, as users see it in error records
  Failure cause;            // the stream's failure, for I/O and TLS kinds

  static ImapFailure io(Failure f);
  static ImapFailure tls(Failure f);
  static ImapFailure tls_handshake(Failure f);
  static ImapFailure tls_setup(Failure f);
  static ImapFailure connection_lost();
  static ImapFailure no(std::string_view server_text);
  static ImapFailure bad(std::string_view server_text);
  static ImapFailure parse();
  static ImapFailure unexpected();
  static ImapFailure utf8();
  static ImapFailure invalid_char(char c);
  static ImapFailure append();
  static ImapFailure too_much();
  static ImapFailure too_large();

  // The stream is gone or out of step with the server: the connection cannot be reused.
  bool breaks_connection() const;
};

// A value or an ImapFailure.
template <class T>
class [[nodiscard]] ImapResult : public Expected<T, ImapFailure> {
 public:
  using Expected<T, ImapFailure>::Expected;
  const ImapFailure& failure() const { return this->error(); }
};

struct Done {};
using ImapStatus = ImapResult<Done>;

// Every failure of an IMAP exchange: the stream's failures and a dropped hostile answer are
// "offline", the rest
// "E-postservern svarade med ett fel ({description})." of kind "other".
AppError imap_error_record(const ImapFailure& f);
// A failed STARTTLS or handshake on the STARTTLS port.
AppError imap_tls_error(std::string_view host, const ImapFailure& f);
// A failed LOGIN: a refusal (NO or BAD) is kind "auth".
AppError login_error(const ImapFailure& f);

}  // namespace vrel::imap
