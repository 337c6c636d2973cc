#pragma once
#include <string_view>

#include "store/sqlite.h"

namespace vrel::store {

// Sends an account's parked outbox rows (status 'password') again at once: back to
// 'queued', error cleared, due now. Rows in any other status are untouched.
Status release_parked_outbox(Db& db, std::string_view account);

}  // namespace vrel::store
