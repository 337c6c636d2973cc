#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/sqlite.h"

namespace vrel::store {

// The account's own server folders as (key, label), in the order the database gives them.
// The caller holds the db lock.
Result<std::vector<std::pair<std::string, std::string>>> list_user_folders(Db& db, std::string_view account);

}  // namespace vrel::store
