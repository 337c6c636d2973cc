// Adding accounts end to end: the real Dovecot and SMTP servers, the real keyring, the accounts
// file, and the sync loop that fetches the new account's inbox.
#include <cstdlib>
#include <thread>

#include "accounts/accounts_file.h"
#include "commands/dispatcher.h"
#include "delay_relay.h"
#include "fake_server_tcp.h"
#include "fake_smtp.h"
#include "routes.h"
#include "setup/add_account.h"
#include "setup_fixture.h"
#include "sync/loop.h"
#include "test_account.h"

namespace vrel::test {
namespace {

using namespace std::chrono_literals;

// Works byte by byte, which suits the ASCII hosts and addresses used here. The cast to unsigned
// char is needed because toupper is undefined for negative values.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class AddAccount : public SetupTest {};

TEST_F(AddAccount, TypedServersAreTestedStoredAndSynced) {
  // The macro declares env, the description of the running test servers that the rest of the test
  // reads.
  VREL_REQUIRE_MAILSERVER(env);
  if (env.smtp_host.empty() || env.setup_users.empty()) GTEST_SKIP() << "needs the SMTP server and the setup users";
  const std::string user = env.setup_users[0];
  const std::string password = mailserver_password(user);
  ASSERT_TRUE(mailserver_clear(user));
  ASSERT_TRUE(mailserver_seed_generated(user, "INBOX", 3));
  // The keyring outlives the test, and an earlier run that stopped at a failed ASSERT never
  // reached its own cleanup. So the entry is removed at the start as well as at the end.
  delete_password(user);

  StateFixture fx;
  // The host is typed in capitals with spaces around it and a port after the name. The stored
  // imap_host must have none of that, and the login name in capitals must still be recognised as
  // the address.
  const Servers typed{" " + upper(env.host) + ":993 ", env.tls_port, env.smtp_host, env.smtp_starttls_port, upper(user)};
  auto r = create_account(*fx.state, "  Anna Berg ", "  " + upper(user) + " ", " " + password + " ", typed);
  ASSERT_TRUE(r.ok()) << r.error().message;
  // Must hold before std::get, which throws on the wrong alternative. The account below is a
  // reference into r, so r has to stay alive while it is used.
  ASSERT_TRUE(std::holds_alternative<AccountAdded>(*r));
  const Account& a = std::get<AccountAdded>(*r).account;
  EXPECT_EQ(a.id, user);
  EXPECT_EQ(a.email, user);
  EXPECT_EQ(a.name, "Anna Berg");
  EXPECT_EQ(a.provider, "custom");
  EXPECT_EQ(a.imap_host, env.host);
  EXPECT_EQ(a.smtp_port, env.smtp_starttls_port);
  EXPECT_EQ(a.username, "");  // the typed login name was the address
  EXPECT_EQ(a.color, "#2f6f5e");
  EXPECT_EQ(a.label, env.host);
  // Adding raises the wake flag for the sync loop and sends no event of its own.
  EXPECT_TRUE(fx.state->wake.load());
  EXPECT_TRUE(fx.shell->events().empty());

  auto json = add_account_result_json(*r);
  // Searching backwards from position 0 makes this a test of how the text begins, so it also fixes
  // the order of the first keys.
  EXPECT_EQ(json.dump().rfind(R"({"status":"added","account":{"id":")", 0), 0u) << json.dump();

  // In the list, in the file, and the password only in the keyring.
  ASSERT_EQ(fx.state->accounts.size(), 1u);
  auto from_file = load_accounts(fx.dir.path());
  ASSERT_EQ(from_file.size(), 1u);
  // Compares the whole account, so a field that is lost or altered on its way through the file
  // shows up here.
  EXPECT_EQ(from_file[0], a);
  EXPECT_EQ(keyring_value(user), password);
  // Looks for the password in the files themselves, first in the state's own directory and then in
  // the XDG directories that are set.
  EXPECT_FALSE(any_file_contains(fx.dir.path(), password));
  for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME"})
    if (const char* dir = std::getenv(var)) {
      EXPECT_FALSE(any_file_contains(dir, password)) << var;
    }

  // The sync loop fills the inbox.
  SyncLoop loop(fx.state);
  // The loop is stepped by hand in this thread, so the three seeded messages are in the database
  // when cycle returns.
  loop.cycle();
  EXPECT_EQ(fx.scalar("SELECT count(*) FROM messages WHERE account='" + user + "' AND folder='inbox'"), 3);

  // The same address again, in other letters: refused, nothing changes.
  auto again = create_account(*fx.state, "Anna", upper(user), password, typed);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), AppError::input("Det här kontot finns redan."));
  EXPECT_EQ(fx.state->accounts.size(), 1u);
  delete_password(user);
}

TEST_F(AddAccount, WrongPasswordStoresNothing) {
  VREL_REQUIRE_MAILSERVER(env);
  if (env.smtp_host.empty() || env.setup_users.size() < 2) GTEST_SKIP() << "needs the SMTP server and the setup users";
  const std::string user = env.setup_users[1];
  delete_password(user);
  StateFixture fx;
  // The servers are right and only the password is wrong, so the error can come only from the
  // login.
  auto r = create_account(*fx.state, "Bo", user, "fel-lösenord",
                          Servers{env.host, env.tls_port, env.smtp_host, env.smtp_tls_port, ""});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), AppError::auth("Inloggningen misslyckades. E-postadressen eller lösenordet stämmer inte."));
  EXPECT_TRUE(fx.state->accounts.empty());
  EXPECT_FALSE(keyring_has(user));
  // The file must not exist at all; an empty account list written to disk would fail here.
  EXPECT_FALSE(std::filesystem::exists(fx.dir.path() / "konton.json"));
}

TEST_F(AddAccount, ChecksComeInOrderBeforeAnyServer) {
  StateFixture fx;
  struct Case {
    const char* name;
    const char* email;
    const char* password;
    const char* message;
  };
  // Each row but the last two has several faults, and only the first one in the order name,
  // address, password may be reported. The first row is wrong in all three and gets the message
  // about the name. The third has a space inside the address, and the fourth a password of spaces
  // only, which counts as empty.
  const Case cases[] = {
      {"  ", "bad", "", "Skriv ditt namn. Det visas för dem som får dina vrel."},
      {"Anna", "anna.example.se", "", "E-postadressen ser inte rätt ut."},
      {"Anna", "anna@exa mple.se", "pw", "E-postadressen ser inte rätt ut."},
      {"Anna", "anna@example.se", "   ", "Skriv lösenordet."},
  };
  for (const auto& c : cases) {
    auto r = create_account(*fx.state, c.name, c.email, c.password, std::nullopt);
    ASSERT_FALSE(r.ok()) << c.email;
    EXPECT_EQ(r.error(), AppError::input(c.message)) << c.email;
  }
  // The name, address and password are fine here, so the check of the typed servers is reached and
  // stops at the empty outgoing host.
  auto bad = create_account(*fx.state, "Anna", "anna@example.se", "pw", Servers{"imap.example.se", 993, "", 0, ""});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), AppError::input("Skriv namnet på servern för utgående e-post."));
  // Refused because of the address alone: no servers are typed, and the password is never the
  // reason given.
  auto ms = create_account(*fx.state, "Anna", "anna@hotmail.com", "pw", std::nullopt);
  ASSERT_FALSE(ms.ok());
  EXPECT_EQ(ms.error().kind, ErrorKind::Unsupported);
}

// The address is lower-cased by the full Unicode mapping: capital I with a dot keeps its dot as a
// combining mark, so it finds the account stored that way and not the one without the dot.
TEST_F(AddAccount, AddressesAreLowerCasedByTheFullUnicodeMapping) {
  StateFixture fx;
  Account stored;
  // The bytes CC 87 are U+0307, the combining dot above. The literal is split because the letters
  // d and a are hex digits and would otherwise be read as part of the escape.
  stored.id = stored.email = "i\xCC\x87" "da@example.se";
  fx.state->accounts.push_back(stored);
  auto same = create_account(*fx.state, "Ida", " \xC4\xB0" "DA@EXAMPLE.SE ", "pw", std::nullopt);
  ASSERT_FALSE(same.ok());
  EXPECT_EQ(same.error(), AppError::input("Det här kontot finns redan."));

  // Now the stored address has a plain i. The typed one still gets i plus U+0307, so the two
  // differ and the answer must not be that the account exists.
  fx.state->accounts.front().id = fx.state->accounts.front().email = "ida@hotmail.com";
  auto other = create_account(*fx.state, "Ida", "\xC4\xB0" "DA@HOTMAIL.COM", "pw", std::nullopt);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().kind, ErrorKind::Unsupported);  // not taken for ida@hotmail.com
}

TEST_F(AddAccount, ProbingPrefersImapOverAFasterMailHost) {
  VREL_REQUIRE_MAILSERVER(env);
  if (env.smtp_host.empty() || env.setup_users.size() < 3) GTEST_SKIP() << "needs the SMTP server and the setup users";
  const std::string user = env.setup_users[2];
  const std::string password = mailserver_password(user);
  delete_password(user);

  // Puts 800 ms in front of the real server, so mail.example.test is ready well before
  // imap.example.test. The order of the candidates must decide, not their speed.
  DelayRelay slow_imap(env.host, env.tls_port, 800ms);
  ScopedRoutes routes;
  // Each route sends a host and port that the probing tries to a real server. The account must
  // keep the name and port that were tried, such as 993, and not the relay's own port.
  routes.add("imap.example.test", 993, "127.0.0.1", slow_imap.port())
      .add("mail.example.test", 993, env.host, env.tls_port)
      .add("smtp.example.test", 587, env.smtp_host, env.smtp_starttls_port)
      .add("mail.example.test", 465, env.smtp_host, env.smtp_tls_port);

  StateFixture fx;
  auto r = create_account(*fx.state, "Cilla", user, password, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_TRUE(std::holds_alternative<AccountAdded>(*r));
  const Account& a = std::get<AccountAdded>(*r).account;
  EXPECT_EQ(a.provider, "custom");
  EXPECT_EQ(a.imap_host, "imap.example.test");
  EXPECT_EQ(a.imap_port, 993);
  // smtp.example.test:465 does not resolve; smtp.example.test:587 comes before mail.example.test:465.
  EXPECT_EQ(a.smtp_host, "smtp.example.test");
  EXPECT_EQ(a.smtp_port, 587);
  EXPECT_EQ(keyring_value(user), password);
  delete_password(user);
}

// An outgoing candidate that greets as IMAP (the real Dovecot) comes first in the list but does
// not win: the next one that logs in does.
TEST_F(AddAccount, ProbingPassesOverAnOutgoingCandidateThatGreetsAsImap) {
  VREL_REQUIRE_MAILSERVER(env);
  if (env.smtp_host.empty() || env.setup_users.size() < 3) GTEST_SKIP() << "needs the SMTP server and the setup users";
  const std::string user = env.setup_users[2];
  const std::string password = mailserver_password(user);
  delete_password(user);
  ScopedRoutes routes;
  // The route for smtp.example.test leads to the IMAP server's STARTTLS port, so the connection
  // succeeds and only the greeting gives it away.
  routes.add("imap.example.test", 993, env.host, env.tls_port)
      .add("smtp.example.test", 587, env.host, env.starttls_port)
      .add("mail.example.test", 587, env.smtp_host, env.smtp_starttls_port);

  StateFixture fx;
  auto r = create_account(*fx.state, "Cilla", user, password, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_TRUE(std::holds_alternative<AccountAdded>(*r));
  const Account& a = std::get<AccountAdded>(*r).account;
  EXPECT_EQ(a.smtp_host, "mail.example.test");
  EXPECT_EQ(a.smtp_port, 587);
  // An unexpected greeting is still an answer, so it must not be taken as a lost internet
  // connection.
  EXPECT_TRUE(fx.state->online.load());
  delete_password(user);
}

TEST_F(AddAccount, ProbingEndsAtARefusedPassword) {
  VREL_REQUIRE_MAILSERVER(env);
  (void)env;  // the keyring of the test services is what this needs
  // Scripted servers refuse the login (a real one would also slow every later login from
  // this address); no outgoing candidate may be tried afterwards.
  FakeServer imap(FakeServer::Tls), mail(FakeServer::Tls), smtp(FakeServer::Tls);
  // Both incoming candidates refuse the password in the same way, so the result does not depend on
  // which one answers first.
  for (FakeServer* s : {&imap, &mail})
    s->on_connection().send_line("* OK ready").expect_prefix("a1 LOGIN ").send_line("a1 NO [AUTHENTICATIONFAILED] no").read_until_close();
  imap.start();
  mail.start();
  smtp.start();
  ScopedRoutes routes;
  routes.add("imap.example.test", 993, imap.host(), imap.port())
      .add("mail.example.test", 993, mail.host(), mail.port())
      .add("smtp.example.test", 465, smtp.host(), smtp.port());
  StateFixture fx;
  auto r = create_account(*fx.state, "Cilla", "cilla@example.test", "fel", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), AppError::auth("Inloggningen misslyckades. E-postadressen eller lösenordet stämmer inte."));
  // Waits until each script has run to its end, including the close from the client. The count of
  // outgoing connections is read only after that.
  EXPECT_TRUE(imap.wait_done());
  EXPECT_TRUE(mail.wait_done());
  EXPECT_EQ(smtp.accepted(), 0u);
  EXPECT_FALSE(keyring_has("cilla@example.test"));
}

// An outgoing server that answers but offers only CRAM-MD5: the person is told that the server
// has no login Vrel speaks, not that it does not answer on its port; nothing is stored.
TEST_F(AddAccount, AnOutgoingServerWithoutALoginMethodWeSpeakIsNamedAsSuch) {
  VREL_REQUIRE_MAILSERVER(env);
  if (env.setup_users.size() < 2) GTEST_SKIP() << "needs the setup users";
  const std::string user = env.setup_users[1];
  delete_password(user);
  // The options are reached through a reference and shared by the whole process. This copy is put
  // back at the end so that later tests do not run with the changed root file and time limit.
  const auto saved = smtp::smtp_options();
  // Makes the client accept the certificate of the scripted server; without it the connection
  // would fail before any login method is offered.
  smtp::smtp_options().tls.extra_root_file = FakeServer::ca_file();
  smtp::smtp_options().test_limit = 10s;
  const AppError want = AppError::other(smtp::no_login_method_message("127.0.0.1", "CRAM-MD5"));
  // Adding an account and testing an existing one must give the same error, so both run against
  // the same script.
  for (bool adding : {true, false}) {
    SCOPED_TRACE(adding ? "adding" : "testing");
    // Each round has its own server and state, so nothing from the first can make the second pass.
    FakeServer smtp;
    // The reply lists CRAM-MD5 as the only login method. The hyphen after the first 250 says that
    // more lines follow, and the space after the second marks the last.
    smtp_secured(smtp, "250-fake\r\n250 AUTH CRAM-MD5\r\n").read_until_close();
    smtp.start();
    StateFixture fx;
    const Servers typed{env.host, env.tls_port, smtp.host(), smtp.port(), ""};
    if (adding) {
      auto r = create_account(*fx.state, "Bo", user, mailserver_password(user), typed);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), want);
    } else {
      // test_account takes a finished account, so the outgoing server is set on it here instead of
      // being typed.
      Account a = custom_account(user, env.host, env.tls_port);
      a.smtp_host = smtp.host();
      a.smtp_port = smtp.port();
      auto t = test_account(a, mailserver_password(user));
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error(), want);
    }
    EXPECT_TRUE(smtp.wait_done());
    EXPECT_TRUE(fx.state->accounts.empty());
    EXPECT_FALSE(keyring_has(user));
  }
  smtp::smtp_options() = saved;
}

// The incoming server's port typed into the outgoing field: the real Dovecot greets as IMAP. The
// person is told that the server does not answer as one for outgoing mail on that port, not
// that it does not answer or that the internet is gone; nothing is stored.
TEST_F(AddAccount, AnIncomingServerTypedAsTheOutgoingOneIsNamedAsSuch) {
  VREL_REQUIRE_MAILSERVER(env);
  if (env.setup_users.size() < 2) GTEST_SKIP() << "needs the setup users";
  const std::string user = env.setup_users[1];
  delete_password(user);
  // The marker stands in for the cause, and cutting the sentence at it leaves the fixed part
  // before it. With a sentence of the form "A @@ B" that would be "A ", so the test need not
  // repeat the wording.
  const std::string sentence = smtp::unreadable_reply_message(env.host, env.starttls_port, "@@");
  const std::string before_cause = sentence.substr(0, sentence.find("@@"));
  for (bool adding : {true, false}) {
    SCOPED_TRACE(adding ? "adding" : "testing");
    StateFixture fx;
    Status result;
    if (adding) {
      const Servers typed{env.host, env.tls_port, env.host, env.starttls_port, ""};
      auto r = create_account(*fx.state, "Bo", user, mailserver_password(user), typed);
      // Both branches end in a Status, so the checks below are written once; of a successful add
      // only the success is kept.
      result = r.ok() ? Status{} : Status(r.error());
    } else {
      Account a = custom_account(user, env.host, env.tls_port);
      // Only the port is changed. The expected sentence names env.host, so the outgoing host that
      // custom_account filled in must be that one.
      a.smtp_port = env.starttls_port;
      result = test_account(a, mailserver_password(user));
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, ErrorKind::Other);
    const std::string& m = result.error().message;
    EXPECT_EQ(m.rfind(before_cause, 0), 0u) << m;
    // The cause quotes the start of the greeting that was received, and the next check wants the
    // message to end with the closing quote and bracket. What the server says in between is left
    // open.
    EXPECT_NE(m.find("the server's reply does not start with a reply code: \"* OK "), std::string::npos) << m;
    EXPECT_EQ(m.substr(m.size() - 2), "\")") << m;
    EXPECT_TRUE(fx.state->accounts.empty());
    EXPECT_TRUE(fx.state->online.load());
    EXPECT_FALSE(keyring_has(user));
  }
}

TEST_F(AddAccount, ProbingWithoutAnOutgoingServerAsksForServers) {
  VREL_REQUIRE_MAILSERVER(env);
  if (env.setup_users.size() < 3) GTEST_SKIP() << "needs the setup users";
  const std::string user = env.setup_users[2];
  delete_password(user);
  ScopedRoutes routes;
  // Only an incoming candidate is routed, so a login is possible there while no outgoing name
  // resolves.
  routes.add("mail.example.test", 993, env.host, env.tls_port);
  StateFixture fx;
  auto r = create_account(*fx.state, "Cilla", user, mailserver_password(user), std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().message;
  // Not finding an outgoing server is a result and not an error: the caller gets a guess with
  // which to ask for the servers.
  ASSERT_TRUE(std::holds_alternative<NeedServers>(*r));
  // The incoming half of the guess is the server that worked. The outgoing half is only a
  // suggestion, since nothing answered under that name.
  EXPECT_EQ(add_account_result_json(*r).dump(),
            R"({"status":"need_servers","guess":{"imap_host":"mail.example.test","imap_port":993,)"
            R"("smtp_host":"smtp.example.test","smtp_port":465,"username":""}})");
  EXPECT_TRUE(fx.state->accounts.empty());
  EXPECT_FALSE(keyring_has(user));
}

TEST_F(AddAccount, TwoAddsOfOneAddressAtOnceStoreOne) {
  VREL_REQUIRE_MAILSERVER(env);
  if (env.smtp_host.empty() || env.setup_users.size() < 2) GTEST_SKIP() << "needs the SMTP server and the setup users";
  const std::string user = env.setup_users[1];
  delete_password(user);
  StateFixture fx;
  const Servers typed{env.host, env.tls_port, env.smtp_host, env.smtp_tls_port, ""};
  // Each thread fills its own slot, and both are joined before either is read, so no lock is
  // needed.
  std::optional<Result<AddAccountResult>> r1, r2;
  std::thread t1([&] { r1 = create_account(*fx.state, "Bo", user, mailserver_password(user), typed); });
  std::thread t2([&] { r2 = create_account(*fx.state, "Bo", user, mailserver_password(user), typed); });
  t1.join();
  t2.join();
  // Two unequal booleans mean that exactly one add succeeded, whichever thread came first.
  EXPECT_NE(r1->ok(), r2->ok());
  const auto& failed = r1->ok() ? *r2 : *r1;
  EXPECT_EQ(failed.error(), AppError::input("Det här kontot finns redan."));
  // The list and the file are counted separately, because a duplicate could slip into one and not
  // the other.
  EXPECT_EQ(fx.state->accounts.size(), 1u);
  EXPECT_EQ(load_accounts(fx.dir.path()).size(), 1u);
  delete_password(user);
}

// Needs neither servers nor keyring, since it only looks the names up in the command table.
TEST(SetupCommands, AreInTheDispatcher) {
  for (const char* name : {"add_account", "change_servers", "change_password", "remove_account", "retry_login", "update_account"})
    EXPECT_NE(command_table().find(name), nullptr) << name;
}

}  // namespace
}  // namespace vrel::test
