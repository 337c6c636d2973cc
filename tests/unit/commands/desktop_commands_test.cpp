#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "commands/desktop_commands.h"
#include "commands/dispatcher.h"
#include "platform/autostart.h"
#include "state_fixture.h"

using namespace vrel;

namespace {

struct Desk {
  test::StateFixture f;
  std::shared_ptr<Managed> managed = std::make_shared<Managed>(Managed{f.state});

  std::pair<bool, std::string> send(const std::string& name, nlohmann::json args) {
    auto r = std::make_shared<test::RecordingResponder>();
    EXPECT_TRUE(dispatch_command(managed, Request{name, std::move(args), false, r})) << name;
    EXPECT_TRUE(r->wait());
    return {r->ok(), r->text()};
  }
};

}  // namespace

TEST(DesktopCommands, TheUnreadCountGoesToTheTitleAndTheBadge) {
  Desk d;
  struct Case {
    uint32_t count;
    std::string title;
    std::optional<uint32_t> badge;
  } cases[] = {
      {0, "Vrel", std::nullopt},
      {1, "Vrel \u2013 1 oläst", 1},
      {2, "Vrel \u2013 2 olästa", 2},
      {250, "Vrel \u2013 250 olästa", 250},
      {4294967295u, "Vrel \u2013 4294967295 olästa", 4294967295u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unread_title(c.count), c.title);
    EXPECT_EQ(d.send("set_unread_badge", {{"count", c.count}}), std::make_pair(true, std::string("null")));
    EXPECT_EQ(d.f.shell->title(), c.title);
    EXPECT_EQ(d.f.shell->badge(), c.badge);
  }
}

TEST(DesktopCommands, TheBadgePictureIsCheckedButChangesNothing) {
  Desk d;
  nlohmann::json picture = nlohmann::json::array();
  for (int i = 0; i < 4096; ++i) picture.push_back(i % 256);
  for (const nlohmann::json& icon : {nlohmann::json(nullptr), picture, nlohmann::json::array()}) {
    EXPECT_EQ(d.send("set_unread_badge", {{"count", 3}, {"iconRgba", icon}}).first, true) << icon.dump().substr(0, 20);
    EXPECT_EQ(d.f.shell->title(), "Vrel \u2013 3 olästa");
  }
  struct Bad {
    nlohmann::json args;
    std::string text;
  } bad[] = {
      {{{"count", 3}, {"iconRgba", "bild"}},
       R"("invalid args `iconRgba` for command `set_unread_badge`: invalid type: string \"bild\", expected a sequence")"},
      {{{"count", 3}, {"iconRgba", {1, 256}}},
       R"("invalid args `iconRgba` for command `set_unread_badge`: invalid value: integer `256`, expected u8")"},
      {{{"count", 3}, {"iconRgba", {-1}}},
       R"("invalid args `iconRgba` for command `set_unread_badge`: invalid value: integer `-1`, expected u8")"},
      {{{"count", 3}, {"iconRgba", {"1"}}},
       R"("invalid args `iconRgba` for command `set_unread_badge`: invalid type: string \"1\", expected u8")"},
      {{{"count", -1}},
       R"("invalid args `count` for command `set_unread_badge`: invalid value: integer `-1`, expected u32")"},
      {{{"count", 4294967296}},
       R"("invalid args `count` for command `set_unread_badge`: invalid value: integer `4294967296`, expected u32")"},
      {nlohmann::json::object(),
       R"("invalid args `count` for command `set_unread_badge`: command set_unread_badge missing required key count")"},
  };
  d.send("set_unread_badge", {{"count", 7}});
  for (const auto& b : bad) {
    EXPECT_EQ(d.send("set_unread_badge", b.args), std::make_pair(false, b.text)) << b.args.dump();
    EXPECT_EQ(d.f.shell->title(), "Vrel \u2013 7 olästa");  // a refused call changes nothing
  }
}

TEST(DesktopCommands, StartingAtLoginIsSwitchedAndRead) {
  Desk d;
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = old ? old : "";
  setenv("XDG_CONFIG_HOME", d.f.dir.path().c_str(), 1);

  EXPECT_EQ(d.send("get_autostart", nlohmann::json::object()), std::make_pair(true, std::string("false")));
  EXPECT_EQ(d.send("set_autostart", {{"enabled", true}}), std::make_pair(true, std::string("null")));
  EXPECT_EQ(d.send("get_autostart", nlohmann::json::object()), std::make_pair(true, std::string("true")));
  EXPECT_EQ(d.send("set_autostart", {{"enabled", false}}), std::make_pair(true, std::string("null")));
  EXPECT_EQ(d.send("get_autostart", nlohmann::json::object()), std::make_pair(true, std::string("false")));
  EXPECT_EQ(d.send("set_autostart", {{"enabled", "ja"}}).second,
            R"("invalid args `enabled` for command `set_autostart`: invalid type: string \"ja\", expected a boolean")");

  // The folder cannot be made: the core's sentence, with the cause in parentheses.
  std::filesystem::remove_all(d.f.dir.path() / "autostart");
  { std::ofstream(d.f.dir.path() / "autostart") << "x"; }
  auto [ok, text] = d.send("set_autostart", {{"enabled", true}});
  EXPECT_FALSE(ok);
  auto err = nlohmann::json::parse(text);
  EXPECT_EQ(err["kind"], "other");
  EXPECT_EQ(err["message"].get<std::string>().rfind("Inställningen kunde inte sparas (", 0), 0u) << text;
  EXPECT_EQ(err["message"].get<std::string>().back(), '.');
  EXPECT_EQ(d.send("get_autostart", nlohmann::json::object()), std::make_pair(true, std::string("false")));

  if (old)
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
}

TEST(DesktopCommands, PrintingAnswersTheHandOverOnly) {
  Desk d;
  EXPECT_EQ(d.send("print_page", nlohmann::json::object()), std::make_pair(true, std::string("null")));
  EXPECT_EQ(d.f.shell->prints(), 1);
  d.f.shell->fail_print("sidan är inte öppen");
  EXPECT_EQ(d.send("print_page", nlohmann::json::object()),
            std::make_pair(false, std::string(R"({"kind":"other","message":"Utskriften kunde inte startas (sidan är inte öppen)."})")));
}
