#include "shell/app_context.h"

#include <charconv>
#include <stdexcept>

#include "build_config.h"
#include "shell/page_bridge.h"

namespace vrel {

std::string SemVer::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::string content_security_policy() {
  const std::string bridge = std::string(kPageScheme) + ": " + kPageOrigin;
  return "default-src 'self' " + bridge +
         "; img-src * data: blob:; media-src * data:; style-src 'self' 'unsafe-inline'; font-src * data:; "
         "script-src 'self'; connect-src " +
         bridge;
}

bool parse_semver(const std::string& text, SemVer& out) {
  unsigned parts[3];
  const char* p = text.data();
  const char* end = p + text.size();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return false;
      ++p;
    }
    // No leading zeros, as semantic versions require.
    if (p == end || (*p == '0' && p + 1 != end && p[1] >= '0' && p[1] <= '9')) return false;
    auto [next, ec] = std::from_chars(p, end, parts[i]);
    if (ec != std::errc() || next == p) return false;
    p = next;
  }
  if (p != end) return false;
  out = {parts[0], parts[1], parts[2]};
  return true;
}

AppContext build_app_context(AssetRecord assets) {
  AppContext ctx;
  AppConfig& c = ctx.config;
  c.product_name = "Vrel";
  c.version = build::kVersion;
  c.identifier = "se.tirva.vrel";

  c.windows.push_back(WindowConfig{});
  c.content_security_policy = content_security_policy();
  c.page_folder = "../ui";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.minimum_macos_version = "10.13";

  nlohmann::ordered_json updater;
  updater["endpoints"] = nlohmann::ordered_json::array({build::kUpdateEndpoint});
  updater["pubkey"] = build::kUpdatePubkey;
  updater["windows"] = {{"installMode", "passive"}};
  c.plugins["updater"] = std::move(updater);

  ctx.assets = std::move(assets);
  ctx.package.name = c.product_name;
  // The version comes from the build; one that does not parse is a broken build, and the
  // context thread's failure is how main hears of it.
  if (!parse_semver(c.version, ctx.package.version)) throw std::runtime_error("ogiltig version: " + c.version);
  ctx.package.description = "Tirva e-postklient";
  ctx.package.module_name = "vrel";

  ctx.icon = make_window_icon();
  ctx.page_scripts = {page_interface_script(ctx.package.version.text())};
  return ctx;
}

}  // namespace vrel
