#include "state/passwords.h"

#include <gtest/gtest.h>

#include <map>

#include "state_fixture.h"

namespace vrel {
namespace {

// An in-memory keychain that counts reads and can be told to fail.
class FakeSecrets : public SecretStore {
 public:
  std::map<std::string, std::string> items;
  int reads = 0;
  std::optional<KeyringError> fail_read, fail_write;

  std::optional<KeyringError> write(std::string_view account, std::string_view secret) override {
    if (fail_write) return fail_write;
    items[std::string(account)] = secret;
    return std::nullopt;
  }
  KeyringResult<std::string> read(std::string_view account) override {
    ++reads;
    if (fail_read) return *fail_read;
    auto it = items.find(std::string(account));
    if (it == items.end()) return KeyringError{KeyringError::NoEntry, ""};
    return it->second;
  }
  std::optional<KeyringError> remove(std::string_view account) override {
    if (items.erase(std::string(account)) == 0) return KeyringError{KeyringError::NoEntry, ""};
    return std::nullopt;
  }
};

struct PasswordsTest : ::testing::Test {
  test::StateFixture f;
  std::shared_ptr<FakeSecrets> fake = std::make_shared<FakeSecrets>();
  AppState& st = *f.state;
};

TEST_F(PasswordsTest, FirstLookupReadsTheKeychainOnceThenTheCacheAnswers) {
  ASSERT_TRUE(store_password("a@x.se", "hemligt", fake).ok());
  EXPECT_TRUE(st.passwords.empty());  // storing does not cache

  for (int i = 0; i < 3; ++i) {
    auto pw = password_for(st, "a@x.se", fake);
    ASSERT_TRUE(pw.ok());
    EXPECT_EQ(*pw, "hemligt");
  }
  EXPECT_EQ(fake->reads, 1);

  // Deleted outside the program: the cached copy keeps logins working until the next start.
  fake->items.clear();
  EXPECT_EQ(*password_for(st, "a@x.se", fake), "hemligt");
}

TEST_F(PasswordsTest, RememberedPasswordNeedsNoKeychainRead) {
  ASSERT_TRUE(store_password("a@x.se", "gammalt", fake).ok());
  ASSERT_TRUE(store_password("a@x.se", "nytt", fake).ok());
  remember_password(st, "a@x.se", "nytt");
  EXPECT_EQ(*password_for(st, "a@x.se", fake), "nytt");
  EXPECT_EQ(fake->reads, 0);
  EXPECT_EQ(fake->items.size(), 1u);

  forget_password(st, "a@x.se");
  delete_password("a@x.se", fake);
  delete_password("a@x.se", fake);  // a second delete fails quietly
  auto pw = password_for(st, "a@x.se", fake);
  ASSERT_FALSE(pw.ok());
  EXPECT_EQ(pw.error().kind, ErrorKind::Auth);
}

TEST_F(PasswordsTest, EveryReadFailureIsTheFixedAuthText) {
  struct Case {
    const char* what;
    std::optional<KeyringError> failure;
    std::string stored;  // used when failure is none
  };
  const Case cases[] = {
      {"no item", KeyringError{KeyringError::NoEntry, ""}, ""},
      {"locked", KeyringError{KeyringError::NoAccess, "Cannot prompt"}, ""},
      {"refused", KeyringError{KeyringError::Platform, "Protocol error"}, ""},
      {"not UTF-8", std::nullopt, "\xff\xfe"},
  };
  for (const auto& c : cases) {
    fake->fail_read = c.failure;
    fake->items.clear();
    if (!c.failure) fake->items["a@x.se"] = c.stored;
    auto pw = password_for(st, "a@x.se", fake);
    ASSERT_FALSE(pw.ok()) << c.what;
    EXPECT_EQ(pw.error(), AppError::auth(std::string(MISSING_PASSWORD_MESSAGE))) << c.what;
    EXPECT_TRUE(st.passwords.empty()) << c.what;
  }
}

TEST_F(PasswordsTest, EmptyStoredPasswordIsReturnedAsIs) {
  fake->items["a@x.se"] = "";
  auto pw = password_for(st, "a@x.se", fake);
  ASSERT_TRUE(pw.ok());
  EXPECT_EQ(*pw, "");
}

TEST_F(PasswordsTest, StoreFailuresNameTheReason) {
  fake->fail_write = KeyringError{KeyringError::NoAccess, "The name org.freedesktop.secrets was not provided"};
  EXPECT_EQ(store_password("a@x.se", "p", fake).error(),
            AppError::other("Lösenordet kunde inte sparas (Couldn't access platform secure storage: The name "
                            "org.freedesktop.secrets was not provided)."));
  fake->fail_write = KeyringError{KeyringError::Platform, "Protocol error"};
  EXPECT_EQ(store_password("a@x.se", "p", fake).error(),
            AppError::other("Lösenordet kunde inte sparas (Platform secure storage failure: Protocol error)."));
}

TEST_F(PasswordsTest, AnIdThatCannotNameAnItemIsRefusedBeforeTheKeychain) {
  for (std::string id : {std::string("a\xff@x.se"), std::string("a\0b@x.se", 8)}) {
    auto s = store_password(id, "p", fake);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind, ErrorKind::Other);
    EXPECT_TRUE(s.error().message.starts_with("Lösenordslagringen fungerar inte (")) << s.error().message;
    auto pw = password_for(st, id, fake);
    ASSERT_FALSE(pw.ok());
    EXPECT_EQ(pw.error().kind, ErrorKind::Other);
  }
  EXPECT_TRUE(fake->items.empty());
  EXPECT_EQ(fake->reads, 0);
}

TEST_F(PasswordsTest, ProcessWideStoreCanBeReplaced) {
  auto saved = secret_store();
  set_secret_store(fake);
  ASSERT_TRUE(store_password("b@x.se", "q").ok());
  EXPECT_EQ(*password_for(st, "b@x.se"), "q");
  set_secret_store(saved);
  EXPECT_EQ(fake->items.at("b@x.se"), "q");
}

}  // namespace
}  // namespace vrel
