#pragma once
// The one place where a host name and port become the address that is connected to. The real
// program always asks getaddrinfo; tests install a route table so provider-like names
// ("imap.example.test") reach loopback servers. TLS still checks the name that was asked for.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vrel::net {

struct Route {
  std::string address;  // numeric IPv4 or IPv6; empty means the name does not resolve
  uint16_t port = 0;
};

// Answers a route for (host, port), or none to let the system resolver decide.
using RouteTable = std::function<std::optional<Route>(const std::string& host, uint16_t port)>;

// Installs (or, with an empty table, removes) the route table for the whole process.
void set_route_table(RouteTable table);

// The route for (host, port) when a table is installed and knows it.
std::optional<Route> route_for(const std::string& host, uint16_t port);

}  // namespace vrel::net
