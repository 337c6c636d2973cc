#include <gtest/gtest.h>

#include "commands/dispatcher.h"
#include "state/login_problems.h"
#include "state_fixture.h"

using namespace vrel;

namespace {
std::string send(const std::shared_ptr<Managed>& m, const std::string& name, nlohmann::json args) {
  auto r = std::make_shared<test::RecordingResponder>();
  EXPECT_TRUE(dispatch_command(m, Request{name, std::move(args), false, r}));
  EXPECT_TRUE(r->wait());
  return r->text();
}
}  // namespace

TEST(AccountCommands, EmptyListsAndProviderInfo) {
  test::StateFixture f;
  auto m = std::make_shared<Managed>(Managed{f.state});
  EXPECT_EQ(send(m, "get_accounts", {}), "[]");
  EXPECT_EQ(send(m, "auth_problems", {}), "[]");
  EXPECT_EQ(send(m, "provider_info", {{"email", "nagon@okand-doman.se"}}), "null");
  EXPECT_EQ(send(m, "provider_info", {{"email", "  Anna@GMAIL.com  "}}).rfind(R"({"label":"Gmail","help":")", 0), 0u);
  EXPECT_NE(send(m, "provider_info", {{"email", "x@hotmail.com"}}).find(R"("label":"Microsoft")"), std::string::npos);
}

TEST(AccountCommands, AccountsAndProblemsAreListed) {
  Account a;
  a.id = a.email = "a@eget.se";
  a.name = "Anna";
  a.provider = "custom";
  a.imap_host = "imap.eget.se";
  a.imap_port = 993;
  a.smtp_host = "smtp.eget.se";
  a.smtp_port = 465;
  a.color = "#123456";
  a.label = "imap.eget.se";
  test::StateFixture f({a});
  auto m = std::make_shared<Managed>(Managed{f.state});
  auto accounts = nlohmann::ordered_json::parse(send(m, "get_accounts", {}));
  ASSERT_EQ(accounts.size(), 1u);
  std::vector<std::string> keys;
  for (auto& [k, v] : accounts[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "email", "provider", "imap_host", "imap_port", "smtp_host",
                                            "smtp_port", "color", "signature", "username", "label", "password_help",
                                            "app_password"}));
  set_auth_problem(*f.state, "a@eget.se");
  EXPECT_EQ(send(m, "auth_problems", {}), R"(["a@eget.se"])");
}
