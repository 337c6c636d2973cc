// Changing and removing accounts against the real servers and keyring.
#include <shared_mutex>
#include <thread>

#include "accounts/accounts_file.h"
#include "routes.h"
#include "setup/maintenance.h"
#include "setup_fixture.h"
#include "state/login_problems.h"
#include "sync/connection.h"
#include "sync/loop.h"
#include "test_account.h"

namespace vrel::test {
namespace {

using namespace std::chrono_literals;

// Accounts are put straight into the list and the file, without going through the adding of an
// account. So no login has been made and no password stored until a test does it itself.
class Maintenance : public SetupTest {
 protected:
  // A custom account of a setup user on the real servers, stored in the list and the file.
  Account stored_account(StateFixture& fx, const MailServerEnv& env, const std::string& user) {
    Account a = sending_account(env, user);
    {
      std::unique_lock lock(fx.state->accounts_mu);
      fx.state->accounts.push_back(a);
    }
    // Writes the whole list, so a second call keeps the account stored by the first.
    EXPECT_TRUE(write_accounts_file(fx.dir.path(), fx.state->accounts).ok());
    return a;
  }

  // Returns the names in the order they were sent, so a comparison also checks that order.
  static std::vector<std::string> event_names(RecordingShell& shell) {
    std::vector<std::string> out;
    for (const auto& e : shell.events()) out.push_back(e.name);
    return out;
  }
};

// Must name the same tables that add_rows fills. The removal tests go through this list and would
// not notice rows left in a table missing from it.
const char* const kTables[] = {"messages", "folder_state", "contacts", "outbox", "pending_ops", "user_folders"};

// Puts exactly one row for the account in each table of kTables, so after a removal the counts are
// 0 for the account that is gone and 1 for the one that is kept.
void add_rows(StateFixture& fx, const std::string& id) {
  fx.exec("INSERT INTO messages(account, folder, uid) VALUES('" + id + "', 'inbox', 1)");
  fx.exec("INSERT INTO folder_state(account, folder, uidvalidity) VALUES('" + id + "', 'inbox', 7)");
  fx.exec("INSERT INTO contacts(account, addr) VALUES('" + id + "', 'x@example.se')");
  // A message parked for want of a password: send_after is the largest 64-bit integer, so it does
  // not come due by the passing of time.
  fx.exec("INSERT INTO outbox(account, raw, env_from, env_to, compose_json, send_after, status) VALUES('" + id +
          "', 'raw', 'a', '[]', '{}', 9223372036854775807, 'password')");
  fx.exec("INSERT INTO pending_ops(account, folder, uid, op, run_after) VALUES('" + id + "', 'inbox', 1, 'trash', 0)");
  fx.exec("INSERT INTO user_folders(account, key, label) VALUES('" + id + "', 'u:Kvitton', 'Kvitton')");
}

TEST_F(Maintenance, ChangePasswordClearsTheLoginProblemAndReleasesParkedMail) {
  VREL_REQUIRE_MAILSERVER(env);
  if (env.smtp_host.empty() || env.setup_users.empty()) GTEST_SKIP() << "needs the SMTP server and the setup users";
  const std::string user = env.setup_users[0];
  StateFixture fx;
  stored_account(fx, env, user);
  add_rows(fx, user);
  set_auth_problem(*fx.state, user);

  // A wrong password changes nothing and records no further problem.
  fx.shell->clear_events();
  auto wrong = change_password_body(*fx.state, user, "fel");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind, ErrorKind::Auth);
  EXPECT_TRUE(fx.shell->events().empty());
  EXPECT_TRUE(auth_problem_recent(*fx.state, user));

  // The spaces and the tab around the password must be gone when it is tested and stored, as the
  // keyring check below shows.
  auto r = change_password_body(*fx.state, user, "  " + mailserver_password(user) + "\t");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_FALSE(auth_problem_recent(*fx.state, user));
  EXPECT_TRUE(auth_problem_accounts(*fx.state).empty());
  EXPECT_EQ(event_names(*fx.shell), (std::vector<std::string>{"auth-changed", "outbox"}));
  // The parked row went from status 'password' and the largest possible time to 'queued' and 0, so
  // it is due at once.
  EXPECT_EQ(fx.scalar("SELECT count(*) FROM outbox WHERE status='queued' AND send_after=0"), 1);
  EXPECT_EQ(keyring_value(user), mailserver_password(user));
  EXPECT_TRUE(fx.state->wake.load());
  delete_password(user);
}

TEST_F(Maintenance, RetryLoginTriesAtOnceDespiteARecentProblem) {
  VREL_REQUIRE_MAILSERVER(env);
  if (env.setup_users.empty()) GTEST_SKIP() << "needs the setup users";
  const std::string user = env.setup_users[0];
  StateFixture fx;
  stored_account(fx, env, user);
  // Hands the password to the state directly, so the retry has one to log in with.
  remember_password(*fx.state, user, mailserver_password(user));
  set_auth_problem(*fx.state, user);
  // Without a recent problem in place the retry would have nothing to overrule, and the test would
  // pass for the wrong reason.
  ASSERT_TRUE(auth_problem_recent(*fx.state, user));
  fx.shell->clear_events();

  ASSERT_TRUE(retry_login_body(*fx.state, user).ok());
  EXPECT_TRUE(auth_problem_accounts(*fx.state).empty());
  EXPECT_EQ(fx.shell->events_named("auth-changed").size(), 1u);
  // The interactive connection is now cached: a second retry sends nothing and answers null.
  ASSERT_TRUE(connection_slot(*fx.state, user, ConnectionKind::Interactive)->connection.has_value());
  EXPECT_TRUE(retry_login_body(*fx.state, user).ok());

  // An id that is not in the list is an error here, unlike in the removal of an account, where it
  // is accepted.
  auto gone = retry_login_body(*fx.state, "okand@example.se");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), AppError::other("Kontot finns inte längre."));
}

TEST_F(Maintenance, RemoveAccountLeavesNothingBehind) {
  VREL_REQUIRE_MAILSERVER(env);
  if (env.setup_users.size() < 2) GTEST_SKIP() << "needs the setup users";
  const std::string gone = env.setup_users[1];
  const std::string kept = "kvar@example.se";
  StateFixture fx;
  stored_account(fx, env, gone);
  // This account shares the servers but is no user on them; it is there only to show that its rows
  // and its place in the file survive.
  stored_account(fx, env, kept);
  add_rows(fx, gone);
  add_rows(fx, kept);
  // From here on the account leaves a trace in each place that the removal has to clear: keyring,
  // password cache, folder roles, connection slots and login problems.
  ASSERT_TRUE(store_password(gone, "hemligt").ok());
  remember_password(*fx.state, gone, "hemligt");
  fx.state->folder_roles[gone]["inbox"] = "INBOX";
  (void)connection_slot(*fx.state, gone, ConnectionKind::Sync);
  set_auth_problem(*fx.state, gone);
  fx.shell->clear_events();

  ASSERT_TRUE(remove_account_body(*fx.state, gone).ok());
  for (const char* t : kTables) {
    EXPECT_EQ(fx.scalar(std::string("SELECT count(*) FROM ") + t + " WHERE account='" + gone + "'"), 0) << t;
    // A delete without the condition on the account would pass the check above and fail here.
    EXPECT_EQ(fx.scalar(std::string("SELECT count(*) FROM ") + t + " WHERE account='" + kept + "'"), 1) << t;
  }
  EXPECT_FALSE(keyring_has(gone));
  EXPECT_EQ(fx.state->passwords.count(gone), 0u);
  EXPECT_EQ(fx.state->folder_roles.count(gone), 0u);
  // Only the removed account was given a slot, so the whole map must be empty.
  EXPECT_EQ(fx.state->connections.slots.size(), 0u);
  EXPECT_TRUE(auth_problem_accounts(*fx.state).empty());
  // Clearing the login problem as part of a removal must not send auth-changed or any other event.
  EXPECT_TRUE(fx.shell->events().empty());
  auto file = load_accounts(fx.dir.path());
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].id, kept);

  // An unknown id: nothing deleted, the file rewritten as it was, null.
  EXPECT_TRUE(remove_account_body(*fx.state, "okand@example.se").ok());
  EXPECT_EQ(load_accounts(fx.dir.path()).size(), 1u);
}

TEST_F(Maintenance, SyncRunningWhileTheAccountIsRemovedLeavesNoRows) {
  VREL_REQUIRE_MAILSERVER(env);
  if (env.setup_users.size() < 3) GTEST_SKIP() << "needs the setup users";
  const std::string user = env.setup_users[2];
  ASSERT_TRUE(mailserver_clear(user));
  // Many messages, so that the fetch is likely to be still running when the account is removed.
  ASSERT_TRUE(mailserver_seed_generated(user, "INBOX", 3000));
  StateFixture fx;
  stored_account(fx, env, user);
  remember_password(*fx.state, user, mailserver_password(user));

  // Lets the wait below end early if the sync finishes or fails without storing a row.
  std::atomic<bool> done{false};
  std::thread sync([&] {
    SyncLoop loop(fx.state);
    loop.cycle();
    done = true;
  });
  // Remove once the first rows are in, while the fetch goes on.
  for (int i = 0; i < 3000 && !done; ++i) {
    if (fx.scalar("SELECT count(*) FROM messages WHERE account='" + user + "'") > 0) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(remove_account_body(*fx.state, user).ok());
  // The rows are counted only after the sync has ended. A batch written after the removal would
  // otherwise be missed.
  sync.join();
  for (const char* t : kTables)
    EXPECT_EQ(fx.scalar(std::string("SELECT count(*) FROM ") + t + " WHERE account='" + user + "'"), 0) << t;
  ASSERT_TRUE(mailserver_clear(user));
}

TEST_F(Maintenance, ChangeServersOnlyForCustomAccountsAndOnlyAfterATest) {
  VREL_REQUIRE_MAILSERVER(env);
  if (env.smtp_host.empty() || env.setup_users.empty()) GTEST_SKIP() << "needs the SMTP server and the setup users";
  const std::string user = env.setup_users[0];
  StateFixture fx;
  Account a = stored_account(fx, env, user);
  {
    std::unique_lock lock(fx.state->accounts_mu);
    // Added to the list in memory only. It starts as a custom account, and the provider set on the
    // next line is what makes the change of servers be refused.
    fx.state->accounts.push_back(custom_account("anna@gmail.com", "imap.gmail.com", 993));
    fx.state->accounts.back().provider = "gmail";
  }
  // The hosts are made up, which does no harm because the provider is checked before any server is
  // contacted.
  auto preset = change_servers_body(*fx.state, "anna@gmail.com", Servers{"x", 1, "y", 2, ""}, std::nullopt);
  ASSERT_FALSE(preset.ok());
  EXPECT_EQ(preset.error(), AppError::input("Inställningarna för det här kontot sköts av Vrel."));

  // A wrong port is caught by the test and changes nothing.
  remember_password(*fx.state, user, mailserver_password(user));
  // A copy of the file from before the failed change, to show that a failed test leaves it exactly
  // as it was.
  auto before = load_accounts(fx.dir.path());
  auto bad = change_servers_body(*fx.state, user, Servers{env.host, 1, env.smtp_host, env.smtp_tls_port, ""}, std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), AppError::input("Servern ”" + env.host + "” för inkommande e-post svarar inte på port 1. Kontrollera portnumret."));
  EXPECT_EQ(load_accounts(fx.dir.path()), before);

  // The known password (from the cache) is tested and stored with the new servers.
  auto ok = change_servers_body(*fx.state, user, Servers{env.host, env.starttls_port, env.smtp_host, env.smtp_tls_port, user}, "  ");
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(ok->imap_port, env.starttls_port);
  EXPECT_EQ(ok->smtp_port, env.smtp_tls_port);
  EXPECT_EQ(ok->username, "");
  EXPECT_EQ(ok->label, env.host);
  EXPECT_EQ(load_accounts(fx.dir.path())[0].smtp_port, env.smtp_tls_port);
  // The password was only in the cache before; a successful change also writes it to the keyring.
  EXPECT_EQ(keyring_value(user), mailserver_password(user));
  delete_password(user);
}

TEST_F(Maintenance, ConnectionTestSaysWhichServerIsWrong) {
  VREL_REQUIRE_MAILSERVER(env);
  ScopedRoutes routes;
  Account a = custom_account(env.user, "nohost.example.test", 993);
  a.smtp_host = env.smtp_host;

  // Names resolve in general (the reference does), this one does not.
  routes.add("reference.example.test", 993, "127.0.0.1", 9);
  auto missing = test_account(a, env.password);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), AppError::input("Servern ”nohost.example.test” för inkommande e-post finns inte. Kontrollera stavningen."));

  // Nothing resolves: offline.
  setup_options().reference_host = "unmapped.example.test";
  auto offline = test_account(a, env.password);
  ASSERT_FALSE(offline.ok());
  EXPECT_EQ(offline.error(), offline_error());

  // The incoming server works, the outgoing port is wrong.
  a.imap_host = env.host;
  a.smtp_port = 1;
  auto port = test_account(a, env.password);
  ASSERT_FALSE(port.ok());
  EXPECT_EQ(port.error(), AppError::input("Servern ”" + env.smtp_host + "” för utgående e-post svarar inte på port 1. Kontrollera portnumret."));
}

TEST_F(Maintenance, UpdateAccountNameAndSignature) {
  StateFixture fx;
  {
    std::unique_lock lock(fx.state->accounts_mu);
    fx.state->accounts.push_back(custom_account("anna@example.se", "imap.example.se", 993));
  }
  // Both the id and the name are wrong, and the blank name is reported. With a valid name the next
  // call gets as far as the unknown account.
  auto unknown_blank = update_account(*fx.state, "okand@example.se", "   ", "");
  ASSERT_FALSE(unknown_blank.ok());
  EXPECT_EQ(unknown_blank.error(), AppError::input("Skriv ditt namn."));
  auto unknown = update_account(*fx.state, "okand@example.se", "Anna", "");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), AppError::other("Kontot finns inte längre."));

  // The letter takes two bytes in UTF-8, so the text is 1000 characters but 2000 bytes. It is
  // accepted and one more letter is refused, which shows that the limit counts characters.
  std::string two_byte_1000;
  for (int i = 0; i < 1000; ++i) two_byte_1000 += "ä";
  auto long_ok = update_account(*fx.state, "anna@example.se", " Anna ", two_byte_1000);
  ASSERT_TRUE(long_ok.ok()) << long_ok.error().message;
  auto too_long = update_account(*fx.state, "anna@example.se", "Anna", two_byte_1000 + "ä");
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), AppError::input("Signaturen är för lång (högst 1000 tecken)."));

  // Line ends become plain newlines, spaces at the end of a line go, and so do blank lines first
  // and last. The two spaces before Anna stay, since indentation belongs to the signature.
  auto r = update_account(*fx.state, "anna@example.se", " Anna Berg ", "\r\n  Anna  \r\nTel 1 \r\n\r\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->name, "Anna Berg");
  EXPECT_EQ(r->signature, "  Anna\nTel 1");
  // The signature must come back from the file in the cleaned form, with its line break intact.
  auto file = load_accounts(fx.dir.path());
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].signature, "  Anna\nTel 1");
}

}  // namespace
}  // namespace vrel::test
