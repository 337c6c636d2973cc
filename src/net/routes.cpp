#include "net/routes.h"

#include <memory>
#include <mutex>

namespace vrel::net {

namespace {
std::mutex mu;
std::shared_ptr<const RouteTable> table;
}  // namespace

void set_route_table(RouteTable t) {
  std::lock_guard lock(mu);
  table = t ? std::make_shared<const RouteTable>(std::move(t)) : nullptr;
}

std::optional<Route> route_for(const std::string& host, uint16_t port) {
  std::shared_ptr<const RouteTable> t;
  {
    std::lock_guard lock(mu);
    t = table;
  }
  if (!t) return std::nullopt;
  return (*t)(host, port);
}

}  // namespace vrel::net
