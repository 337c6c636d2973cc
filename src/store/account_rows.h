#pragma once
#include <string_view>

#include "store/sqlite.h"

namespace vrel::store {

// Deletes every row of the account, table after table (messages, folder_state, contacts,
// outbox, pending_ops, user_folders), each statement on its own; the first failure stops.
Status delete_account_rows(Db& db, std::string_view account);

}  // namespace vrel::store
