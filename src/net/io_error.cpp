#include "net/io_error.h"

#include <cerrno>
#include <cstring>

namespace vrel::net {

std::string_view io_kind_word(int err) {
  switch (err) {
    case ECONNRESET: return "ConnectionReset";
    case ECONNABORTED: return "ConnectionAborted";
    case ECONNREFUSED: return "ConnectionRefused";
    case ETIMEDOUT: return "TimedOut";
    case EPIPE: return "BrokenPipe";
    case ENOTCONN: return "NotConnected";
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EAGAIN: return "WouldBlock";
    case ENETUNREACH: return "NetworkUnreachable";
    case EHOSTUNREACH: return "HostUnreachable";
    case ENETDOWN: return "NetworkDown";
    default: return "Other";
  }
}

NetError errno_error(NetErrorKind kind, int err, std::string_view doing) {
  std::string text = std::strerror(err);
  std::string diag(doing);
  diag += ": ";
  diag += io_kind_word(err);
  diag += " (os error ";
  diag += std::to_string(err);
  diag += ": ";
  diag += text;
  diag += ")";
  return NetError(kind, std::move(text), std::move(diag));
}

NetError timeout_error(NetErrorKind kind, std::string_view doing, Millis limit) {
  std::string diag(doing);
  diag += ": TimedOut (no answer within ";
  diag += std::to_string(limit.count());
  diag += " ms)";
  return NetError(kind, "Connection timed out", std::move(diag));
}

NetError eof_error(std::string_view doing) {
  std::string diag(doing);
  diag += ": UnexpectedEof (the peer closed the connection)";
  return NetError(NetErrorKind::Closed, "Connection closed by the server", std::move(diag));
}

}  // namespace vrel::net
