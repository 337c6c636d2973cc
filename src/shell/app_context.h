#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shell/asset_table.h"
#include "shell/window_icon.h"

namespace vrel {

// The program's one window. Sizes are logical pixels.
struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";  // asset key "/index.html"
  std::string title = "Vrel";
  double width = 1320, height = 860;
  double min_width = 1000, min_height = 620;
  bool centred = true;
  bool resizable = true, maximisable = true, minimisable = true, closable = true;
  bool visible = true, focused = true, decorations = true;
  bool zoom_hotkeys = false;       // page zoom by keyboard shortcuts
  bool private_storage = false;    // local storage persists between runs
  bool scripts_enabled = true;
  bool file_drop = true;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  std::string page_folder;
  std::vector<std::string> bundle_icons;
  std::string minimum_macos_version;
  nlohmann::ordered_json plugins;  // {"updater": UpdaterConfig}
};

struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
  std::string text() const;
};

struct PackageRecord {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string module_name;
};

// Everything the shell needs, fixed when the program is built.
struct AppContext {
  AppConfig config;
  PackageRecord package;
  WindowIcon icon;
  AssetRecord assets;
  std::vector<std::string> page_scripts;  // injected at document start, top frame only

  const WindowConfig& main_window() const { return config.windows.front(); }
};

// The page's bridge lives on our own scheme: the page is served from this origin and the
// policy names it where the bridge addresses go.
inline constexpr const char* kPageScheme = "vrel";
inline constexpr const char* kPageOrigin = "vrel://main";

std::string content_security_policy();

// "1.2.3" without pre-release or build parts; false for anything else.
bool parse_semver(const std::string& text, SemVer& out);

// Builds the context around the page files from main. Straight-line code: every value is fixed.
AppContext build_app_context(AssetRecord assets);

}  // namespace vrel
