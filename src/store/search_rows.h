#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "store/sqlite.h"

namespace vrel::store {

// The lowest UID of the folder's ordinary (non-transient) rows; none when there is none or the
// value is not a 32-bit UID. The caller holds the db lock.
Result<std::optional<uint32_t>> lowest_stored_uid(Db& db, std::string_view account, std::string_view folder);

}  // namespace vrel::store
