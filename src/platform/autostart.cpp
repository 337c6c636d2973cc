#include "platform/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>

#include "platform/dirs.h"
#include "util/utf8.h"

namespace vrel {

namespace {

std::mutex g_mu;
std::string g_program_override;

}  // namespace

std::optional<std::filesystem::path> autostart_entry_path() {
  auto config = xdg_config_home();
  if (!config) return std::nullopt;
  return *config / "autostart" / (std::string(APP_IDENTIFIER) + ".desktop");
}

std::string desktop_exec_quote(const std::string& arg) {
  // Quoting rule: inside double quotes, " ` $ and \ take a backslash.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // Then the value is a string: its backslashes and control characters are escaped, and a
  // percent sign is doubled so a launcher does not read it as a field code.
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '%': out += "%%"; break;
      default: out += c;
    }
  }
  return out;
}

std::string autostart_entry_text(const std::string& program_path) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Vrel\n"
         "Comment=Tirva e-postklient\n"
         "Exec=" + desktop_exec_quote(program_path) + " --autostart\n"
         "Icon=" + std::string(APP_IDENTIFIER) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::string own_program_path() {
  {
    std::lock_guard lock(g_mu);
    if (!g_program_override.empty()) return g_program_override;
  }
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

void set_own_program_path_for_tests(std::string path) {
  std::lock_guard lock(g_mu);
  g_program_override = std::move(path);
}

Status set_autostart_entry(bool enabled) {
  auto path = autostart_entry_path();
  if (!path) return AppError::other("ingen hemmapp hittades");
  std::error_code ec;
  if (!enabled) {
    std::filesystem::remove(*path, ec);
    if (ec) return AppError::other(path->string() + ": " + ec.message());
    return {};
  }
  const std::string program = own_program_path();
  if (program.empty()) return AppError::other("programmets sökväg kunde inte läsas");
  if (!is_valid_utf8(program)) return AppError::other("programmets sökväg är inte giltig UTF-8");

  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return AppError::other(path->parent_path().string() + ": " + ec.message());
  auto tmp = *path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return AppError::other(tmp.string() + ": " + std::strerror(errno));
    out << autostart_entry_text(program);
    out.flush();
    if (!out) {
      std::filesystem::remove(tmp, ec);
      return AppError::other(tmp.string() + ": kunde inte skrivas");
    }
  }
  std::filesystem::rename(tmp, *path, ec);
  if (ec) {
    std::error_code ignore;
    std::filesystem::remove(tmp, ignore);
    return AppError::other(path->string() + ": " + ec.message());
  }
  return {};
}

bool autostart_entry_exists() noexcept {
  try {
    auto path = autostart_entry_path();
    if (!path) return false;
    std::error_code ec;
    return std::filesystem::is_regular_file(*path, ec) && !ec;
  } catch (...) {
    return false;
  }
}

}  // namespace vrel
