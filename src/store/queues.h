#pragma once
#include "store/sqlite.h"

namespace vrel::store {

// Makes every waiting outbox row and every queued server operation due at once.
Status make_queues_due(Db& db);

}  // namespace vrel::store
