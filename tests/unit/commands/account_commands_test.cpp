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

// The page sends the port text as a number; whatever number it is, the person reads a Swedish
// sentence. Only a value that is no integer at all (which the page never sends) gets the
// dispatcher's own argument error.
TEST(AccountCommands, EveryCommandThatTakesServersChecksThePorts) {
  Account a;
  a.id = a.email = "a@eget.se";
  a.name = "Anna";
  a.provider = "custom";
  a.imap_host = a.smtp_host = "127.0.0.1";
  a.imap_port = 993;
  a.smtp_port = 465;
  test::StateFixture f({a});
  auto m = std::make_shared<Managed>(Managed{f.state});

  const std::string range_in =
      R"({"kind":"input","message":"Portnumret för inkommande e-post måste vara ett tal från 1 till 65535 (vanligast är 993)."})";
  const std::string range_out =
      R"({"kind":"input","message":"Portnumret för utgående e-post måste vara ett tal från 1 till 65535 (vanligast är 465 eller 587)."})";
  const std::string missing =
      R"({"kind":"input","message":"Skriv ett portnummer (vanligast är 993 för inkommande och 465 för utgående)."})";
  // An accepted port reaches the connection test: nothing listens there on loopback.
  auto refused = [](const char* port) {
    return std::string(R"({"kind":"input","message":"Servern ”127.0.0.1” för inkommande e-post svarar inte på port )") +
           port + R"(. Kontrollera portnumret."})";
  };
  auto arg_error = [](const char* cmd, const char* reason) {
    return std::string(R"("invalid args `servers` for command `)") + cmd + "`: " + reason + R"(")";
  };
  struct Case {
    const char* port;  // JSON text
    std::string in;    // the answer with this incoming port
    std::string out;   // the answer with this outgoing port and a valid incoming one ("": not sent)
  };
  const Case cases[] = {
      {"0", missing, missing},
      {"1", refused("1"), ""},
      {"65535", refused("65535"), ""},
      {"65536", range_in, range_out},
      {"99999", range_in, range_out},
      {"-1", range_in, range_out},
      {"-65535", range_in, range_out},
      {"100000000000000000000", range_in, range_out},
      {"993.5", "floating point `993.5`", "floating point `993.5`"},
      {"\"993\"", R"(string \"993\")", R"(string \"993\")"},
  };
  for (const char* cmd : {"add_account", "change_servers"}) {
    auto send_with = [&](const std::string& imap_port, const std::string& smtp_port) {
      auto servers = nlohmann::json::parse(R"({"imap_host":"127.0.0.1","imap_port":)" + imap_port +
                                           R"(,"smtp_host":"127.0.0.1","smtp_port":)" + smtp_port + "}");
      nlohmann::json args = std::string(cmd) == "add_account"
                                ? nlohmann::json{{"name", "Bo"}, {"email", "bo@eget.se"}, {"password", "pw"}}
                                : nlohmann::json{{"id", "a@eget.se"}, {"password", "pw"}};
      args["servers"] = servers;
      return send(m, cmd, args);
    };
    for (const auto& c : cases) {
      auto want = [&](const std::string& w) {
        return w.rfind("{", 0) == 0 ? w : arg_error(cmd, ("invalid type: " + w + ", expected u16").c_str());
      };
      EXPECT_EQ(send_with(c.port, "465"), want(c.in)) << cmd << " incoming " << c.port;
      if (!c.out.empty()) {
        EXPECT_EQ(send_with("993", c.port), want(c.out)) << cmd << " outgoing " << c.port;
      }
    }
  }
  // Nothing was stored: the one account is as it was.
  EXPECT_EQ(f.state->accounts.size(), 1u);
  EXPECT_EQ(f.state->accounts[0], a);
}
