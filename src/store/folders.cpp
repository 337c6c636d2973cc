#include "store/folders.h"

#include "store/message_list.h"

namespace vrel::store {

Result<std::vector<std::pair<std::string, std::string>>> list_user_folders(Db& db, std::string_view account) {
  auto st = db.cached("SELECT key, label FROM user_folders WHERE account=?1");
  if (!st) return st.error();
  (*st)->bind(1, account);
  auto rows = collect_rows(**st, text_pair_row);
  (*st)->reset();
  return rows;
}

}  // namespace vrel::store
