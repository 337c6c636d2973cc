#pragma once
#include <gtest/gtest.h>

#include "mailserver_helpers.h"
#include "state/passwords.h"
#include "state_fixture.h"
#include "store/sync_rows.h"

namespace vrel::test {

// An account of a test user on the real Dovecot, with its password in the cache.
inline Account dovecot_account(const std::string& user, const std::string& host, uint16_t port) {
  Account a;
  a.id = a.email = user;
  a.name = "Testare";
  a.provider = "custom";
  a.imap_host = host;
  a.imap_port = port;
  a.smtp_host = host;
  a.smtp_port = 587;
  a.color = "#3a8771";
  a.label = host;
  return a;
}

struct DovecotState : StateFixture {
  std::string user;
  DovecotState(const std::string& u, const std::string& host, uint16_t port)
      : StateFixture({dovecot_account(u, host, port)}), user(u) {
    remember_password(*state, user, mailserver_password(user));
  }

  int64_t rows(const std::string& folder) {
    return scalar("SELECT count(*) FROM messages WHERE account='" + user + "' AND folder='" + folder + "'");
  }
};

}  // namespace vrel::test
