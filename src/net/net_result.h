#pragma once
#include <string>
#include <utility>
#include <variant>

#include "core/app_error.h"
#include "core/expected.h"

namespace vrel::net {

// What went wrong, so that protocol code can pick its own error record. The texts live in
// the Failure part: `diagnostic` names the I/O kind word ("ConnectionReset", "TimedOut", ...)
// of every socket failure, which is what is_network_error looks for.
enum class NetErrorKind {
  Resolve,       // the host name did not resolve (or resolved to nothing)
  Connect,       // the TCP connection could not be made (refused, unreachable, time limit)
  Io,            // reading or writing failed (reset, time-out, ...)
  Closed,        // the peer closed the connection (diagnostic says UnexpectedEof)
  TlsSetup,      // the TLS context could not be built
  TlsHandshake,  // the handshake failed (certificate, protocol, or I/O during it)
  Tls,           // a TLS record error after the handshake
  Protocol,      // a local limit was hit (line too long) or the stream was used wrongly
};

struct NetError : Failure {
  NetErrorKind kind = NetErrorKind::Io;

  NetError() = default;
  NetError(NetErrorKind k, std::string message, std::string diagnostic)
      : Failure{std::move(message), std::move(diagnostic)}, kind(k) {}

  const Failure& failure() const { return *this; }
  bool is_network() const { return is_network_error(diagnostic) || is_network_error(message); }
};

// A value or a NetError.
template <class T>
using NetResult = Expected<T, NetError>;

using NetStatus = NetResult<void>;

}  // namespace vrel::net
