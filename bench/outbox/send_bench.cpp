// Sending a 10 MB message through the outbox, from the pass that finds it due to the server's
// acceptance ("sent"), against the bare SMTP client sending the same bytes on its own.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "../common/mail_servers.h"
#include "../common/measure.h"
#include "outbox/queue.h"
#include "outbox/worker.h"
#include "recording_shell.h"
#include "smtp/transport.h"
#include "state/passwords.h"
#include "state_fixture.h"
#include "test_account.h"

using namespace vrel;
using Clock = std::chrono::steady_clock;

namespace {

// Notes when "sent" arrives.
class TimingShell : public test::RecordingShell {
 public:
  // The time is noted before the base class records the event, so that work is not measured. The
  // lock is released before the base class is called.
  void emit(std::string_view event, const nlohmann::ordered_json& payload) noexcept override {
    if (event == "sent") {
      std::lock_guard lock(mu_);
      sent_at_ = Clock::now();
    }
    test::RecordingShell::emit(event, payload);
  }
  Clock::time_point sent_at() {
    std::lock_guard lock(mu_);
    return sent_at_;
  }

 private:
  std::mutex mu_;
  // Starts at the clock's epoch, so that before the first "sent" it compares as earlier than the
  // start of a pass and main reports the message as not sent.
  Clock::time_point sent_at_{};
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--runs") runs = std::stoi(argv[i + 1]);
  const auto& env = bench::mail_servers_or_exit();
  // Needs at least five special-use users in the test environment, as the index is not checked.
  const std::string user = env.special_use_users[4];
  Account account = test::custom_account(user, env.host, env.tls_port);
  account.smtp_host = env.smtp_host;
  account.smtp_port = env.smtp_starttls_port;

  test::TempDir dir;
  auto shell = std::make_shared<TimingShell>();
  auto db = store::open_database(dir.path() / "vrel.db");
  auto state = std::make_shared<AppState>(shell, dir.path(), std::move(db).value(), std::vector<Account>{account});
  remember_password(*state, user, test::mailserver_password(user));
  install_outbox();

  // 10 MiB of attachment; the recipient is accepted into the server's spool only.
  std::mt19937 rng(3);
  std::string bytes(10 * 1024 * 1024, '\0');
  for (auto& c : bytes) c = static_cast<char>(rng());
  auto file = dir.path() / "stor.bin";
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  Compose compose;
  compose.account = user;
  compose.to = "mottagare@annan.example";
  compose.subject = "Stort";
  compose.body = "Tio megabyte.";
  compose.attachments = {file.string()};

  std::vector<double> ours, bare;
  std::string raw;
  for (int r = 0; r < runs; ++r) {
    // Each round queues a new message. Queueing happens before the clock starts, and the finished
    // bytes can be read from the outbox row right afterwards, so building the message is not
    // timed.
    auto id = send_email_body(*state, compose);
    if (!id) {
      std::fprintf(stderr, "send_email: %s\n", id.error().message.c_str());
      return 1;
    }
    {
      // Makes the queued message due at once, so the pass below picks it up without waiting. The
      // update has no condition and touches every outbox row. The lock ends with this block,
      // before the pass runs.
      std::lock_guard lock(state->db_mu);
      (void)state->db.exec("UPDATE outbox SET send_after=0");
      auto row = store::read_outbox_row(state->db, *id);
      // Keeps a copy of the stored bytes so that the bare client sends exactly the message the
      // outbox sends.
      raw = (**row).raw;
    }
    auto t = Clock::now();
    run_outbox_pass(*state);
    // Success is judged by the event alone. A stamp older than t is left from an earlier round, or
    // is the initial value: with t at 900 ms and the last "sent" at 400 ms, this round sent
    // nothing.
    if (shell->sent_at() < t) {
      std::fprintf(stderr, "the message was not sent\n");
      return 1;
    }
    // The interval ends when "sent" was emitted, not when the pass returned, so whatever the pass
    // does after that is left out.
    ours.push_back(std::chrono::duration<double, std::milli>(shell->sent_at() - t).count());

    // The bare side's time covers making the settings, opening the connection and sending. Its
    // quit comes after the time is stored and is not counted.
    t = Clock::now();
    auto settings = smtp::smtp_transport(account, test::mailserver_password(user), smtp::smtp_options().send_limit);
    auto conn = smtp::SmtpConnection::open(*settings);
    if (!conn || !conn->send({user, {"mottagare@annan.example"}}, raw)) {
      std::fprintf(stderr, "bare send failed\n");
      return 1;
    }
    bare.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    (void)conn->quit();
  }
  const double a = bench::median(ours), b = bench::median(bare), ratio = a / b;
  // The byte count is that of the last round's message as sent, with headers and encoding, and so
  // is larger than the 10,485,760 bytes of the attachment.
  std::printf("send 10 MiB message (%zu bytes): outbox %.1f ms vs bare SMTP client %.1f ms: %.2fx%s\n", raw.size(), a,
              b, ratio, ratio > 1.3 ? " (over 1.3)" : "");
  return 0;
}
