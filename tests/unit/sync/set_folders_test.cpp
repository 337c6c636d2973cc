// Storing a discovery: the roles in memory, the user folders in the store, the rows of a folder
// that vanished purged with it, and "folders-changed" only when the stored list changed.
#include <gtest/gtest.h>

#include "state_fixture.h"
#include "test_account.h"
#include "sync/folders.h"

using namespace vrel;

TEST(SetFolders, PurgesAVanishedFolderAndTellsThePageOnlyOfChanges) {
  const std::string a = "anna@exempel.test";
  test::StateFixture f({test::custom_account(a, "127.0.0.1", 993)});
  DiscoveredFolders two;
  two.roles = {{"inbox", "INBOX"}, {"trash", "Trash"}};
  two.user_folders = {{"u:Kvitton", "Kvitton"}, {"u:Resor", "Resor"}};
  ASSERT_EQ(two.user_folders.size(), 2u);
  set_folders(*f.state, a, two);
  EXPECT_EQ(f.shell->events_named("folders-changed").size(), 1u);
  EXPECT_EQ(f.state->folder_roles.at(a).at("trash"), "Trash");
  f.exec("INSERT INTO messages(account, folder, uid) VALUES('" + a + "','u:Resor',1),('" + a + "','u:Resor',2),('" + a +
         "','u:Kvitton',3)");
  f.exec("INSERT INTO folder_state VALUES('" + a + "','u:Resor',9),('" + a + "','u:Kvitton',9)");

  // The same list again: nothing written, no event.
  set_folders(*f.state, a, two);
  EXPECT_EQ(f.shell->events_named("folders-changed").size(), 1u);
  EXPECT_EQ(f.scalar("SELECT count(*) FROM messages"), 3);

  // Resor vanished on the server: its rows and its UIDVALIDITY go with it, and the page is told.
  DiscoveredFolders one;
  one.roles = {{"inbox", "INBOX"}};
  one.user_folders = {{"u:Kvitton", "Kvitton"}};
  set_folders(*f.state, a, one);
  EXPECT_EQ(f.shell->events_named("folders-changed").size(), 2u);
  EXPECT_EQ(f.scalar("SELECT count(*) FROM messages WHERE folder='u:Resor'"), 0);
  EXPECT_EQ(f.scalar("SELECT count(*) FROM folder_state WHERE folder='u:Resor'"), 0);
  EXPECT_EQ(f.scalar("SELECT count(*) FROM messages WHERE folder='u:Kvitton'"), 1);
  EXPECT_EQ(f.scalar("SELECT count(*) FROM user_folders"), 1);
  EXPECT_EQ(f.state->folder_roles.at(a).count("trash"), 0u);  // the role map is replaced whole
}
