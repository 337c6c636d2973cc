#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/sqlite.h"

namespace vrel::store {

// The statements of folder synchronisation, header fetch and body fetch. The caller holds the
// db lock; every statement commits by itself.

struct LocalFlags {
  bool seen = false;
  bool answered = false;
  bool transient = false;
};

Result<std::optional<uint32_t>> stored_uidvalidity(Db& db, std::string_view account, std::string_view folder);
// Drops every row of the folder and records the new UIDVALIDITY.
Status reset_folder(Db& db, std::string_view account, std::string_view folder, uint32_t uidvalidity);
// Deletes every row of the folder; answers how many went.
Result<int64_t> delete_folder_messages(Db& db, std::string_view account, std::string_view folder);
Result<std::unordered_map<uint32_t, LocalFlags>> local_flags(Db& db, std::string_view account, std::string_view folder);
Status update_flags(Db& db, std::string_view account, std::string_view folder, uint32_t uid, bool seen, bool answered);
Result<std::vector<uint32_t>> stored_uids_from(Db& db, std::string_view account, std::string_view folder, uint32_t lowest);
Result<int64_t> delete_message(Db& db, std::string_view account, std::string_view folder, uint32_t uid);

// One row of the header fetch.
struct HeaderRow {
  std::string account, folder;
  uint32_t uid = 0;
  std::string from_name, from_addr, to_json, cc_json, subject;
  int64_t date = 0;
  bool seen = false, has_att = false;
  uint32_t size = 0;
  std::string message_id;
  bool transient = false, answered = false;
  std::string in_reply_to;
  bool has_header = true;  // false: the answer carried no header section
};
// Inserts a new row; a stored row keeps its header columns and takes the new flags (and the
// new in_reply_to, unless the answer carried no header section).
Status upsert_header_row(Db& db, const HeaderRow& row);

// Rows worth fetching the body of ahead of need: no body, not transient, under 4,000,000
// bytes, newest first.
Result<std::vector<uint32_t>> prefetch_candidates(Db& db, std::string_view account, std::string_view folder, int limit);
Status store_raw(Db& db, std::string_view account, std::string_view folder, uint32_t uid, std::string_view raw);

// The account's stored user folders, (key, label), in the table's order.
Result<std::vector<std::pair<std::string, std::string>>> stored_user_folders(Db& db, std::string_view account);
// Replaces the account's user folders; the rows of folders that went are deleted with them.
Status replace_user_folders(Db& db, std::string_view account, const std::vector<std::string>& gone_keys,
                            const std::vector<std::pair<std::string, std::string>>& folders);

}  // namespace vrel::store
