#pragma once
#include <string>
#include <string_view>

#include "net/net_result.h"
#include "net/stream.h"

namespace vrel::net {

// Builders for the failures of the socket layer. Each diagnostic starts with what was being
// done and names the kind word, e.g. "reading: ConnectionReset (os error 104: Connection reset by peer)".
NetError errno_error(NetErrorKind kind, int err, std::string_view doing);
NetError timeout_error(NetErrorKind kind, std::string_view doing, Millis limit);
NetError eof_error(std::string_view doing);

}  // namespace vrel::net
