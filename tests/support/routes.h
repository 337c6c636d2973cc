#pragma once
// Routes provider-like names to loopback servers while the object lives:
//
//   test::ScopedRoutes routes;
//   routes.add("imap.example.test", 993, env.host, env.tls_port);   // name:port -> address:port
//   routes.add("smtp.example.test", 465, "127.0.0.1", fake.port());
//
// Every other name under example.test does not resolve; names elsewhere go to the system
// resolver. Header-only: include it from tests that link the network layer.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "net/routes.h"

namespace vrel::test {

class ScopedRoutes {
 public:
  ScopedRoutes() {
    auto table = table_;
    net::set_route_table([table](const std::string& host, uint16_t port) -> std::optional<net::Route> {
      std::lock_guard lock(table->mu);
      if (auto it = table->routes.find({host, port}); it != table->routes.end()) return it->second;
      const std::string suffix = "example.test";
      if (host.size() >= suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0)
        return net::Route{};
      return std::nullopt;
    });
  }
  ~ScopedRoutes() { net::set_route_table({}); }
  ScopedRoutes(const ScopedRoutes&) = delete;
  ScopedRoutes& operator=(const ScopedRoutes&) = delete;

  ScopedRoutes& add(const std::string& host, uint16_t port, const std::string& address, uint16_t to_port) {
    std::lock_guard lock(table_->mu);
    table_->routes[{host, port}] = net::Route{address, to_port};
    return *this;
  }

 private:
  struct Table {
    std::mutex mu;
    std::map<std::pair<std::string, uint16_t>, net::Route> routes;
  };
  std::shared_ptr<Table> table_ = std::make_shared<Table>();
};

}  // namespace vrel::test
