#include "fake_server_tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vrel::test {

struct FakeScript::Step {
  enum Type { Send, ExpectLine, ExpectPrefix, ReadLine, ReadBytes, Respond, StartTls, Pause, Close, Reset, Stall };
  Type type;
  std::string text;
  size_t n = 0;
  Responder fn;
};

namespace {
std::shared_ptr<FakeScript::Step> make_step(FakeScript::Step::Type t, std::string text = {}, size_t n = 0) {
  auto s = std::make_shared<FakeScript::Step>();
  s->type = t;
  s->text = std::move(text);
  s->n = n;
  return s;
}
}  // namespace

FakeScript& FakeScript::send(std::string bytes) { steps.push_back(make_step(Step::Send, std::move(bytes))); return *this; }
FakeScript& FakeScript::send_line(const std::string& line) { return send(line + "\r\n"); }
FakeScript& FakeScript::expect_line(std::string line) { steps.push_back(make_step(Step::ExpectLine, std::move(line))); return *this; }
FakeScript& FakeScript::expect_prefix(std::string p) { steps.push_back(make_step(Step::ExpectPrefix, std::move(p))); return *this; }
FakeScript& FakeScript::read_line() { steps.push_back(make_step(Step::ReadLine)); return *this; }
FakeScript& FakeScript::read_bytes(size_t n) { steps.push_back(make_step(Step::ReadBytes, {}, n)); return *this; }
FakeScript& FakeScript::respond(Responder fn) {
  auto s = make_step(Step::Respond);
  s->fn = std::move(fn);
  steps.push_back(std::move(s));
  return *this;
}
FakeScript& FakeScript::start_tls() { steps.push_back(make_step(Step::StartTls)); return *this; }
FakeScript& FakeScript::pause(std::chrono::milliseconds ms) {
  steps.push_back(make_step(Step::Pause, {}, static_cast<size_t>(ms.count())));
  return *this;
}
FakeScript& FakeScript::close() { steps.push_back(make_step(Step::Close)); return *this; }
FakeScript& FakeScript::reset() { steps.push_back(make_step(Step::Reset)); return *this; }
FakeScript& FakeScript::stall() { steps.push_back(make_step(Step::Stall)); return *this; }
FakeScript& FakeScript::read_until_close() { return stall(); }

// ---------------------------------------------------------------------------------------------

namespace {

bool run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string g_generated_dir;
void remove_generated() {
  std::error_code ec;
  if (!g_generated_dir.empty()) std::filesystem::remove_all(g_generated_dir, ec);
}

}  // namespace

std::string FakeServer::tls_dir() {
  static std::mutex mu;
  static std::string dir;
  std::lock_guard lock(mu);
  if (!dir.empty()) return dir;
  if (const char* d = std::getenv("VREL_TEST_TLS_DIR"); d && std::filesystem::exists(std::string(d) + "/server.crt")) {
    dir = d;
    return dir;
  }
  // In $TMPDIR: the test harness removes its run's folder also when a test is killed.
  std::string made = (std::filesystem::temp_directory_path() / "vrel-fake-tls.XXXXXX").string();
  char* tmpl = made.data();
  if (!mkdtemp(tmpl)) throw std::runtime_error("cannot make a folder for the test certificates");
  g_generated_dir = tmpl;
  std::atexit(remove_generated);
  if (!run_program({"bash", std::string(VREL_SOURCE_DIR) + "/tests/support/servers/make-test-ca.sh", tmpl, "127.0.0.1", "::1"}))
    throw std::runtime_error("make-test-ca.sh failed");
  dir = tmpl;
  return dir;
}

std::string FakeServer::ca_file() { return tls_dir() + "/ca.crt"; }

struct FakeServer::State {
  Mode mode = Plain;
  int listen_fd = -1;
  int listen6_fd = -1;  // ::1 on the same port, for clients that resolve "localhost" to it first
  std::atomic<bool> stop{false};
  SSL_CTX* ctx = nullptr;
  std::vector<FakeScript> scripts;
  std::thread acceptor;

  mutable std::mutex mu;
  std::condition_variable cv;
  struct Record {
    std::vector<std::string> lines;
    std::string sni;
    bool done = false;
  };
  std::vector<Record> records;
  std::vector<std::thread> workers;
  std::vector<std::string> errors;

  void record_line(size_t c, std::string line) {
    std::lock_guard lock(mu);
    records[c].lines.push_back(std::move(line));
  }
  void error(size_t c, const std::string& what) {
    std::lock_guard lock(mu);
    errors.push_back("connection " + std::to_string(c) + ": " + what);
  }
};

namespace {

// One accepted connection; reads poll the stop flag every 100 ms.
struct Conn {
  FakeServer::State* st;
  size_t index;
  int fd;
  SSL* ssl = nullptr;
  std::string in;

  ~Conn() { drop(); }

  void drop() {
    if (ssl) {
      SSL_free(ssl);
      ssl = nullptr;
    }
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  bool fill() {
    char buf[16384];
    while (!st->stop) {
      if (fd < 0) return false;
      if (ssl) {
        ERR_clear_error();
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
          in.append(buf, static_cast<size_t>(n));
          return true;
        }
        int e = SSL_get_error(ssl, n);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
        if (e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EINTR)) continue;
        return false;
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        in.append(buf, static_cast<size_t>(n));
        return true;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      return false;
    }
    return false;
  }

  bool line(std::string& out) {
    for (;;) {
      size_t nl = in.find('\n');
      if (nl != std::string::npos) {
        size_t end = nl;
        if (end > 0 && in[end - 1] == '\r') --end;
        out = in.substr(0, end);
        in.erase(0, nl + 1);
        st->record_line(index, out);
        return true;
      }
      if (!fill()) return false;
    }
  }

  bool bytes(size_t n, std::string& out) {
    while (in.size() < n)
      if (!fill()) return false;
    out = in.substr(0, n);
    in.erase(0, n);
    st->record_line(index, out);
    return true;
  }

  bool write(std::string_view data) {
    while (!data.empty()) {
      if (fd < 0) return false;
      if (ssl) {
        int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
        if (n <= 0) {
          int e = SSL_get_error(ssl, n);
          if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) continue;
          return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
      } else {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
      }
    }
    return true;
  }

  bool handshake() {
    in.clear();  // plaintext sent before the handshake is not part of the secure stream
    ssl = SSL_new(st->ctx);
    SSL_set_fd(ssl, fd);
    while (!st->stop) {
      ERR_clear_error();
      int r = SSL_accept(ssl);
      if (r == 1) {
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        std::lock_guard lock(st->mu);
        st->records[index].sni = name ? name : "";
        return true;
      }
      int e = SSL_get_error(ssl, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
      if (e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EINTR)) continue;
      char buf[256] = "handshake failed";
      if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, buf, sizeof buf);
      st->error(index, std::string("TLS handshake: ") + buf);
      return false;
    }
    return false;
  }
};

void serve(FakeServer::State* st, size_t index, int fd) {
  // Writing to a closed peer must fail with EPIPE here, not kill the test program.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  timeval tv{0, 100'000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  Conn c{st, index, fd, nullptr, {}};
  const FakeScript* script = index < st->scripts.size() ? &st->scripts[index] : nullptr;
  bool ok = script != nullptr;
  if (ok && st->mode == FakeServer::Tls) ok = c.handshake();
  bool closed_by_step = false;
  if (ok) {
    for (auto& step : script->steps) {
      using T = FakeScript::Step;
      std::string got;
      switch (step->type) {
        case T::Send: ok = c.write(step->text); break;
        case T::ExpectLine:
          ok = c.line(got);
          if (ok && got != step->text) {
            st->error(index, "expected \"" + step->text + "\", got \"" + got + "\"");
            ok = false;
          }
          break;
        case T::ExpectPrefix:
          ok = c.line(got);
          if (ok && got.rfind(step->text, 0) != 0) {
            st->error(index, "expected a line starting \"" + step->text + "\", got \"" + got + "\"");
            ok = false;
          }
          break;
        case T::ReadLine: ok = c.line(got); break;
        case T::ReadBytes: ok = c.bytes(step->n, got); break;
        case T::Respond:
          ok = c.line(got);
          if (ok) ok = c.write(step->fn(got));
          break;
        case T::StartTls: ok = c.handshake(); break;
        case T::Pause: {
          auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(step->n);
          while (!st->stop && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          break;
        }
        case T::Close:
          if (c.ssl) SSL_shutdown(c.ssl);
          c.drop();
          closed_by_step = true;
          break;
        case T::Reset: {
          linger lg{1, 0};
          setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
          if (c.ssl) {
            SSL_free(c.ssl);
            c.ssl = nullptr;
          }
          c.drop();
          closed_by_step = true;
          break;
        }
        case T::Stall:
          while (c.line(got)) {
          }
          break;
      }
      if (!ok) {
        if (!closed_by_step && !st->stop && step->type != T::Stall)
          st->error(index, "connection ended before the script did (step " +
                               std::to_string(&step - script->steps.data()) + ")");
        break;
      }
      if (closed_by_step) break;
    }
  }
  if (c.ssl && !closed_by_step) SSL_shutdown(c.ssl);
  c.drop();
  std::lock_guard lock(st->mu);
  st->records[index].done = true;
  st->cv.notify_all();
}

}  // namespace

FakeServer::FakeServer(Mode mode) : st_(std::make_shared<State>()) {
  st_->mode = mode;
  // 127.0.0.1 on a free port, and ::1 on the same port where the machine has IPv6 loopback.
  for (int attempt = 0; attempt < 20; ++attempt) {
    st_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(st_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(st_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(st_->listen_fd, 16) != 0)
      throw std::runtime_error("fake server: cannot listen on 127.0.0.1");
    socklen_t len = sizeof addr;
    getsockname(st_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);

    int fd6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd6 < 0) break;
    setsockopt(fd6, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 addr6{};
    addr6.sin6_family = AF_INET6;
    addr6.sin6_addr = in6addr_loopback;
    addr6.sin6_port = htons(port_);
    if (::bind(fd6, reinterpret_cast<sockaddr*>(&addr6), sizeof addr6) == 0 && ::listen(fd6, 16) == 0) {
      st_->listen6_fd = fd6;
      break;
    }
    int err = errno;
    ::close(fd6);
    if (err != EADDRINUSE) break;  // no IPv6 loopback here: 127.0.0.1 alone
    ::close(st_->listen_fd);       // the port is taken on ::1: try another one
    st_->listen_fd = -1;
  }
  if (st_->listen_fd < 0) throw std::runtime_error("fake server: no port free on both 127.0.0.1 and ::1");

  st_->ctx = SSL_CTX_new(TLS_server_method());
  std::string dir = tls_dir();
  if (SSL_CTX_use_certificate_chain_file(st_->ctx, (dir + "/server.crt").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(st_->ctx, (dir + "/server.key").c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("fake server: cannot load the test certificate");
}

FakeServer::~FakeServer() {
  st_->stop = true;
  if (st_->acceptor.joinable()) st_->acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(st_->mu);
    workers.swap(st_->workers);
  }
  for (auto& w : workers) w.join();
  if (st_->listen_fd >= 0) ::close(st_->listen_fd);
  if (st_->listen6_fd >= 0) ::close(st_->listen6_fd);
  SSL_CTX_free(st_->ctx);
}

FakeScript& FakeServer::on_connection() {
  st_->scripts.emplace_back();
  return st_->scripts.back();
}

void FakeServer::start() {
  State* st = st_.get();
  st_->acceptor = std::thread([st] {
    while (!st->stop) {
      pollfd p[2] = {{st->listen_fd, POLLIN, 0}, {st->listen6_fd, POLLIN, 0}};
      if (::poll(p, st->listen6_fd >= 0 ? 2 : 1, 100) <= 0) continue;
      for (const pollfd& ready : p) {
        if (ready.fd < 0 || !(ready.revents & POLLIN)) continue;
        int fd = ::accept4(ready.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(st->mu);
        size_t index = st->records.size();
        st->records.emplace_back();
        st->workers.emplace_back(serve, st, index, fd);
      }
    }
  });
}

bool FakeServer::wait_done(std::chrono::milliseconds limit) {
  std::unique_lock lock(st_->mu);
  return st_->cv.wait_for(lock, limit, [&] {
    if (st_->records.size() < st_->scripts.size()) return false;
    for (size_t i = 0; i < st_->scripts.size(); ++i)
      if (!st_->records[i].done) return false;
    return true;
  });
}

std::vector<std::string> FakeServer::lines() const {
  std::lock_guard lock(st_->mu);
  std::vector<std::string> out;
  for (auto& r : st_->records) out.insert(out.end(), r.lines.begin(), r.lines.end());
  return out;
}

std::vector<std::string> FakeServer::lines(size_t connection) const {
  std::lock_guard lock(st_->mu);
  return connection < st_->records.size() ? st_->records[connection].lines : std::vector<std::string>{};
}

std::vector<std::string> FakeServer::errors() const {
  std::lock_guard lock(st_->mu);
  return st_->errors;
}

size_t FakeServer::accepted() const {
  std::lock_guard lock(st_->mu);
  return st_->records.size();
}

std::string FakeServer::sni(size_t connection) const {
  std::lock_guard lock(st_->mu);
  return connection < st_->records.size() ? st_->records[connection].sni : "";
}

}  // namespace vrel::test
