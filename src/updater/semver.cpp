/*
 * Parses semantic versions and orders them. The parser works from the outside in: it cuts off
 * build metadata, then the pre-release part, and reads what is left as exactly three numbers. It
 * is strict, and the comparison leans on that: numeric identifiers that come out of the parser fit
 * in 64 bits, so they are converted again there without a check.
 */
#include "updater/semver.h"

#include <charconv>

namespace vrel::updater {

namespace {

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A numeric part: digits, no leading zero (except "0" itself), fits in 64 bits.
bool parse_number(std::string_view s, uint64_t& out) {
  // The all-digits test shuts out signs and empty text; from_chars then reports overflow, so
  // 18446744073709551616 is refused.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool split_idents(std::string_view s, std::vector<std::string>& out) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches a leading, doubled or trailing dot: "rc..1" and "rc." both refuse.
    if (id.empty()) return false;
    for (char c : id)
      if (!is_ident_char(c)) return false;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  Version v;
  std::string_view core = text;
  // The plus is sought first because build metadata may itself contain hyphens: in 1.2.3+a-b the
  // hyphen starts no pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    std::vector<std::string> build;
    if (!split_idents(core.substr(plus + 1), build)) return std::nullopt;
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    if (!split_idents(core.substr(dash + 1), v.pre)) return std::nullopt;
    for (const auto& id : v.pre) {
      uint64_t n;
      if (all_digits(id) && !parse_number(id, n)) return std::nullopt;  // numeric ids: no leading zero
    }
    core = core.substr(0, dash);
  }
  auto d1 = core.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  auto d2 = core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  if (!parse_number(core.substr(0, d1), v.major) || !parse_number(core.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(core.substr(d2 + 1), v.patch))
    return std::nullopt;
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release ranks above its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    bool xn = all_digits(x), yn = all_digits(y);
    // Compared as numbers, rc.9 ranks below rc.10; as text it would rank above.
    if (xn && yn) {
      uint64_t p = 0, q = 0;
      std::from_chars(x.data(), x.data() + x.size(), p);
      std::from_chars(y.data(), y.data() + y.size(), q);
      if (p != q) return p < q ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (int c = x.compare(y); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  // With all shared identifiers equal, the longer list ranks higher: 1.0.0-rc is below 1.0.0-rc.1.
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

}  // namespace vrel::updater
