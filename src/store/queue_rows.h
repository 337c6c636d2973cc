#pragma once
// The statements both queues (outbox rows and pending server operations) run alike.
#include <cstdint>
#include <string_view>
#include <vector>

#include "store/sqlite.h"

namespace vrel::store::queue_rows {

// The ids a one-column SELECT answers for ?1 = now, in its order.
Result<std::vector<int64_t>> due_ids(Db& db, std::string_view sql, int64_t now);
// Runs a conditional UPDATE or DELETE of one row (?1 = its id); true when it changed the row,
// which then belongs to the caller alone.
Result<bool> take(Db& db, std::string_view sql, int64_t id);
// Runs a statement on one row (?1 = its id).
Status run(Db& db, std::string_view sql, int64_t id);

}  // namespace vrel::store::queue_rows
