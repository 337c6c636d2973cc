// A fresh account on a server that keeps personal folders under "INBOX." with "." between
// names and holds only INBOX: discovery makes the missing folders there, and the trash works.
#include <gtest/gtest.h>

#include "mailserver_helpers.h"
#include "state/passwords.h"
#include "state_fixture.h"
#include "sync/folder_sync.h"
#include "sync/pending_ops.h"
#include "test_account.h"

using namespace vrel;

TEST(NamespacePrefix, MissingFoldersAreMadeUnderThePrefixAndATrashedMessageLandsThere) {
  VREL_REQUIRE_MAILSERVER(env);
  if (env.prefix_host.empty()) GTEST_SKIP() << "the test servers have no prefix Dovecot";
  const auto server = test::MailServer::Prefix;
  const std::string user = env.sync_users.at(2);
  ASSERT_TRUE(test::mailserver_clear(user, server));
  ASSERT_TRUE(test::mailserver_seed_generated(user, "INBOX", 2, "", server));
  ASSERT_EQ(test::mailserver_folders(user, server), std::vector<std::string>{"INBOX"});

  test::StateFixture f({test::custom_account(user, env.prefix_host, env.prefix_tls_port)});
  remember_password(*f.state, user, test::mailserver_password(user));
  auto synced = sync_folder(*f.state, user, "inbox");
  ASSERT_TRUE(synced.ok()) << synced.error().message;
  EXPECT_EQ(f.state->folder_roles.at(user), (RoleMap{{"inbox", "INBOX"}, {"sent", "INBOX.Sent"},
                                                     {"drafts", "INBOX.Drafts"}, {"trash", "INBOX.Trash"}}));
  auto folders = test::mailserver_folders(user, server);
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::string>{"INBOX", "INBOX.Drafts", "INBOX.Sent", "INBOX.Trash"}));

  const uint32_t second = test::mailserver_messages(user, "INBOX", server).at(1).uid;
  ASSERT_TRUE(enqueue_trash(*f.state, user, "inbox", second).ok());
  f.exec("UPDATE pending_ops SET run_after=0");
  run_pending_ops(*f.state);
  EXPECT_EQ(f.scalar("SELECT count(*) FROM pending_ops"), 0);
  const auto trash = test::mailserver_messages(user, "INBOX.Trash", server);
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_NE(trash[0].raw.find("Subject: Meddelande 2"), std::string::npos);
  EXPECT_EQ(test::mailserver_messages(user, "INBOX", server).size(), 1u);
}
