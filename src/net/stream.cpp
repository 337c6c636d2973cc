#include "net/stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/io_error.h"
#include "net/routes.h"
#include "net/tls_context.h"
#include "net/tls_words.h"

namespace vrel::net {

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = 16 * 1024;

// Waits until fd is ready for `events` or `limit` passes; resumes after signals.
NetStatus wait_ready(int fd, short events, Millis limit, NetErrorKind kind, std::string_view doing) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    if (left <= 0) return timeout_error(kind, doing, limit);
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 1)));
    if (r > 0) return {};
    if (r == 0) return timeout_error(kind, doing, limit);
    if (errno != EINTR) return errno_error(kind, errno, doing);
  }
}

bool is_ip_literal(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

NetError resolve_error(int rc, int saved_errno) {
  if (rc == EAI_SYSTEM) return errno_error(NetErrorKind::Resolve, saved_errno, "failed to look up address information");
  std::string text = gai_strerror(rc);
  return NetError(NetErrorKind::Resolve, text, "failed to look up address information: " + text);
}

struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

NetResult<AddrList> lookup(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string name = host;
  std::string service = std::to_string(port);
  if (auto route = route_for(host, port)) {
    if (route->address.empty()) return resolve_error(EAI_NONAME, 0);
    name = route->address;
    service = std::to_string(route->port);
    hints.ai_flags = AI_NUMERICHOST;
  }
  int rc = getaddrinfo(name.c_str(), service.c_str(), &hints, &res);
  int saved = errno;
  if (rc != 0) return resolve_error(rc, saved);
  AddrList list(res);
  if (!res) return NetError(NetErrorKind::Resolve, "no address found", "failed to look up address information: no address");
  return list;
}

}  // namespace

struct Stream::Impl {
  int fd = -1;
  Millis read_to{20'000};
  Millis write_to{90'000};
  std::optional<Clock::time_point> deadline;
  std::string buf;  // received bytes not yet handed out, from `pos`
  size_t pos = 0;
  SslCtxPtr ctx;
  SSL* ssl = nullptr;
  BIO* net_in = nullptr;   // owned by ssl: what we received, for OpenSSL to decrypt
  BIO* net_out = nullptr;  // owned by ssl: what OpenSSL wants sent
  bool handshake_done = false;

  ~Impl() { shut(); }

  void shut() {
    if (ssl) {
      if (handshake_done && fd >= 0) {
        SSL_shutdown(ssl);
        char tmp[512];
        int n;
        while ((n = BIO_read(net_out, tmp, sizeof tmp)) > 0) ::send(fd, tmp, n, MSG_DONTWAIT | MSG_NOSIGNAL);
      }
      SSL_free(ssl);
      ssl = nullptr;
      ERR_clear_error();
    }
    if (fd >= 0) ::close(fd);
    fd = -1;
    buf.clear();
    pos = 0;
  }

  // The wait allowed now: the time-out, cut short by the deadline; zero once it has passed.
  Millis bounded(Millis timeout) const {
    if (!deadline) return timeout;
    auto left = std::chrono::duration_cast<Millis>(*deadline - Clock::now());
    return std::max(Millis(0), std::min(timeout, left));
  }

  NetResult<size_t> raw_recv(char* out, size_t len, std::string_view doing) {
    if (fd < 0) return errno_error(NetErrorKind::Io, ENOTCONN, doing);
    for (;;) {
      if (bounded(read_to).count() <= 0) return timeout_error(NetErrorKind::Io, doing, read_to);
      ssize_t n = ::recv(fd, out, len, MSG_DONTWAIT);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return eof_error(doing);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return errno_error(NetErrorKind::Io, errno, doing);
      if (auto w = wait_ready(fd, POLLIN, bounded(read_to), NetErrorKind::Io, doing); !w) return std::move(w).error();
    }
  }

  NetStatus raw_send_all(std::string_view data, std::string_view doing) {
    if (fd < 0) return errno_error(NetErrorKind::Io, ENOTCONN, doing);
    while (!data.empty()) {
      if (bounded(write_to).count() <= 0) return timeout_error(NetErrorKind::Io, doing, write_to);
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno_error(NetErrorKind::Io, errno, doing);
      if (auto w = wait_ready(fd, POLLOUT, bounded(write_to), NetErrorKind::Io, doing); !w) return std::move(w).error();
    }
    return {};
  }

  // Sends whatever OpenSSL has queued.
  NetStatus flush_tls(std::string_view doing) {
    char tmp[kChunk];
    int n;
    while ((n = BIO_read(net_out, tmp, sizeof tmp)) > 0)
      if (auto s = raw_send_all(std::string_view(tmp, static_cast<size_t>(n)), doing); !s) return s;
    return {};
  }

  NetError tls_failure(NetErrorKind kind, std::string_view doing) {
    std::string reason;
    std::string queue = drain_ssl_errors(&reason);
    long verify = handshake_done ? X509_V_OK : SSL_get_verify_result(ssl);
    if (!handshake_done && verify != X509_V_OK) {
      std::string diag(doing);
      diag += ": certificate verify failed (code " + std::to_string(verify) + ": " +
              X509_verify_cert_error_string(verify) + ")";
      if (!queue.empty()) diag += "; " + queue;
      return NetError(kind, certificate_failure_text(verify), std::move(diag));
    }
    if (reason.empty()) reason = tls_failure_text(0);
    std::string diag(doing);
    diag += ": " + (queue.empty() ? reason : queue);
    return NetError(kind, std::move(reason), std::move(diag));
  }

  // Runs one OpenSSL call until it completes, moving bytes between the socket and OpenSSL.
  // I/O failures keep their kind word; during the handshake they become TlsHandshake failures.
  template <class Op>
  NetResult<int> drive(Op op, NetErrorKind ssl_kind, std::string_view doing) {
    for (;;) {
      ERR_clear_error();
      int r = op();
      int err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
      if (auto f = flush_tls(doing); !f) return wrap_io(std::move(f).error(), ssl_kind);
      if (err == SSL_ERROR_NONE) return r;
      if (err == SSL_ERROR_WANT_READ) {
        char tmp[kChunk];
        auto got = raw_recv(tmp, sizeof tmp, doing);
        if (!got) return wrap_io(std::move(got).error(), ssl_kind);
        BIO_write(net_in, tmp, static_cast<int>(*got));
        continue;
      }
      if (err == SSL_ERROR_WANT_WRITE) continue;
      if (err == SSL_ERROR_ZERO_RETURN) return eof_error(doing);
      return tls_failure(ssl_kind, doing);
    }
  }

  NetError wrap_io(NetError e, NetErrorKind ssl_kind) {
    if (ssl_kind == NetErrorKind::TlsHandshake) e.kind = NetErrorKind::TlsHandshake;
    ERR_clear_error();
    return e;
  }

  // Appends at least one received byte to buf.
  NetStatus fill(std::string_view doing) {
    if (pos > 0 && pos == buf.size()) {
      buf.clear();
      pos = 0;
    } else if (pos > kChunk && pos * 2 > buf.size()) {
      buf.erase(0, pos);
      pos = 0;
    }
    char tmp[kChunk];
    size_t n;
    if (ssl) {
      auto r = drive([&] { return SSL_read(ssl, tmp, sizeof tmp); }, NetErrorKind::Tls, doing);
      if (!r) return std::move(r).error();
      n = static_cast<size_t>(*r);
    } else {
      auto r = raw_recv(tmp, sizeof tmp, doing);
      if (!r) return std::move(r).error();
      n = *r;
    }
    buf.append(tmp, n);
    return {};
  }
};

Stream::Stream() : impl_(std::make_unique<Impl>()) {}
Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stream::~Stream() = default;
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;

bool resolves(const std::string& host, uint16_t port) { return lookup(host, port).ok(); }

NetResult<Stream> Stream::connect(const std::string& host, uint16_t port, const Timeouts& timeouts) {
  auto addrs = lookup(host, port);
  if (!addrs) return std::move(addrs).error();
  const addrinfo* a = addrs->get();  // the first address only, by design

  auto impl = std::make_unique<Impl>();
  impl->read_to = timeouts.read;
  impl->write_to = timeouts.write;
  impl->fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (impl->fd < 0) return errno_error(NetErrorKind::Connect, errno, "creating the socket");

  constexpr std::string_view doing = "connecting";
  if (::connect(impl->fd, a->ai_addr, a->ai_addrlen) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return errno_error(NetErrorKind::Connect, errno, doing);
    if (auto w = wait_ready(impl->fd, POLLOUT, timeouts.connect, NetErrorKind::Connect, doing); !w)
      return std::move(w).error();
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(impl->fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0)
      return errno_error(NetErrorKind::Connect, errno, doing);
    if (soerr != 0) return errno_error(NetErrorKind::Connect, soerr, doing);
  }
  // Back to blocking like any ordinary socket; our own calls use MSG_DONTWAIT and poll.
  int flags = ::fcntl(impl->fd, F_GETFL);
  if (flags >= 0) ::fcntl(impl->fd, F_SETFL, flags & ~O_NONBLOCK);
  return Stream(std::move(impl));
}

NetResult<Stream> Stream::connect_tls(const std::string& host, uint16_t port, const Timeouts& timeouts,
                                      const TlsConfig& tls) {
  auto s = connect(host, port, timeouts);
  if (!s) return s;
  if (auto t = s->start_tls(host, tls); !t) return std::move(t).error();
  return s;
}

NetStatus Stream::start_tls(const std::string& host, const TlsConfig& tls) {
  Impl& d = *impl_;
  if (d.fd < 0) return errno_error(NetErrorKind::TlsHandshake, ENOTCONN, "starting TLS");
  if (d.ssl) return NetError(NetErrorKind::Protocol, "TLS already started", "starting TLS: the stream is already secure");
  discard_buffered();

  auto ctx = tls_context(tls);
  if (!ctx) return std::move(ctx).error();
  d.ctx = *ctx;
  d.ssl = SSL_new(d.ctx.get());
  d.net_in = BIO_new(BIO_s_mem());
  d.net_out = BIO_new(BIO_s_mem());
  auto setup_failed = [&](std::string_view what) {
    std::string reason(kSetupFailed);
    std::string all = drain_ssl_errors(&reason);
    if (d.ssl) {
      SSL_free(d.ssl);
      d.ssl = nullptr;
    } else {
      if (d.net_in) BIO_free(d.net_in);
      if (d.net_out) BIO_free(d.net_out);
    }
    d.net_in = d.net_out = nullptr;
    return NetError(NetErrorKind::TlsSetup, reason, "setting up TLS: " + std::string(what) + (all.empty() ? "" : "; " + all));
  };
  if (!d.ssl || !d.net_in || !d.net_out) return setup_failed("cannot create the TLS session");
  SSL_set_bio(d.ssl, d.net_in, d.net_out);

  if (is_ip_literal(host)) {
    // No SNI for address literals (RFC 6066); the certificate must name the address.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(d.ssl), host.c_str()) != 1)
      return setup_failed("cannot set the address to verify");
  } else {
    if (SSL_set_tlsext_host_name(d.ssl, host.c_str()) != 1) return setup_failed("cannot set the server name");
    if (SSL_set1_host(d.ssl, host.c_str()) != 1) return setup_failed("cannot set the host name to verify");
  }
  SSL_set_connect_state(d.ssl);

  auto r = d.drive([&] { return SSL_do_handshake(d.ssl); }, NetErrorKind::TlsHandshake, "TLS handshake");
  if (!r) {
    // Nothing may be spoken on a connection whose handshake failed.
    NetError e = std::move(r).error();
    e.kind = NetErrorKind::TlsHandshake;
    d.shut();
    return e;
  }
  d.handshake_done = true;
  return {};
}

NetResult<size_t> Stream::read_some(char* out, size_t len) {
  Impl& d = *impl_;
  if (len == 0) return size_t{0};
  if (d.pos == d.buf.size())
    if (auto f = d.fill("reading"); !f) return std::move(f).error();
  size_t n = std::min(len, d.buf.size() - d.pos);
  std::memcpy(out, d.buf.data() + d.pos, n);
  d.pos += n;
  return n;
}

NetResult<std::string> Stream::read_line(size_t max_len) {
  Impl& d = *impl_;
  size_t scanned = 0;  // bytes after pos already searched; fill() may move pos, not this
  for (;;) {
    size_t nl = d.buf.find('\n', d.pos + scanned);
    if (nl != std::string::npos) {
      size_t end = nl;
      if (end > d.pos && d.buf[end - 1] == '\r') --end;
      if (end - d.pos > max_len) break;
      std::string line = d.buf.substr(d.pos, end - d.pos);
      d.pos = nl + 1;
      return line;
    }
    scanned = d.buf.size() - d.pos;
    if (scanned > max_len + 1) break;
    if (auto f = d.fill("reading a line"); !f) return std::move(f).error();
  }
  return NetError(NetErrorKind::Protocol, "line too long",
                  "reading a line: longer than " + std::to_string(max_len) + " bytes");
}

NetResult<std::string> Stream::read_exact(size_t n) {
  Impl& d = *impl_;
  while (d.buf.size() - d.pos < n)
    if (auto f = d.fill("reading"); !f) return std::move(f).error();
  std::string out = d.buf.substr(d.pos, n);
  d.pos += n;
  return out;
}

NetStatus Stream::write_all(std::string_view data) {
  Impl& d = *impl_;
  if (!d.ssl) return d.raw_send_all(data, "writing");
  while (!data.empty()) {
    int n = static_cast<int>(std::min(data.size(), kChunk));
    auto r = d.drive([&] { return SSL_write(d.ssl, data.data(), n); }, NetErrorKind::Tls, "writing");
    if (!r) return std::move(r).error();
    data.remove_prefix(static_cast<size_t>(*r));
  }
  return {};
}

size_t Stream::buffered() const { return impl_->buf.size() - impl_->pos; }

size_t Stream::discard_buffered() {
  size_t n = buffered();
  impl_->buf.clear();
  impl_->pos = 0;
  return n;
}

void Stream::set_read_timeout(Millis t) { impl_->read_to = t; }
void Stream::set_write_timeout(Millis t) { impl_->write_to = t; }
void Stream::set_deadline(Deadline d) { impl_->deadline = d; }
Millis Stream::read_timeout() const { return impl_->read_to; }
Millis Stream::write_timeout() const { return impl_->write_to; }
bool Stream::is_open() const { return impl_ && impl_->fd >= 0; }
bool Stream::is_tls() const { return impl_ && impl_->ssl && impl_->handshake_done; }
int Stream::fd() const { return impl_ ? impl_->fd : -1; }

void Stream::close() {
  if (impl_) impl_->shut();
}

}  // namespace vrel::net
