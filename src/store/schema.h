#pragma once
#include <filesystem>
#include <string_view>

#include "store/sqlite.h"

namespace vrel::store {

// Opens "vrel.db", creates the tables, queues interrupted work again and migrates older files.
// Any failure closes the connection and is returned.
Result<Db> open_database(const std::filesystem::path& path);

Result<bool> messages_has_column(Db& db, std::string_view name);
// `table` is the program's own table name, never outside text.
Result<bool> table_has_column(Db& db, std::string_view table, std::string_view name);

}  // namespace vrel::store
