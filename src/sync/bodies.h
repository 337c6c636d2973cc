#pragma once
#include <string>
#include <string_view>

#include "sync/connection.h"

namespace vrel {

inline constexpr std::string_view NO_FOLDER_MESSAGE = "Mappen hittades inte.";
// The server's answer is bigger than the program takes for one message (64 MiB).
inline constexpr std::string_view MESSAGE_TOO_BIG_MESSAGE =
    "Vrelet är för stort för att öppnas i Vrel (mer än 64 MB).";

// The message's raw bytes: from the store when they are there, else from the server over the
// interactive connection (then stored).
Result<std::string> fetch_body(AppState& state, const std::string& account, const std::string& folder, uint32_t uid);

// Fetches ahead of need the bodies of the 30 newest stored messages of the folder that have
// none (under 4,000,000 bytes), five per command. Failures are absorbed.
void prefetch_bodies(AppState& state, const std::string& account, const std::string& folder);

}  // namespace vrel
