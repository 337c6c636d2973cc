#include "state/accounts_access.h"

#include <gtest/gtest.h>

#include "state_fixture.h"

namespace vrel {
namespace {

Account named(const char* id) {
  Account a;
  a.id = id;
  a.email = id;
  a.provider = "custom";
  return a;
}

TEST(AccountsAccess, ExactLookupAndListOrder) {
  test::StateFixture f({named("b@x.se"), named("a@x.se")});
  auto& st = *f.state;
  auto a = account_by_id(st, "a@x.se");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->id, "a@x.se");
  a->name = "ändrad";  // a copy: the list is untouched
  EXPECT_EQ(st.accounts[1].name, "");

  for (const char* missing : {"A@x.se", "a@x.se ", "c@x.se", ""}) {
    auto r = account_by_id(st, missing);
    ASSERT_FALSE(r.ok()) << missing;
    EXPECT_EQ(r.error(), AppError::other("Kontot finns inte längre.")) << missing;
  }
  EXPECT_EQ(account_ids(st), (std::vector<std::string>{"b@x.se", "a@x.se"}));
}

}  // namespace
}  // namespace vrel
