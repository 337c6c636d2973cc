#include "python_mail.h"

#include <fstream>
#include <regex>
#include <stdexcept>

#include "run_command.h"
#include "temp_dir.h"

namespace vrel::test {

namespace {
std::string b64decode(const std::string& s) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (char c : s) {
    auto p = chars.find(c);
    if (p == std::string::npos) continue;
    val = (val << 6) + static_cast<int>(p);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}
}  // namespace

nlohmann::json python_parse_mail(const std::string& raw) {
  TempDir dir;
  const auto path = dir.path() / "msg.eml";
  {
    std::ofstream f(path, std::ios::binary);
    f << raw;
  }
  auto r = run_command({"/usr/bin/python3", VREL_SOURCE_DIR "/tests/support/parse_mail.py", path.string()});
  if (r.status != 0) throw std::runtime_error("parse_mail.py failed");
  auto j = nlohmann::json::parse(r.out);
  auto decode = [](auto& self, nlohmann::json& m) -> void {
    for (auto& a : m["attachments"]) {
      a["bytes"] = b64decode(a["bytes"].get<std::string>());
      if (a.contains("message")) self(self, a["message"]);
    }
  };
  decode(decode, j);
  return j;
}

std::string mask_volatile(const std::string& raw) {
  std::string s = std::regex_replace(raw, std::regex("\r\nDate: [^\r]*"), "\r\nDate: DATE");
  s = std::regex_replace(s, std::regex("Message-ID: <[^>]*>"), "Message-ID: <ID>");
  s = std::regex_replace(s, std::regex("=_[A-Za-z0-9]{32}"), "BOUNDARY");
  return s;
}

}  // namespace vrel::test
