#pragma once
#include <cstdint>
#include <string>

#include "state/app_state.h"

namespace vrel {

inline constexpr const char* DANGEROUS_ATTACHMENT_MESSAGE =
    "Den här bilagan är ett program eller liknande som kan skada datorn, så Vrel öppnar och sparar den inte.";

// Writes the attachment into the private attachment folder ("{uid}-{index}") and hands it to
// the desktop's default application. Programs and scripts are refused before anything is written.
Status open_attachment_body(AppState& state, const std::string& account, const std::string& folder, uint32_t uid,
                            uint64_t index);

// Saves the attachment into the user's download folder under the first free name; answers that
// name (the last path component only).
Result<std::string> save_attachment_body(AppState& state, const std::string& account, const std::string& folder,
                                         uint32_t uid, uint64_t index);

}  // namespace vrel
