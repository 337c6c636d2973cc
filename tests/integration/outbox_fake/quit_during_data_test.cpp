// Quitting while the outgoing server holds its answer to the end of a message: the program
// waits for the answer (within the quit's limit) and records it, so a message the server took
// is never sent again. The server is scripted, as no real one holds its answer on demand.
#include <gtest/gtest.h>

#include <thread>

#include "app/startup.h"
#include "fake_smtp.h"
#include "mail/compose.h"
#include "outbox/delivery_gate.h"
#include "outbox/worker.h"
#include "smtp/transport.h"
#include "state/passwords.h"
#include "state_fixture.h"
#include "store/outbox_rows.h"
#include "test_account.h"

using namespace vrel;
using namespace vrel::test;
using namespace std::chrono_literals;

namespace {

const std::string kUser = "user@example.test";
const std::string kRaw = "Subject: x\r\n\r\nhej\r\n";

FakeScript& up_to_data(FakeServer& server) {
  return smtp_logged_in(server)
      .expect_line("MAIL FROM:<" + kUser + ">")
      .send_line("250 ok")
      .expect_line("RCPT TO:<" + kUser + ">")
      .send_line("250 ok")
      .expect_line("DATA")
      .send_line("354 go");
}

// The whole message arrives; the answer comes `hold` later.
void holds_answer(FakeServer& server, std::chrono::milliseconds hold) {
  up_to_data(server)
      .expect_line("Subject: x")
      .expect_line("")
      .expect_line("hej")
      .expect_line(".")
      .pause(hold)
      .send_line("250 2.0.0 queued")
      .expect_line("QUIT")
      .send_line("221 bye")
      .read_until_close();
}

struct Program : StateFixture {
  smtp::SmtpOptions saved = smtp::smtp_options();
  ShutdownTiming timing = shutdown_timing();

  explicit Program(const FakeServer& server)
      : StateFixture({[&] {
          Account a = custom_account(kUser, "127.0.0.1", 1);  // no IMAP server: the Sent copy stays owed
          a.smtp_host = server.host();
          a.smtp_port = server.port();
          return a;
        }()}) {
    remember_password(*state, kUser, "pw");
    smtp::smtp_options().tls.extra_root_file = FakeServer::ca_file();
    smtp::smtp_options().send_limit = 30s;
    install_outbox();
    delivery_gate().reopen();
  }
  ~Program() {
    smtp::smtp_options() = saved;
    shutdown_timing() = timing;
    delivery_gate().reopen();
  }
  void queue(int n) {
    Compose c;
    c.account = kUser;
    c.to = kUser;
    for (int i = 0; i < n; ++i) {
      store::NewOutboxRow r{kUser, kRaw, kUser, kUser, compose_json_text(c), "x", 0};
      std::lock_guard lock(state->db_mu);
      ASSERT_TRUE(store::insert_outbox_row(state->db, r).ok());
    }
  }
  std::string statuses() {
    std::lock_guard lock(state->db_mu);
    auto st = state->db.prepare("SELECT coalesce(group_concat(status), '') FROM (SELECT status FROM outbox ORDER BY id)");
    return *st->step() ? st->text(0) : "";
  }
  int64_t owed() { return scalar("SELECT count(*) FROM sent_copies"); }
};

size_t message_ends(const FakeServer& server) {
  size_t n = 0;
  for (const auto& l : server.lines())
    if (l == ".") ++n;
  return n;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace

TEST(QuitDuringData, TheQuitWaitsForTheAnswerAndTheMessageIsNeverSentAgain) {
  struct Case {
    const char* name;
    int messages;  // the worker's pass takes the first, the quit's flush the second
    std::chrono::milliseconds hold;
  } cases[] = {
      {"one message, answer after 2 s", 1, 2000ms},
      {"two messages in flight, each answered after 3 s", 2, 3000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(FakeServer::Plain);
    for (int i = 0; i < c.messages; ++i) holds_answer(server, c.hold);
    server.start();
    Program p(server);
    p.queue(c.messages);

    std::thread worker([&] { run_outbox_pass(*p.state); });
    ASSERT_TRUE(wait_until([&] { return message_ends(server) >= 1; }));
    const auto quit_at = std::chrono::steady_clock::now();
    std::thread quit([&] { quit_watchdog(p.shell, p.state); });
    auto code = p.shell->wait_exit(60'000);
    const auto waited = std::chrono::steady_clock::now() - quit_at;
    // What the store holds when the program ends: every message the server took is recorded.
    const std::string at_exit = p.statuses();
    const int64_t owed_at_exit = p.owed();
    quit.join();
    worker.join();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(at_exit, "");
    EXPECT_EQ(owed_at_exit, c.messages);  // their Sent copies are still owed, in the store
    EXPECT_GE(waited, c.hold - 500ms);
    EXPECT_EQ(message_ends(server), static_cast<size_t>(c.messages));

    // The next start sends nothing again.
    delivery_gate().reopen();
    p.exec("UPDATE outbox SET status='queued' WHERE status='sending'");
    run_outbox_pass(*p.state);
    EXPECT_EQ(server.accepted(), static_cast<size_t>(c.messages));
    EXPECT_TRUE(server.wait_done());
    for (const auto& e : server.errors()) ADD_FAILURE() << e;
  }
}

TEST(QuitDuringData, AnAnswerLaterThanTheLimitLeavesTheMessageQueuedAndNoneGetsPastItsEndAfterwards) {
  FakeServer server(FakeServer::Plain);
  holds_answer(server, 4000ms);
  // After the quit gave up, a message not yet written is held back: the server never sees it
  // and drops the transaction with the connection.
  up_to_data(server).read_until_close();
  server.start();
  Program p(server);
  shutdown_timing().limit_whole_seconds = 0;  // gives up after one second
  p.queue(1);

  std::thread worker([&] { run_outbox_pass(*p.state); });
  ASSERT_TRUE(wait_until([&] { return message_ends(server) == 1; }));
  std::thread quit([&] { quit_watchdog(p.shell, p.state); });
  auto code = p.shell->wait_exit(60'000);
  const std::string at_exit = p.statuses();
  quit.join();
  ASSERT_TRUE(code.has_value());
  // The known case: a program ended here would send this message again at its next start.
  EXPECT_EQ(at_exit, "sending");
  worker.join();

  p.queue(1);
  run_outbox_pass(*p.state);
  EXPECT_EQ(message_ends(server), 1u);
  EXPECT_EQ(p.statuses(), "waiting");  // goes out at the next start, once
  EXPECT_TRUE(server.wait_done());
  for (const auto& e : server.errors()) ADD_FAILURE() << e;
}
