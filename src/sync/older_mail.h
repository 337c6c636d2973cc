#pragma once
#include <cstdint>
#include <string>

#include "core/result.h"
#include "state/app_state.h"

namespace vrel {

// Older mail is loaded this many messages at a time.
inline constexpr size_t LOAD_MORE_BATCH = 100;

// Stores the next (at most 100) messages below the folder's oldest stored one; answers how
// many were stored, 0 when there was nothing older.
Result<uint64_t> load_more_body(AppState& state, const std::string& account, const std::string& folder);

// Synchronises the folder at once; "mail-changed" when its stored messages changed.
Status refresh_body(AppState& state, const std::string& account, const std::string& folder);

}  // namespace vrel
