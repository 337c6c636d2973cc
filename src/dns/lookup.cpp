// The query, the resolver configuration and the UDP exchange of the MX lookup.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "dns/mx.h"
#include "util/clock.h"
#include "util/text.h"

namespace vrel::dns {

MxOptions& mx_options() {
  static MxOptions options;
  return options;
}

std::optional<std::string> read_nameserver(std::string_view conf, size_t& pos) {
  constexpr std::string_view keyword = "nameserver";
  while (pos < conf.size()) {
    size_t nl = conf.find('\n', pos);
    std::string_view line = conf.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? conf.size() : nl + 1;
    line = trim(line);
    if (line.size() < keyword.size() || line.substr(0, keyword.size()) != keyword) continue;
    std::string_view rest = trim(line.substr(keyword.size()));
    rest = rest.substr(0, rest.find('%'));
    std::string addr(rest);
    unsigned char buf[sizeof(in6_addr)];
    if (inet_pton(AF_INET, addr.c_str(), buf) == 1 || inet_pton(AF_INET6, addr.c_str(), buf) == 1) return addr;
  }
  return std::nullopt;
}

std::vector<std::string> read_nameservers(std::string_view conf) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (auto ns = read_nameserver(conf, pos)) out.push_back(std::move(*ns));
  return out;
}

std::optional<std::string> build_mx_query(std::string_view domain, uint16_t id) {
  while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  std::string q;
  q.reserve(domain.size() + 32);
  const char header[12] = {static_cast<char>(id >> 8), static_cast<char>(id & 0xFF), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  q.append(header, sizeof header);
  size_t start = 0;
  for (;;) {
    size_t dot = domain.find('.', start);
    std::string_view label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return std::nullopt;
    q += static_cast<char>(label.size());
    q += label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  const char tail[5] = {0, 0, 15, 0, 1};
  q.append(tail, sizeof tail);
  return q;
}

uint16_t mx_query_id() {
  auto pid = static_cast<uint32_t>(::getpid());
  auto secs = static_cast<uint32_t>(now_secs() & 0xFFFF);
  return static_cast<uint16_t>((pid ^ secs) & 0xFFFF);
}

int mx_socket_timeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return errno;
  return 0;
}

namespace {

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  std::ostringstream s;
  s << f.rdbuf();
  return f.bad() ? std::string() : s.str();
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// One name server: none when it gave no usable reply.
std::optional<std::vector<std::string>> ask(const std::string& server, std::string_view domain,
                                            const MxOptions& options) {
  sockaddr_storage local{}, remote{};
  socklen_t len;
  int family;
  in6_addr a6;
  in_addr a4;
  if (inet_pton(AF_INET, server.c_str(), &a4) == 1) {
    family = AF_INET;
    auto* r = reinterpret_cast<sockaddr_in*>(&remote);
    r->sin_family = AF_INET;
    r->sin_port = htons(options.port);
    r->sin_addr = a4;
    reinterpret_cast<sockaddr_in*>(&local)->sin_family = AF_INET;
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, server.c_str(), &a6) == 1) {
    family = AF_INET6;
    auto* r = reinterpret_cast<sockaddr_in6*>(&remote);
    r->sin6_family = AF_INET6;
    r->sin6_port = htons(options.port);
    r->sin6_addr = a6;
    reinterpret_cast<sockaddr_in6*>(&local)->sin6_family = AF_INET6;
    len = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }

  Fd s{::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return std::nullopt;
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&local), len) != 0) return std::nullopt;
  if (mx_socket_timeout(s.fd, options.timeout) != 0) return std::nullopt;
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&remote), len) != 0) return std::nullopt;

  uint16_t id = mx_query_id();
  auto query = build_mx_query(domain, id);
  if (!query) return std::nullopt;
  if (::send(s.fd, query->data(), query->size(), MSG_NOSIGNAL) < 0) return std::nullopt;

  std::string buf(4096, '\0');
  auto receive = [&]() -> ssize_t {
    for (;;) {
      ssize_t n = ::recv(s.fd, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  };
  ssize_t n = receive();
  if (n < 0) {
    if (::send(s.fd, query->data(), query->size(), MSG_NOSIGNAL) < 0) return std::nullopt;
    n = receive();
    if (n < 0) return std::nullopt;
  }
  return parse_mx_reply(std::string_view(buf.data(), static_cast<size_t>(n)), id);
}

}  // namespace

std::vector<std::string> lookup_mx(std::string_view domain) { return lookup_mx(domain, mx_options()); }

std::vector<std::string> lookup_mx(std::string_view domain, const MxOptions& options) {
  auto servers = read_nameservers(read_file(options.resolv_conf));
  if (servers.size() > 3) servers.resize(3);
  for (const auto& server : servers)
    if (auto hosts = ask(server, domain, options)) return std::move(*hosts);
  return {};
}

}  // namespace vrel::dns
