#pragma once
#include <gtest/gtest.h>

#include "mailserver_helpers.h"
#include "test_account.h"
#include "state/passwords.h"
#include "state_fixture.h"
#include "store/sync_rows.h"

namespace vrel::test {

struct DovecotState : StateFixture {
  std::string user;
  DovecotState(const std::string& u, const std::string& host, uint16_t port)
      : StateFixture({custom_account(u, host, port)}), user(u) {
    remember_password(*state, user, mailserver_password(user));
  }

  int64_t rows(const std::string& folder) {
    return scalar("SELECT count(*) FROM messages WHERE account='" + user + "' AND folder='" + folder + "'");
  }
};

}  // namespace vrel::test
