#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace vrel {

// Sends the launcher-entry "Update" signal (count, count-visible) that docks and task bars on
// Linux read for an application's badge. Best effort: without a session bus nothing happens.
void send_launcher_badge(const std::string& desktop_id, std::optional<uint32_t> count) noexcept;

}  // namespace vrel
