// Passwords against a real Secret Service (gnome-keyring in a private D-Bus session).
// Run inside tests/support/with-services.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "platform/keyring.h"
#include "state/passwords.h"
#include "state_fixture.h"

namespace vrel {
namespace {

// Runs a shell command line and returns what it printed (stdout and stderr).
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  std::array<char, 512> buf;
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// Ids are fixed words plus a random number, safe to put on a command line.
std::string fresh_id() {
  std::random_device rd;
  return "konto" + std::to_string(rd()) + "@exempel.se";
}

// How many items the keyring holds for the account, as secret-tool sees them.
int items_for(const std::string& id) {
  auto out = run("secret-tool search --all service se.tirva.vrel account " + id);
  int n = 0;
  for (size_t pos = 0; (pos = out.find("secret = ", pos)) != std::string::npos; ++pos) ++n;
  return n;
}

std::string secret_tool_lookup(const std::string& id) {
  return run("secret-tool lookup service se.tirva.vrel account " + id);
}

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "no D-Bus session: run this program inside tests/support/with-services";
    store = make_libsecret_store();
  }
  std::shared_ptr<SecretStore> store;
};

TEST_F(KeyringTest, StoringTwiceKeepsOneItemWithTheNewPassword) {
  auto id = fresh_id();
  ASSERT_TRUE(store_password(id, "första", store).ok());
  ASSERT_TRUE(store_password(id, "andra lösen", store).ok());
  EXPECT_EQ(items_for(id), 1);
  EXPECT_EQ(secret_tool_lookup(id), "andra lösen");

  test::StateFixture f;
  auto pw = password_for(*f.state, id, store);
  ASSERT_TRUE(pw.ok()) << pw.error().message;
  EXPECT_EQ(*pw, "andra lösen");
}

TEST_F(KeyringTest, ItemMadeWithSecretToolIsFoundAndReplacedInPlace) {
  // Plain attributes, and an item stored under some other schema name.
  for (std::string extra : {"", "xdg:schema org.example.Other "}) {
    auto id = fresh_id();
    run("printf %s 'från verktyget' | secret-tool store --label='Vrel test' " + extra +
        "service se.tirva.vrel account " + id);
    ASSERT_EQ(items_for(id), 1) << extra;

    test::StateFixture f;
    auto pw = password_for(*f.state, id, store);
    ASSERT_TRUE(pw.ok()) << extra << pw.error().message;
    EXPECT_EQ(*pw, "från verktyget");

    ASSERT_TRUE(store_password(id, "nytt", store).ok());
    EXPECT_EQ(items_for(id), 1) << extra;
    EXPECT_EQ(secret_tool_lookup(id), "nytt");
  }
}

TEST_F(KeyringTest, ItemDeletedOutsideTheProgram) {
  auto id = fresh_id();
  ASSERT_TRUE(store_password(id, "hemligt", store).ok());

  // Read once in one run: the cached copy outlives a deletion made outside the program.
  test::StateFixture running;
  ASSERT_TRUE(password_for(*running.state, id, store).ok());
  run("secret-tool clear service se.tirva.vrel account " + id);
  ASSERT_EQ(items_for(id), 0);
  EXPECT_EQ(*password_for(*running.state, id, store), "hemligt");

  // The next run finds nothing.
  test::StateFixture next_run;
  auto pw = password_for(*next_run.state, id, store);
  ASSERT_FALSE(pw.ok());
  EXPECT_EQ(pw.error(), AppError::auth(std::string(MISSING_PASSWORD_MESSAGE)));
  EXPECT_TRUE(next_run.state->passwords.empty());
}

TEST_F(KeyringTest, StoredBytesThatAreNotTextCountAsMissing) {
  auto id = fresh_id();
  run("printf '\\377\\376' | secret-tool store --label='Vrel test' service se.tirva.vrel account " + id);
  ASSERT_EQ(items_for(id), 1);
  test::StateFixture f;
  auto pw = password_for(*f.state, id, store);
  ASSERT_FALSE(pw.ok());
  EXPECT_EQ(pw.error(), AppError::auth(std::string(MISSING_PASSWORD_MESSAGE)));
}

TEST_F(KeyringTest, DeletingRemovesTheItem) {
  auto id = fresh_id();
  ASSERT_TRUE(store_password(id, "x", store).ok());
  delete_password(id, store);
  EXPECT_EQ(items_for(id), 0);
  delete_password(id, store);  // nothing left: ignored
}

// Without a reachable Secret Service nothing is written anywhere else; the store fails and
// names the reason. Runs in a fresh child process so that no bus connection is cached.
TEST(KeyringUnavailable, StoreFailsWithTheAccessText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vrel-bus", 1);
        auto s = store_password("a@exempel.se", "p", make_libsecret_store());
        std::fprintf(stderr, "%s\n", s.ok() ? "stored" : s.error().message.c_str());
        std::exit(s.ok() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0),
      "Lösenordet kunde inte sparas \\(Couldn't access platform secure storage: ");
}

}  // namespace
}  // namespace vrel
