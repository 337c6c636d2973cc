#include <gtest/gtest.h>

#include "sync/folder_roles.h"

using namespace vrel;
using imap::ListEntry;

namespace {

struct Created {
  std::vector<std::string> names;
  std::set<std::string> refuse;
  std::function<bool(const std::string&)> fn() {
    return [this](const std::string& n) {
      names.push_back(n);
      return !refuse.count(n);
    };
  }
};

ListEntry mb(std::string name, std::vector<std::string> attrs = {}, std::optional<std::string> delim = "/") {
  return {std::move(attrs), std::move(delim), std::move(name)};
}

}  // namespace

TEST(FolderRoles, GmailLayout) {
  Created c;
  auto d = assign_folder_roles({mb("INBOX"), mb("[Gmail]", {"\\Noselect"}), mb("[Gmail]/Sent Mail", {"\\Sent"}),
                                mb("[Gmail]/All Mail", {"\\All"}), mb("[Gmail]/Spam", {"\\Junk"}),
                                mb("[Gmail]/Drafts", {"\\Drafts"}), mb("[Gmail]/Trash", {"\\Trash"}), mb("Kvitton")},
                               c.fn());
  EXPECT_EQ(d.roles, (RoleMap{{"inbox", "INBOX"}, {"sent", "[Gmail]/Sent Mail"}, {"drafts", "[Gmail]/Drafts"},
                              {"trash", "[Gmail]/Trash"}, {"spam", "[Gmail]/Spam"}}));
  EXPECT_EQ(d.user_folders, (std::vector<UserFolder>{{"u:Kvitton", "Kvitton"}}));
  EXPECT_TRUE(c.names.empty());
}

TEST(FolderRoles, EverythingUnderInboxCreatesWithPrefix) {
  Created c;
  auto d = assign_folder_roles({mb("INBOX", {}, "."), mb("INBOX.Sent", {}, "."), mb("INBOX.Kvitton", {}, ".")}, c.fn());
  EXPECT_EQ(c.names, (std::vector<std::string>{"INBOX.Drafts", "INBOX.Trash"}));
  EXPECT_EQ(d.roles.at("sent"), "INBOX.Sent");
  EXPECT_EQ(d.roles.at("drafts"), "INBOX.Drafts");
  EXPECT_EQ(d.user_folders, (std::vector<UserFolder>{{"u:INBOX.Kvitton", "Kvitton"}}));
}

TEST(FolderRoles, OnlyInboxCreatesThreeAndARefusedCreateLeavesTheRoleOut) {
  Created c;
  c.refuse = {"Drafts"};
  auto d = assign_folder_roles({mb("INBOX")}, c.fn());
  EXPECT_EQ(c.names, (std::vector<std::string>{"Sent", "Drafts", "Trash"}));
  EXPECT_EQ(d.roles, (RoleMap{{"inbox", "INBOX"}, {"sent", "Sent"}, {"trash", "Trash"}}));
  EXPECT_EQ(d.refused, (std::vector<RefusedFolder>{{"drafts", "Drafts", ""}}));
}

TEST(FolderRoles, NamesAttributesAndPrecedence) {
  Created c;
  auto d = assign_folder_roles({mb("INBOX"), mb("Skickade objekt"), mb("Papperskorgen"), mb("Skr&AOQ-ppost"),
                                mb("Utkast"), mb("Trash"), mb("inbox"), mb("Deleted Items")},
                               c.fn());
  EXPECT_EQ(d.roles.at("sent"), "Skickade objekt");
  EXPECT_EQ(d.roles.at("trash"), "Papperskorgen");  // listed first
  EXPECT_EQ(d.roles.at("spam"), "Skr&AOQ-ppost");
  EXPECT_EQ(d.roles.at("drafts"), "Utkast");
  EXPECT_EQ(d.user_folders, (std::vector<UserFolder>{{"u:Trash", "Trash"}, {"u:Deleted Items", "Deleted Items"}}));

  auto e = assign_folder_roles({mb("INBOX"), mb("Trash"), mb("Bin", {"\\Trash"}), mb("SKRÄP")}, c.fn());
  EXPECT_EQ(e.roles.at("trash"), "Bin");
  EXPECT_EQ(e.roles.at("spam"), "SKRÄP");
  EXPECT_EQ(e.user_folders.front(), (UserFolder{"u:Trash", "Trash"}));
}

TEST(FolderRoles, NestedLabels) {
  struct Case {
    const char* name;
    const char* label;
  } cases[] = {{"Arkiv/2023/Kvitton", "Arkiv › 2023 › Kvitton"},
               {"Projekt//A", "Projekt › A"},
               {"INBOX/Resor", "Resor"},
               {"INBOX/", "INBOX"},
               {"Fakturor &- kvitton", "Fakturor & kvitton"}};
  for (const auto& c : cases) EXPECT_EQ(user_folder_label(c.name, "/"), c.label) << c.name;
}
