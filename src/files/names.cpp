#include "files/names.h"

#include <algorithm>
#include <array>

#include "util/text.h"
#include "util/utf8.h"

namespace vrel {

namespace {

bool is_invisible(char32_t c) {
  return c == 0x061C || c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

constexpr std::array<const char*, 74> DANGEROUS_EXTENSIONS = {
    "exe", "com", "scr", "pif", "cpl", "msi", "msp", "mst", "msix", "msixbundle", "appx", "appxbundle",
    "appref-ms", "application", "gadget", "dll", "ocx", "sys", "drv", "jar", "bat", "cmd", "js", "jse",
    "vbs", "vbe", "wsf", "wsh", "wsc", "hta", "ps1", "ps1xml", "psm1", "psd1", "msh", "msh1", "msh2",
    "mshxml", "sct", "py", "pyw", "pl", "rb", "lnk", "url", "scf", "inf", "reg", "settingcontent-ms",
    "library-ms", "search-ms", "chm", "xll", "mht", "mhtml", "website", "iso", "img", "vhd", "vhdx", "app",
    "command", "tool", "pkg", "mpkg", "dmg", "sh", "csh", "ksh", "terminal", "workflow", "scpt", "scptd",
    "applescript"};

// What the Linux desktop's default application would run or install: launchers, shell scripts,
// self-running archives and package files.
constexpr std::array<const char*, 17> LINUX_DANGEROUS_EXTENSIONS = {
    "desktop", "kdelnk", "run", "appimage", "deb", "udeb", "rpm", "snap", "flatpak",
    "flatpakref", "flatpakrepo", "jnlp", "bash", "zsh", "fish", "pyz", "pyzw"};

// Trims full stops and Unicode white space from both ends, repeatedly.
std::string_view trim_dots_and_space(std::string_view s) {
  for (;;) {
    std::string_view t = trim(s);
    while (!t.empty() && t.front() == '.') t.remove_prefix(1);
    while (!t.empty() && t.back() == '.') t.remove_suffix(1);
    if (t.size() == s.size()) return t;
    s = t;
  }
}

// The longest prefix of s of at most n bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

std::string strip_invisible_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    int n = utf8_sequence(text, i);
    if (n < 0) {
      out.append(text.substr(i, static_cast<size_t>(-n)));  // not text; left for the caller to judge
      i += static_cast<size_t>(-n);
      continue;
    }
    char32_t cp;
    utf8_decode_at(text, i, cp);
    if (!is_invisible(cp)) out.append(text.substr(i, static_cast<size_t>(n)));
    i += static_cast<size_t>(n);
  }
  return out;
}

std::pair<std::string, std::string> split_extension(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string fit_file_name(std::string_view stem, std::string_view suffix, size_t max_bytes) {
  if (stem.size() + suffix.size() <= max_bytes) return std::string(stem) + std::string(suffix);
  if (suffix.size() + 1 > max_bytes) return std::string(utf8_prefix(std::string(stem) + std::string(suffix), max_bytes));
  return std::string(utf8_prefix(stem, max_bytes - suffix.size())) + std::string(suffix);
}

std::string safe_file_name(std::string_view name) {
  std::string text = strip_invisible_chars(utf8_lossy(name));
  std::string replaced;
  replaced.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    size_t len = utf8_decode_at(text, i, cp);
    if (len == 0) len = 1, cp = 0xFFFD;
    bool swap = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
    switch (cp) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|': swap = true; break;
      default: break;
    }
    if (swap) replaced += '_';
    else replaced.append(text, i, len);
    i += len;
  }
  std::string clean(trim_dots_and_space(replaced));
  if (clean.empty()) return "bilaga";
  // Linux refuses a file-name component longer than 255 bytes.
  if (clean.size() > 255) {
    auto [stem, ext] = split_extension(clean);
    if (ext.size() > 32) stem = clean, ext.clear();
    clean = std::string(trim_dots_and_space(fit_file_name(stem, ext)));
    if (clean.empty()) return "bilaga";
  }
  return clean;
}

bool is_dangerous_attachment(std::string_view name) {
  std::string clean = ascii_lower(safe_file_name(name));
  size_t dot = clean.rfind('.');
  if (dot == std::string::npos) return false;
  std::string_view ext = std::string_view(clean).substr(dot + 1);
  auto match = [&](const char* e) { return ext == e; };
  return std::any_of(DANGEROUS_EXTENSIONS.begin(), DANGEROUS_EXTENSIONS.end(), match) ||
         std::any_of(LINUX_DANGEROUS_EXTENSIONS.begin(), LINUX_DANGEROUS_EXTENSIONS.end(), match);
}

}  // namespace vrel
