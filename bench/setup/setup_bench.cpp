// add_account with no servers typed, for a domain whose every candidate server (two incoming,
// six outgoing) answers only after a delay, against the floor: one incoming login and one
// outgoing test through the same delay, one after the other. Probing runs its candidates in
// parallel, so it should cost about the floor.
//   tests/support/with-services build-bench/bench/setup/bench_setup [--runs N] [--delay-ms N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "../common/mail_servers.h"
#include "../common/measure.h"
#include "delay_relay.h"
#include "dns/mx.h"
#include "routes.h"
#include "setup/add_account.h"
#include "setup/probe.h"
#include "smtp/transport.h"
#include "state/passwords.h"
#include "state_fixture.h"
#include "temp_dir.h"
#include "test_account.h"

using namespace vrel;
using Clock = std::chrono::steady_clock;

namespace {

double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  int delay_ms = 1000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--delay-ms")) delay_ms = std::atoi(argv[i + 1]);
  }
  const auto& env = bench::mail_servers_or_exit(
      [](const test::MailServerEnv& e) { return !e.setup_users.empty() && !e.smtp_host.empty(); });
  const std::string user = env.setup_users.back();
  const std::string password = test::mailserver_password(user);
  const auto delay = std::chrono::milliseconds(delay_ms);

  // No name server: the MX lookup ends at once and probing follows.
  test::TempDir dns_dir;
  dns::mx_options().resolv_conf = (dns_dir.path() / "resolv.conf").string();
  std::ofstream(dns::mx_options().resolv_conf) << "";

  // Every candidate answers after the delay.
  std::vector<std::unique_ptr<test::DelayRelay>> relays;
  test::ScopedRoutes routes;
  auto slow = [&](const std::string& host, uint16_t port, const std::string& to, uint16_t to_port) {
    relays.push_back(std::make_unique<test::DelayRelay>(to, to_port, delay));
    routes.add(host, port, "127.0.0.1", relays.back()->port());
  };
  for (const char* h : {"imap.example.test", "mail.example.test"}) slow(h, 993, env.host, env.tls_port);
  for (const char* h : {"smtp.example.test", "mail.example.test", "send.example.test"}) {
    slow(h, 465, env.smtp_host, env.smtp_tls_port);
    slow(h, 587, env.smtp_host, env.smtp_starttls_port);
  }

  std::vector<double> add_times, floor_times;
  for (int r = 0; r < runs; ++r) {
    // The floor: the winning pair, checked one after the other.
    Account a = test::custom_account(user, "imap.example.test", 993);
    a.smtp_host = "smtp.example.test";
    a.smtp_port = 465;
    auto t0 = Clock::now();
    bool floor_ok = check_login(a, password).ok() && run_smtp_check(a, password).ok();
    floor_times.push_back(secs_since(t0));

    delete_password(user);
    test::StateFixture fx;
    auto t1 = Clock::now();
    auto added = create_account(*fx.state, "Prov", user, password, std::nullopt);
    add_times.push_back(secs_since(t1));
    bool add_ok = added.ok() && std::holds_alternative<AccountAdded>(*added);
    delete_password(user);
    if (!floor_ok || !add_ok) {
      std::fprintf(stderr, "run %d failed: floor %d, add %s\n", r, floor_ok,
                   added.ok() ? "need_servers" : added.error().message.c_str());
      return 1;
    }
  }
  double add = bench::median(add_times), floor = bench::median(floor_times);
  double ratio = add / floor;
  std::printf("add_account, every server %d ms late: %.3f s vs floor %.3f s (%.2f)%s  [%d runs]\n", delay_ms, add,
              floor, ratio, ratio > 1.2 ? " (over 1.2)" : "", runs);
  return 0;
}
