#pragma once
// Access to the real test mail servers that tests/support/with-services starts (Dovecot and the
// SMTP server of tests/support/services.d). Outside with-services mailserver_env() is empty and
// tests skip:
//
//   TEST(Imap, LogsIn) {
//     VREL_REQUIRE_MAILSERVER(env);          // GTEST_SKIP with a message when absent
//     const auto& user = env.plain_users[2];   // one user per test file keeps tests apart
//     mailserver_clear(user);                  // UIDs keep rising; a new folder starts at UID 1
//     mailserver_seed_generated(user, "INBOX", 10'000);
//     ... connect to env.host : env.tls_port with user / mailserver_password(user) ...
//   }
//
// Every helper answers false / empty when the server tool fails; details go to stderr.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "run_command.h"

namespace vrel::test {

struct MailServerEnv {
  std::string ca_file;   // the test CA (PEM); SSL_CERT_FILE already trusts it
  std::string tls_dir;   // ca.crt, server.crt, server.key
  // Main Dovecot: MOVE, UIDPLUS, special-use folders for the special_use_users.
  std::string host;      // a loopback address of its own, named in the certificate
  uint16_t starttls_port = 143;
  uint16_t tls_port = 993;
  // The same server under an address the certificate does not name.
  std::string wrong_name_host;
  // Second Dovecot that announces neither MOVE nor UIDPLUS (own mailboxes, same users).
  std::string nomove_host;
  uint16_t nomove_starttls_port = 143;
  uint16_t nomove_tls_port = 993;
  // Third Dovecot: personal folders under "INBOX." with "." as separator; users hold only INBOX.
  std::string prefix_host;
  uint16_t prefix_tls_port = 993;
  std::vector<std::string> special_use_users;  // user1..user5: Drafts Sent Trash Junk Archive
  std::vector<std::string> plain_users;        // user6..user9: INBOX only
  std::vector<std::string> sync_users;         // sync1..sync3: folders like user1..user5; the sync tests' own
  std::vector<std::string> setup_users;        // setup1..setup4: INBOX only; for accounts added by tests
  std::string user, password;                  // user1@example.test
  std::string quote_user, quote_password;      // password with a double quote and a backslash
  // SMTP (empty host when smtp.sh did not run): 587 STARTTLS, 465 TLS, 25 without STARTTLS.
  std::string smtp_host;
  uint16_t smtp_starttls_port = 587;
  uint16_t smtp_tls_port = 465;
  uint16_t smtp_plain_port = 25;
  std::string smtp_spool;
  std::string smtp_command_log;  // "<port> <VERB>" per command received, never its arguments

  std::string dovecot_conf, nomove_conf, mail_root, nomove_mail_root, prefix_conf;
};

// Read from the environment once; nullopt when the servers are not running.
const std::optional<MailServerEnv>& mailserver_env();

#define VREL_REQUIRE_MAILSERVER(env_var)                                                   \
  if (!::vrel::test::mailserver_env())                                                     \
    GTEST_SKIP() << "needs the test mail servers: run under tests/support/with-services"; \
  const ::vrel::test::MailServerEnv& env_var = *::vrel::test::mailserver_env()

// "secret-<local part>" for the numbered users; the quote user's password for it.
std::string mailserver_password(const std::string& user);

enum class MailServer { Main, NoMove, Prefix };

struct SeedMessage {
  std::string raw;             // the whole message, as it is to be stored
  int64_t internal_date = 0;   // seconds since 1970; 0 = now
  std::string flags;           // Maildir letters: D draft, F flagged, R answered, S seen, T deleted
};

// A small valid message: From/To/Subject "Meddelande <n>"/Date/Message-ID <n.<tag>@example.test>.
std::string mailserver_make_message(int n, const std::string& tag = "seed");

// Stores the messages in the folder (created when missing), in order, so they get rising UIDs.
// Fast: writes Maildir files directly and lets Dovecot index them in one go.
bool mailserver_seed(const std::string& user, const std::string& folder, const std::vector<SeedMessage>& messages,
                     MailServer server = MailServer::Main);
// count messages from mailserver_make_message(first..), internal dates one minute apart.
bool mailserver_seed_generated(const std::string& user, const std::string& folder, int count,
                               const std::string& flags = "", MailServer server = MailServer::Main, int first = 1);

// What another client would do. uid_set is IMAP syntax ("1", "3:7", "1,4", "1:*");
// flags are IMAP flags ("\\Seen \\Flagged").
bool mailserver_flags_add(const std::string& user, const std::string& folder, const std::string& uid_set,
                          const std::string& flags, MailServer server = MailServer::Main);
bool mailserver_flags_remove(const std::string& user, const std::string& folder, const std::string& uid_set,
                             const std::string& flags, MailServer server = MailServer::Main);
bool mailserver_expunge(const std::string& user, const std::string& folder, const std::string& uid_set,
                        MailServer server = MailServer::Main);
bool mailserver_create_folder(const std::string& user, const std::string& folder, bool subscribe = true,
                              MailServer server = MailServer::Main);
bool mailserver_delete_folder(const std::string& user, const std::string& folder, MailServer server = MailServer::Main);
// Gives the folder a new UIDVALIDITY (its messages stay).
bool mailserver_set_uidvalidity(const std::string& user, const std::string& folder, uint32_t uidvalidity,
                                MailServer server = MailServer::Main);
// Removes every message of every folder and every folder a test made; the user's initial
// folders stay. Call at the start of a test that needs a known mailbox.
bool mailserver_clear(const std::string& user, MailServer server = MailServer::Main);

struct StoredMessage {
  uint32_t uid = 0;
  std::vector<std::string> flags;  // IMAP form, "\\Seen"
  int64_t internal_date = 0;
  std::string raw;
};
std::vector<StoredMessage> mailserver_messages(const std::string& user, const std::string& folder,
                                               MailServer server = MailServer::Main);
std::vector<std::string> mailserver_folders(const std::string& user, MailServer server = MailServer::Main);
uint32_t mailserver_uidvalidity(const std::string& user, const std::string& folder, MailServer server = MailServer::Main);
uint32_t mailserver_uidnext(const std::string& user, const std::string& folder, MailServer server = MailServer::Main);

// Messages the SMTP server accepted, oldest first: raw bytes and the envelope
// {"mail_from", "rcpt_tos", "delivered", "tls", "auth", "peer"}.
struct SpooledMessage {
  std::string raw;
  nlohmann::json envelope;
};
std::vector<SpooledMessage> mailserver_smtp_spool();

// How many messages the SMTP server accepted, or the folder holds, whose raw bytes contain `text`.
size_t mailserver_spooled_with(const std::string& text);
size_t mailserver_count_with(const std::string& user, const std::string& folder, const std::string& text,
                             MailServer server = MailServer::Main);

// A text no other test process or earlier run uses: finds one test's messages in a shared mailbox.
std::string mailserver_unique_tag();

// Runs doveadm with the server's configuration; answers its exit status and standard output.
CommandOutput mailserver_doveadm(const std::vector<std::string>& args, MailServer server = MailServer::Main);

}  // namespace vrel::test
