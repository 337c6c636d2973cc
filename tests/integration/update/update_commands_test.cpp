// check_update and install_update through the dispatcher, against the local feed. A successful
// installation restarts the program, so it is tested with the real program (tests/page).
#include <gtest/gtest.h>

#include "build_config.h"
#include "commands/dispatcher.h"
#include "feed_fixture.h"
#include "state_fixture.h"

namespace vrel {
namespace {

using test::LocalFeed;
using test::RecordingResponder;
namespace fs = std::filesystem;

LocalFeed* g_feed = nullptr;

class UpdateCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_feed = new LocalFeed();
    setenv("VREL_AUTOMATION", "1", 1);
    setenv("VREL_TEST_UPDATE_PUBKEY", g_feed->pubkey_a().c_str(), 1);
  }
  static void TearDownTestSuite() {
    unsetenv("VREL_AUTOMATION");
    unsetenv("VREL_TEST_UPDATE_PUBKEY");
    unsetenv("VREL_TEST_UPDATE_ENDPOINT");
    delete g_feed;
    g_feed = nullptr;
  }

  void SetUp() override { managed->state = fx.state; }

  void use_feed(const std::string& endpoint) { setenv("VREL_TEST_UPDATE_ENDPOINT", endpoint.c_str(), 1); }

  // Runs a command and returns {ok, answer text}.
  std::pair<bool, std::string> call(const std::string& name) {
    auto responder = std::make_shared<RecordingResponder>();
    Request req{name, nlohmann::json::object(), false, responder};
    EXPECT_TRUE(dispatch_command(managed, std::move(req)));
    EXPECT_TRUE(responder->wait(60000)) << name << " did not answer";
    return {responder->ok(), responder->text()};
  }

  std::string pending_version() {
    std::lock_guard lock(managed->pending->mu);
    return managed->pending->found ? managed->pending->found->update.version : "";
  }

  test::StateFixture fx;
  std::shared_ptr<Managed> managed = std::make_shared<Managed>();
};

// The settings screen promises self-update only when the build has a usable feed and key.
TEST_F(UpdateCommands, CanSelfUpdateOnlyWithAFeedAndAKey) {
  use_feed(g_feed->https("/none/latest.json"));
  EXPECT_EQ(call("can_self_update"), std::make_pair(true, std::string("true")));
  use_feed("http://127.0.0.1:1/latest.json");  // not HTTPS
  EXPECT_EQ(call("can_self_update"), std::make_pair(true, std::string("false")));
  use_feed(g_feed->https("/none/latest.json"));
  setenv("VREL_AUTOMATION", "0", 1);  // the build's own settings: no key unless one was built in
  const bool built_in_key = *build::kUpdatePubkey != '\0';
  EXPECT_EQ(call("can_self_update").second, built_in_key ? "true" : "false");
  setenv("VREL_AUTOMATION", "1", 1);
}

TEST_F(UpdateCommands, CheckKeepsTheLatestOfferAndIgnoresFailedChecks) {
  g_feed->publish("c18", "1.0.18", "program 18", g_feed->secret_a(), {"--notes", " \n Nytt i denna version\u00a0\n"});
  g_feed->publish("c19", "1.0.19", "program 19", g_feed->secret_a());
  g_feed->publish("c17", "1.0.17", "program 17", g_feed->secret_a());

  use_feed(g_feed->https("/c18/latest.json"));
  auto r = call("check_update");
  EXPECT_TRUE(r.first);
  EXPECT_EQ(r.second, R"({"version":"1.0.18","current":"1.0.17","notes":"Nytt i denna version"})");
  EXPECT_EQ(pending_version(), "1.0.18");

  use_feed(g_feed->https("/c19/latest.json"));
  r = call("check_update");
  EXPECT_EQ(r.second, R"({"version":"1.0.19","current":"1.0.17","notes":""})");
  EXPECT_EQ(pending_version(), "1.0.19");

  // No newer version, or no check possible: null, and the earlier offer stays.
  fs::create_directories(g_feed->feed() / "bad");
  test::spit(g_feed->feed() / "bad/latest.json", "{\"version\":\"2.0.0\"");
  test::spit(g_feed->feed() / "bad/mac.json",
             R"({"version":"2.0.0","platforms":{"darwin-x86_64":{"url":"https://x","signature":"s"}}})");
  for (const std::string& endpoint :
       {g_feed->https("/c17/latest.json"), g_feed->https("/status/500"), g_feed->https("/bad/latest.json"),
        g_feed->https("/bad/mac.json"), g_feed->https("/hang")}) {
    SCOPED_TRACE(endpoint);
    use_feed(endpoint);
    r = call("check_update");
    EXPECT_TRUE(r.first);
    EXPECT_EQ(r.second, "null");
    EXPECT_EQ(pending_version(), "1.0.19");
  }
}

TEST_F(UpdateCommands, CheckThatCannotStartSaysSo) {
  // A key that does not parse, and a feed that is not HTTPS.
  for (auto [endpoint, key] : {std::pair{g_feed->https("/c18/latest.json"), std::string("bm90IGEga2V5")},
                               std::pair{g_feed->http("/c18/latest.json"), g_feed->pubkey_a()}}) {
    use_feed(endpoint);
    setenv("VREL_TEST_UPDATE_PUBKEY", key.c_str(), 1);
    auto r = call("check_update");
    setenv("VREL_TEST_UPDATE_PUBKEY", g_feed->pubkey_a().c_str(), 1);
    EXPECT_FALSE(r.first);
    auto err = nlohmann::json::parse(r.second);
    EXPECT_EQ(err["kind"], "other");
    EXPECT_EQ(err["message"].get<std::string>().rfind("Uppdateringskontrollen kunde inte starta (", 0), 0u) << r.second;
  }
}

TEST_F(UpdateCommands, InstallWithoutOfferAndAfterAFailedDownload) {
  auto r = call("install_update");
  EXPECT_FALSE(r.first);
  EXPECT_EQ(r.second, R"({"kind":"other","message":"Ingen uppdatering hittades."})");

  auto manifest = g_feed->publish("bad-sig", "1.0.18", std::string(100000, 'p'), g_feed->secret_a());
  auto archive = LocalFeed::archive_of(manifest);
  auto bytes = test::slurp(archive);
  bytes[bytes.size() / 3] ^= 0x20;
  test::spit(archive, bytes);

  use_feed(g_feed->https("/bad-sig/latest.json"));
  ASSERT_TRUE(call("check_update").first);
  r = call("install_update");
  EXPECT_FALSE(r.first);
  EXPECT_EQ(r.second,
            R"({"kind":"other","message":"Uppdateringen kunde inte hämtas (signaturen stämmer inte med filen)."})");

  // One event per chunk, done growing to the announced length.
  auto events = fx.shell->events_named("update-progress");
  ASSERT_FALSE(events.empty());
  uint64_t last = 0;
  for (const auto& e : events) {
    auto p = nlohmann::ordered_json::parse(e.payload);
    EXPECT_EQ(p.begin().key(), "done");
    EXPECT_GT(p["done"].get<uint64_t>(), last);
    last = p["done"].get<uint64_t>();
    EXPECT_EQ(p["total"].get<uint64_t>(), bytes.size());
  }
  EXPECT_EQ(last, bytes.size());
  EXPECT_TRUE(fx.shell->exit_requests().empty());

  // The failed update is gone until a check finds it again.
  r = call("install_update");
  EXPECT_EQ(r.second, R"({"kind":"other","message":"Ingen uppdatering hittades."})");
}

}  // namespace
}  // namespace vrel
