#include "accounts/address.h"

#include "util/text.h"

namespace vrel {

std::string address_domain(std::string_view address) {
  auto at = address.rfind('@');
  auto domain = at == std::string_view::npos ? address : address.substr(at + 1);
  return ascii_lower(trim(domain));
}

}  // namespace vrel
