#pragma once
// An account on the scripted server, with the greeting, login and folder discovery every
// connection of the synchronisation starts with.
#include <gtest/gtest.h>

#include "fake_server_tcp.h"
#include "state/passwords.h"
#include "state_fixture.h"
#include "sync/connection.h"

namespace vrel::test {

inline const std::string kUser = "anna@exempel.test";

inline Account fake_account(uint16_t port) {
  Account a;
  a.id = a.email = kUser;
  a.name = "Anna";
  a.provider = "custom";
  a.imap_host = "127.0.0.1";
  a.imap_port = port;
  a.smtp_host = "127.0.0.1";
  a.smtp_port = 465;
  a.color = "#3a8771";
  return a;
}

// Greeting, LOGIN and CAPABILITY; with `list`, the folder discovery that follows the first login.
inline FakeScript& login(FakeScript& s, bool list = true, const std::string& extra_folders = "",
                         const std::string& capabilities = "IMAP4rev1 MOVE UIDPLUS") {
  s.send_line("* OK ready")
      .expect_line("a1 LOGIN \"" + kUser + "\" \"hemligt\"")
      .send_line("a1 OK inloggad")
      .expect_line("a2 CAPABILITY")
      .send("* CAPABILITY " + capabilities + "\r\na2 OK klart\r\n");
  if (list)
    s.expect_line("a3 LIST \"\" *")
        .send("* LIST () \"/\" INBOX\r\n* LIST (\\Sent) \"/\" Sent\r\n* LIST (\\Drafts) \"/\" Drafts\r\n"
              "* LIST (\\Trash) \"/\" Trash\r\n" + extra_folders + "a3 OK klart\r\n");
  return s;
}

inline std::string select_reply(const std::string& tag, uint32_t exists) {
  return "* " + std::to_string(exists) + " EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n" + tag + " OK [READ-WRITE] klart\r\n";
}

struct FakeAccount {
  FakeServer server{FakeServer::Tls};
  std::unique_ptr<StateFixture> f;

  void start() {
    server.start();
    imap_settings().tls.extra_root_file = FakeServer::ca_file();
    imap_settings().timeouts = net::Timeouts::uniform(std::chrono::milliseconds(3000));
    f = std::make_unique<StateFixture>(std::vector<Account>{fake_account(server.port())});
    remember_password(*f->state, kUser, "hemligt");
  }
  // After start(): the store knows INBOX (UIDVALIDITY 7) and holds one message in it, UID 5.
  void store_inbox_message(const std::string& subject, bool seen) {
    f->state->folder_roles[kUser] = {{"inbox", "INBOX"}};
    f->exec("INSERT INTO folder_state VALUES('" + kUser + "','inbox',7)");
    f->exec("INSERT INTO messages(account, folder, uid, subject, seen) VALUES('" + kUser + "','inbox',5,'" + subject +
            "'," + (seen ? "1" : "0") + ")");
  }
  // Closes the program's connections and waits for the scripts to end.
  void finish() {
    f.reset();
    EXPECT_TRUE(server.wait_done());
    EXPECT_TRUE(server.errors().empty()) << server.errors().front();
  }
  ~FakeAccount() { imap_settings() = ImapSettings{}; }
};

}  // namespace vrel::test
