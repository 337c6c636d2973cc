#pragma once
#include <filesystem>
#include <optional>

namespace vrel {

// $XDG_DATA_HOME, or ~/.local/share; none when neither can be found.
std::optional<std::filesystem::path> xdg_data_home();
std::optional<std::filesystem::path> xdg_config_home();

inline constexpr const char* APP_IDENTIFIER = "se.tirva.vrel";

}  // namespace vrel
