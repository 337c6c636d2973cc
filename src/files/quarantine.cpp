#include "files/quarantine.h"

#include <sys/xattr.h>

#include <cstdio>

#include "util/clock.h"

namespace vrel {

std::string quarantine_value(int64_t unix_seconds) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(unix_seconds < 0 ? 0 : unix_seconds));
  return std::string("0081;") + hex + ";Vrel;";
}

void set_quarantine(const std::filesystem::path& path, const FileOrigin& origin) {
  auto put = [&](const char* name, const std::string& value) {
    if (!value.empty()) (void)::lsetxattr(path.c_str(), name, value.data(), value.size(), 0);
  };
  put("user.vrel.quarantine", quarantine_value(now_secs()));
  put("user.xdg.origin.email.from", origin.from);
  put("user.xdg.origin.email.subject", origin.subject);
  put("user.xdg.origin.email.message-id", origin.message_id);
}

AppError no_app_error() { return AppError::other("Det finns inget program på datorn som kan öppna den här filen."); }

}  // namespace vrel
