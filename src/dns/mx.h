#pragma once
// MX lookup: a small stub resolver of our own. It asks the name servers of the resolver
// configuration over UDP, one after the other, and reads the reply itself. It never fails:
// every trouble just means that no mail exchangers are known.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vrel::dns {

struct MxOptions {
  std::string resolv_conf = "/etc/resolv.conf";
  std::chrono::milliseconds timeout{3000};  // each receive
  uint16_t port = 53;
};
MxOptions& mx_options();

// The exchange hosts of the domain, lowest preference first (equal ones in answer order),
// lower-case. Empty when none are known.
std::vector<std::string> lookup_mx(std::string_view domain);
std::vector<std::string> lookup_mx(std::string_view domain, const MxOptions& options);

// The next "nameserver" address of the configuration text from `pos` on (pos moves past the
// lines read), or none at the end.
std::optional<std::string> read_nameserver(std::string_view conf, size_t& pos);
std::vector<std::string> read_nameservers(std::string_view conf);

// The query message, or none when the domain does not make a valid name.
std::optional<std::string> build_mx_query(std::string_view domain, uint16_t id);
uint16_t mx_query_id();

// None: no usable reply (ask the next server). A list, even empty: the answer.
std::optional<std::vector<std::string>> parse_mx_reply(std::string_view reply, uint16_t id);

// The name at `offset` and the offset just past it, or none when invalid.
std::optional<std::pair<std::string, size_t>> read_dns_name(std::string_view msg, size_t offset);

// SO_RCVTIMEO on the socket; 0 or the system error number.
int mx_socket_timeout(int fd, std::chrono::milliseconds timeout);

}  // namespace vrel::dns
