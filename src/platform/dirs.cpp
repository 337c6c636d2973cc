#include "platform/dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace vrel {

namespace {
std::optional<std::filesystem::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

std::optional<std::filesystem::path> xdg_dir(const char* var, const char* fallback) {
  // XDG's base directory rules ignore relative paths.
  if (const char* v = std::getenv(var); v && *v == '/') return std::filesystem::path(v);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / fallback;
}
}  // namespace

std::optional<std::filesystem::path> xdg_data_home() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }
std::optional<std::filesystem::path> xdg_config_home() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

}  // namespace vrel
