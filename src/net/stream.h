#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/net_result.h"

namespace vrel::net {

using Millis = std::chrono::milliseconds;

// Time limits of one connection. The defaults are the IMAP ones; SMTP uses one limit for
// every step (Timeouts::uniform). Tests shorten them.
struct Timeouts {
  Millis connect{12'000};           // whole wait for the TCP connection
  Millis read{20'000};              // each read, until the login succeeded
  Millis write{90'000};             // each write
  Millis read_after_login{90'000};  // each read once logged in (apply with set_read_timeout)
  // The whole start of an IMAP conversation: greeting, TLS and LOGIN together, from the connect.
  Millis until_login{20'000};

  static Timeouts uniform(Millis limit) { return {limit, limit, limit, limit}; }
};

// Trust settings for TLS. The system roots (which honour SSL_CERT_FILE / SSL_CERT_DIR) are
// always used; the extra root is added when its PEM file holds exactly one certificate.
struct TlsConfig {
  std::string extra_root_file = default_extra_root_file();

  static std::string default_extra_root_file();
};

// A blocking byte stream over one TCP connection, plain or TLS. Every wait is bounded by the
// current read or write time-out. Not thread-safe; move-only.
class Stream {
 public:
  Stream();
  ~Stream();
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Resolves host:port, connects to the first address only, within timeouts.connect.
  static NetResult<Stream> connect(const std::string& host, uint16_t port, const Timeouts& timeouts);

  // connect() followed by start_tls(host, tls): TLS from the first byte.
  static NetResult<Stream> connect_tls(const std::string& host, uint16_t port, const Timeouts& timeouts,
                                       const TlsConfig& tls = {});

  // Runs the TLS handshake on this connection with SNI and host-name verification for `host`.
  // Plain bytes still buffered from before (sent by the peer after its STARTTLS answer) are
  // dropped: they were never protected and must not be read as part of the secure stream.
  // Errors: kind TlsHandshake (message = the verification error text, or OpenSSL's reason;
  // a stalled or dropped handshake keeps its I/O kind word in the diagnostic), or TlsSetup
  // when no TLS context could be built. A failed handshake closes the stream.
  NetStatus start_tls(const std::string& host, const TlsConfig& tls = {});

  // Reads what is available (at least one byte), waiting up to the read time-out.
  // End of stream is an error of kind Closed ("UnexpectedEof").
  NetResult<size_t> read_some(char* buf, size_t len);

  // One line up to and including LF, returned without the CR LF / LF. A line longer than
  // max_len bytes is an error of kind Protocol.
  NetResult<std::string> read_line(size_t max_len = 64 * 1024);

  // Exactly n bytes (for literals).
  NetResult<std::string> read_exact(size_t n);

  NetStatus write_all(std::string_view data);

  // Bytes already received and held in this stream (not yet returned to the caller).
  size_t buffered() const;
  // Drops the buffered bytes and answers how many there were.
  size_t discard_buffered();

  void set_read_timeout(Millis t);
  void set_write_timeout(Millis t);
  // A point after which every read and write fails as timed out, however the bytes trickle
  // in; none (the default) leaves only the time-outs of each wait.
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  void set_deadline(Deadline d);
  Millis read_timeout() const;
  Millis write_timeout() const;

  bool is_open() const;
  bool is_tls() const;
  int fd() const;  // -1 when closed; for poll() by callers that wait on several things

  // Sends a TLS close_notify when possible (best effort, never waits) and closes the socket.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  explicit Stream(std::unique_ptr<Impl> impl);
};

// True when host:port resolves to at least one address (the resolver is asked once).
bool resolves(const std::string& host, uint16_t port);

// The kind word of an errno value ("ConnectionReset", ...), or "Other".
std::string_view io_kind_word(int err);

}  // namespace vrel::net
