// The flush before an update: queued server work gets one pass, but a server that never answers
// does not hold the installation for more than the flush's limit of about 20 seconds.
#include <gtest/gtest.h>

#include <chrono>

#include "commands/update.h"
#include "fake_server_tcp.h"
#include "loop_test_account.h"
#include "state/passwords.h"
#include "state_fixture.h"
#include "sync/connection.h"
#include "sync/pending_ops.h"

namespace vrel {
namespace {

using Clock = std::chrono::steady_clock;

std::string op_status(test::StateFixture& fx) {
  std::lock_guard lock(fx.state->db_mu);
  auto st = fx.state->db.prepare("SELECT group_concat(status) FROM pending_ops");
  EXPECT_TRUE(*st->step());
  return st->text(0);
}

TEST(UpdateFlush, ReturnsOnceNothingIsLeftToDo) {
  test::StateFixture fx;
  auto start = Clock::now();
  flush_before_update(fx.state);
  // Far below the limit: it did not wait for the limit (not a timing check of the flush).
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(19));
}

TEST(UpdateFlush, GivesUpAtItsLimitWhenTheServerNeverAnswers) {
  auto server_owner = std::make_unique<test::FakeServer>(test::FakeServer::Tls);
  server_owner->on_connection().stall();
  server_owner->start();
  imap_settings().tls = net::TlsConfig{test::FakeServer::ca_file()};
  // The connection would wait far longer than the flush may.
  imap_settings().timeouts = net::Timeouts::uniform(net::Millis(120'000));
  imap_settings().timeouts.until_login = net::Millis(120'000);

  const std::string id = "tyst@example.test";
  test::StateFixture fx({test::custom_account(id, server_owner->host(), server_owner->port())});
  remember_password(*fx.state, id, "hemligt");
  fx.state->folder_roles[id] = {{"inbox", "INBOX"}};
  ASSERT_TRUE(enqueue_op(*fx.state, id, "inbox", 5, "u:Arkiv").ok());

  auto start = Clock::now();
  flush_before_update(fx.state);
  auto waited = Clock::now() - start;
  // Given up after its limit (whole seconds above 19), long before the server could have
  // answered or the connection given up.
  EXPECT_GE(waited, std::chrono::seconds(20));
  EXPECT_LT(waited, std::chrono::seconds(100));
  EXPECT_EQ(op_status(fx), "running");  // the flush thread is still waiting for the server
  EXPECT_EQ(server_owner->accepted(), 1u);

  // The flush thread outlives the call: it must be done before the settings it reads change.
  server_owner.reset();
  EXPECT_TRUE(test::loop_eventually([&] { return op_status(fx) == "queued"; }, std::chrono::seconds(120)));
  wait_for_running_ops(*fx.state);
  imap_settings() = ImapSettings{};
}

}  // namespace
}  // namespace vrel
