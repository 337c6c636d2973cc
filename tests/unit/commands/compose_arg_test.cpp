#include <gtest/gtest.h>

#include "commands/compose_arg.h"

using namespace vrel;

TEST(ComposeArgument, ReadsTheRecordOrGivesTheShellsArgumentError) {
  // The page's arguments arrive parsed: a repeated key has become its last value.
  auto args = nlohmann::json::parse(R"({"compose":{"to":"a@b.se","to":"c@d.se","reply_to":["inbox",3]}})");
  Compose c = read_compose_argument(Args("send_email", args, false));
  EXPECT_EQ(c.to, "c@d.se");
  EXPECT_EQ(c.reply_to, (MsgRef{"inbox", 3}));

  struct Case {
    const char* args;
    const char* error;
  } cases[] = {
      {R"({"compose":{"account":null}})",
       "invalid args `compose` for command `save_draft`: invalid type: null, expected a string"},
      {R"({"compose":"x"})",
       "invalid args `compose` for command `save_draft`: invalid type: string \"x\", expected struct Compose"},
      {R"({})", "invalid args `compose` for command `save_draft`: command save_draft missing required key compose"},
  };
  for (const auto& k : cases) {
    try {
      read_compose_argument(Args("save_draft", nlohmann::json::parse(k.args), false));
      ADD_FAILURE() << k.args;
    } catch (const ArgError& e) {
      EXPECT_EQ(std::string(e.what()), k.error);
    }
  }
}
