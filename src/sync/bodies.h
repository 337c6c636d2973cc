#pragma once
#include <string>

#include "sync/connection.h"

namespace vrel {

// The message's raw bytes: from the store when they are there, else from the server over the
// interactive connection (then stored).
Result<std::string> fetch_body(AppState& state, const std::string& account, const std::string& folder, uint32_t uid);

// Fetches ahead of need the bodies of the 30 newest stored messages of the folder that have
// none (under 4,000,000 bytes), five per command. Failures are absorbed.
void prefetch_bodies(AppState& state, const std::string& account, const std::string& folder);

}  // namespace vrel
