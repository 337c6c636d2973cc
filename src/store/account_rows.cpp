#include "store/account_rows.h"

#include <array>
#include <string>

namespace vrel::store {

Status delete_account_rows(Db& db, std::string_view account) {
  static constexpr std::array<std::string_view, 6> tables = {"messages", "folder_state", "contacts",
                                                             "outbox",   "pending_ops",  "user_folders"};
  for (auto table : tables) {
    auto st = db.prepare("DELETE FROM " + std::string(table) + " WHERE account=?1");
    if (!st) return st.error();
    st->bind(1, account);
    if (auto r = st->run(); !r) return r;
  }
  return {};
}

}  // namespace vrel::store
