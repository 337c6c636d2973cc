#pragma once
// The byte stream under an IMAP session. The real one wraps net::Stream; tests script one.
#include <cstddef>
#include <string>
#include <string_view>

#include "net/net_result.h"
#include "net/stream.h"

namespace vrel::imap {

class ImapTransport {
 public:
  virtual ~ImapTransport() = default;
  // At least one byte; the peer closing is an error of kind Closed.
  virtual net::NetResult<std::size_t> read_some(char* buf, std::size_t len) = 0;
  virtual net::NetStatus write_all(std::string_view data) = 0;
  // TLS handshake in place on the same connection, for the host the transport was made for.
  // Bytes the peer sent before the handshake must not survive it.
  virtual net::NetStatus start_tls() = 0;
  virtual void set_read_timeout(net::Millis) {}
  virtual void set_deadline(net::Stream::Deadline) {}
  virtual void close() {}
};

// net::Stream as a transport.
class StreamTransport final : public ImapTransport {
 public:
  StreamTransport(net::Stream stream, std::string host, net::TlsConfig tls = {})
      : stream_(std::move(stream)), host_(std::move(host)), tls_(std::move(tls)) {}

  net::NetResult<std::size_t> read_some(char* buf, std::size_t len) override { return stream_.read_some(buf, len); }
  net::NetStatus write_all(std::string_view data) override { return stream_.write_all(data); }
  net::NetStatus start_tls() override { return stream_.start_tls(host_, tls_); }
  void set_read_timeout(net::Millis t) override { stream_.set_read_timeout(t); }
  void set_deadline(net::Stream::Deadline d) override { stream_.set_deadline(d); }
  void close() override { stream_.close(); }

 private:
  net::Stream stream_;
  std::string host_;
  net::TlsConfig tls_;
};

}  // namespace vrel::imap
