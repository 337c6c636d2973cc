#pragma once
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "net/net_result.h"
#include "net/stream.h"

namespace vrel::net {

using SslCtxPtr = std::shared_ptr<SSL_CTX>;

// The client context for these trust settings: TLS 1.2 or higher, peer verification on,
// system roots (SSL_CERT_FILE / SSL_CERT_DIR honoured) plus the extra root when it loads.
// Built once per setting and environment, then shared (SSL_CTX is safe to share).
NetResult<SslCtxPtr> tls_context(const TlsConfig& tls);

// Adds the certificate of a PEM file holding exactly one certificate and no key to store.
// False when the file is missing, unreadable, or holds anything else.
bool add_extra_root(X509_STORE* store, const std::string& path);

// OpenSSL's error queue as text ("error:0A000086:SSL routines::certificate verify failed; ..."),
// emptied; and what its first entry means to the person (tls_failure_text), when there is one.
std::string drain_ssl_errors(std::string* first_reason = nullptr);

// The person's words for a secure connection that could not even be prepared.
inline constexpr const char* kSetupFailed = "den krypterade anslutningen kunde inte förberedas";

}  // namespace vrel::net
