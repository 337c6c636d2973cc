#include "net/tls_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "build_config.h"
#include "net/tls_words.h"

namespace vrel::net {

std::string TlsConfig::default_extra_root_file() { return vrel::build::kExtraRootCa; }

std::string drain_ssl_errors(std::string* first_reason) {
  std::string all;
  bool first = true;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!all.empty()) all += "; ";
    all += buf;
    if (first && first_reason) *first_reason = tls_failure_text(e);
    first = false;
  }
  return all;
}

bool add_extra_root(X509_STORE* store, const std::string& path) {
  if (path.empty()) return false;
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (!bio) {
    ERR_clear_error();
    return false;
  }
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  bool ok = false;
  if (infos) {
    int certs = 0, keys = 0;
    X509* cert = nullptr;
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos, i);
      if (info->x509) {
        ++certs;
        cert = info->x509;
      }
      if (info->x_pkey) ++keys;
      if (info->crl) ++keys;  // anything but a lone certificate is refused
    }
    if (certs == 1 && keys == 0) ok = X509_STORE_add_cert(store, cert) == 1;
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
  ERR_clear_error();
  return ok;
}

namespace {

NetResult<SslCtxPtr> build_context(const TlsConfig& tls) {
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (!raw) {
    std::string reason(kSetupFailed);
    std::string all = drain_ssl_errors(&reason);
    return NetError(NetErrorKind::TlsSetup, reason, "building the TLS context: SSL_CTX_new failed; " + all);
  }
  SslCtxPtr ctx(raw, SSL_CTX_free);
  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1) {
    std::string reason(kSetupFailed);
    std::string all = drain_ssl_errors(&reason);
    return NetError(NetErrorKind::TlsSetup, reason,
                    "building the TLS context: cannot set the minimum protocol version; " + all);
  }
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  // Missing system roots are not fatal here: verification then fails per connection with a
  // clear "unable to get local issuer certificate".
  if (SSL_CTX_set_default_verify_paths(raw) != 1) ERR_clear_error();
  add_extra_root(SSL_CTX_get_cert_store(raw), tls.extra_root_file);
  return ctx;
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

NetResult<SslCtxPtr> tls_context(const TlsConfig& tls) {
  static std::mutex mu;
  static std::map<std::string, SslCtxPtr> cache;
  std::string key = tls.extra_root_file + '\n' + env_or_empty("SSL_CERT_FILE") + '\n' +
                    env_or_empty("SSL_CERT_DIR");
  std::lock_guard lock(mu);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  auto built = build_context(tls);
  if (built) cache.emplace(key, *built);
  return built;
}

}  // namespace vrel::net
