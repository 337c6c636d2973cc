#pragma once
#include <cstdint>
#include <string>

namespace vrel {

// The window title for an unread total: "Vrel", "Vrel – 1 oläst", "Vrel – {n} olästa".
std::string unread_title(uint32_t count);

}  // namespace vrel
