#include <gtest/gtest.h>

#include <map>

#include "list_fixture.h"
#include "store/message_list.h"

using namespace vrel;
using namespace vrel::store;

namespace {

using Counts = std::vector<std::pair<std::string, uint32_t>>;

struct UnreadCounts : test::StoreFixture {
  std::map<std::string, uint32_t> per_folder(const std::string& account) {
    auto r = folder_unread(db, account);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return {r->begin(), r->end()};
  }
};

}  // namespace

TEST_F(UnreadCounts, InboxAndUserFoldersOnly) {
  int uid = 0;
  for (const char* folder : {"inbox", "inbox", "u:Jobb", "u:Jobb/Kunder", "sent", "drafts", "trash", "spam", "x:inbox"})
    add({.folder = folder, .uid = ++uid});
  add({.folder = "inbox", .uid = ++uid, .seen = 1});
  add({.folder = "u:Jobb", .uid = ++uid, .transient = 1});
  add({.account = "b@x.se", .folder = "inbox", .uid = 1, .seen = 1});

  EXPECT_EQ(unread_counts(db, {"b@x.se", "me@x.se", "none@x.se"}),
            (Counts{{"b@x.se", 0}, {"me@x.se", 4}, {"none@x.se", 0}}));
  EXPECT_TRUE(unread_counts(db, {}).empty());
  EXPECT_EQ(per_folder("me@x.se"), (std::map<std::string, uint32_t>{{"inbox", 2}, {"u:Jobb", 1}, {"u:Jobb/Kunder", 1}}));
  EXPECT_TRUE(per_folder("b@x.se").empty());
}

TEST_F(UnreadCounts, CountsFollowPendingOperations) {
  add({.folder = "u:Jobb", .uid = 1});
  add({.folder = "u:Jobb", .uid = 2});
  exec("INSERT INTO pending_ops(id, account, folder, uid, op, run_after) VALUES(1,'me@x.se','u:Jobb',1,'trash',0)");
  EXPECT_EQ(account_unread(db, "me@x.se").value(), 1u);
  EXPECT_EQ(per_folder("me@x.se"), (std::map<std::string, uint32_t>{{"u:Jobb", 1}}));
  exec("DELETE FROM pending_ops");
  EXPECT_EQ(account_unread(db, "me@x.se").value(), 2u);
  EXPECT_EQ(per_folder("me@x.se"), (std::map<std::string, uint32_t>{{"u:Jobb", 2}}));
}
