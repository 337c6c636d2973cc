#pragma once
#include <cstdint>

#include "store/sqlite.h"

namespace vrel::store {

// Takes back a queued operation; false when there is no such row or a pass already claimed it.
Result<bool> delete_queued_op(Db& db, int64_t id);

}  // namespace vrel::store
