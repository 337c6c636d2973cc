#pragma once
// Long crafted header text for the mail tests.
#include <cstddef>
#include <string>

namespace vrel::test {

// `s` written `n` times in a row.
inline std::string times(std::size_t n, const std::string& s) {
  std::string out;
  out.reserve(n * s.size());
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace vrel::test
