#pragma once
// One SMTP conversation: connect (TLS from the first byte, or STARTTLS which is then
// required), EHLO, AUTH PLAIN or LOGIN, then NOOP, a message, QUIT. Blocking; one thread.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "net/stream.h"
#include "smtp/failure.h"
#include "smtp/reply.h"

namespace vrel::smtp {

enum class TlsMode { Implicit, StartTls };
enum class AuthMechanism { Plain, Login };

struct SmtpSettings {
  std::string host;  // connected to, sent as SNI, and the name the certificate must carry
  uint16_t port = 465;
  TlsMode tls_mode = TlsMode::Implicit;
  net::TlsConfig tls;
  std::string user;
  std::string password;
  std::vector<AuthMechanism> mechanisms{AuthMechanism::Plain, AuthMechanism::Login};
  std::string hello_name = "[127.0.0.1]";
  net::Millis time_limit{60'000};  // connecting, and each read and write
};

struct Envelope {
  std::string from;
  std::vector<std::string> to;
};

class SmtpConnection {
 public:
  // Connects, secures the connection, greets and logs in. Nothing is sent in the clear but
  // EHLO and STARTTLS; without STARTTLS the connection is given up before AUTH.
  static SmtpResult<SmtpConnection> open(const SmtpSettings& settings);

  SmtpConnection(SmtpConnection&&) noexcept = default;
  SmtpConnection& operator=(SmtpConnection&&) noexcept = default;

  // Sends a line (refused when it holds CR or LF) and reads the whole reply, whatever its code.
  SmtpResult<SmtpReply> command(std::string_view line);

  SmtpResult<SmtpReply> noop();
  // MAIL FROM, one RCPT TO per recipient, DATA with the message (line ends made CR LF and
  // dot-stuffed); success when the server accepted the message. `before_final_dot`, when given,
  // is asked after DATA was accepted and before the message and the line that ends it are
  // written: until then the server drops the message with the connection; after it the server
  // may have taken it. Answering false ends the conversation there, unsent.
  SmtpStatus send(const Envelope& envelope, std::string_view raw,
                  const std::function<bool()>& before_final_dot = {});
  // QUIT and its reply (221, or any positive reply).
  SmtpStatus quit();
  void close() { stream_.close(); }

  // The extensions of the last EHLO reply, keyword in upper case to its parameters.
  const std::map<std::string, std::string>& extensions() const { return extensions_; }

  // Every command line sent, without its line end; AUTH data is masked.
  void set_trace(std::function<void(std::string_view)> trace) { trace_ = std::move(trace); }

 private:
  explicit SmtpConnection(net::Stream stream) : stream_(std::move(stream)) {}

  SmtpResult<SmtpReply> read_reply();
  SmtpStatus write_line(std::string_view line, bool secret = false);
  SmtpResult<SmtpReply> expect(std::string_view line, int wanted, bool secret = false);
  SmtpStatus ehlo(const std::string& name);
  SmtpStatus starttls(const SmtpSettings& s);
  SmtpStatus authenticate(const SmtpSettings& s);

  net::Stream stream_;
  std::map<std::string, std::string> extensions_;
  std::function<void(std::string_view)> trace_;
};

// True when the text may stand inside an SMTP command line.
bool safe_in_command(std::string_view s);

}  // namespace vrel::smtp
