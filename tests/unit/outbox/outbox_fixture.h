#pragma once
#include <gtest/gtest.h>

#include "mail/compose.h"
#include "outbox/sender.h"
#include "state/passwords.h"
#include "state_fixture.h"
#include "store/outbox_rows.h"
#include "test_account.h"
#include "util/clock.h"

namespace vrel::test {

// A state with one account whose password is cached, and a scripted SMTP sender that records
// what it was handed and answers what the test says.
struct OutboxFixture : ::testing::Test, StateFixture {
  static constexpr const char* kAccount = "anna@exempel.test";
  struct SentCall {
    std::string from;
    std::vector<std::string> to;
    std::string raw;
  };
  std::vector<SentCall> calls;
  Status answer;  // what the next sends answer

  OutboxFixture() : StateFixture({custom_account(kAccount, "127.0.0.1", 1)}) {
    remember_password(*state, kAccount, "hemligt");
    outbox_sender() = [this](const Account&, const std::string&, const std::string& from,
                             const std::vector<std::string>& to, std::string_view raw,
                             const smtp::DeliveryHooks&) -> Status {
      calls.push_back({from, to, std::string(raw)});
      return answer;
    };
  }
  ~OutboxFixture() { outbox_sender() = send_over_smtp; }

  // A row as send_email would store it, due now unless told otherwise.
  int64_t insert(const std::string& env_to = "bo@exempel.test", const std::string& compose_json = "{}",
                 int64_t send_after = 0) {
    store::NewOutboxRow r{kAccount, "Subject: x\r\n\r\nhej\r\n", kAccount, env_to, compose_json, "x", send_after};
    std::lock_guard lock(state->db_mu);
    return *store::insert_outbox_row(state->db, r);
  }
  std::string status(int64_t id) { return text("SELECT status FROM outbox WHERE id=" + std::to_string(id)); }
  std::string text(const std::string& sql) {
    std::lock_guard lock(state->db_mu);
    auto st = state->db.prepare(sql);
    if (!st || !*st->step()) return "<none>";
    return st->text(0);
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& e : shell->events()) out.push_back(e.name);
    return out;
  }
};

}  // namespace vrel::test
