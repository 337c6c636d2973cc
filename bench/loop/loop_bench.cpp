// Cost of idle rounds of the sync loop over 5 accounts of 20 folders each on the local Dovecot:
// commands sent and time per round, against replaying the very same command lines on bare
// sessions; and the store's writes per idle round (aim: none).
//   tests/support/with-services build-bench/bench/loop/bench_loop [--rounds N]
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "loop_test_account.h"
#include "mailserver_helpers.h"
#include "state/passwords.h"
#include "store/schema.h"
#include "sync/connection.h"
#include "sync/loop.h"
#include "temp_dir.h"

using namespace vrel;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  int rounds = 40;
  for (int i = 1; i + 1 < argc; ++i)
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
  const auto& env_opt = test::mailserver_env();
  if (!env_opt) {
    std::fprintf(stderr, "run under tests/support/with-services\n");
    return 2;
  }
  const auto& env = *env_opt;

  // 5 accounts: inbox, 4 role folders and 15 user folders each.
  std::vector<Account> accounts;
  for (const auto& user : env.special_use_users) {
    if (accounts.size() == 5) break;
    test::mailserver_clear(user);
    test::mailserver_seed_generated(user, "INBOX", 50);
    for (int f = 1; f <= 15; ++f) {
      char name[16];
      std::snprintf(name, sizeof name, "Mapp%02d", f);
      test::mailserver_create_folder(user, name);
      test::mailserver_seed_generated(user, name, 10);
    }
    accounts.push_back(test::custom_account(user, env.host, env.tls_port));
  }

  test::TempDir dir;
  auto db = store::open_database(dir.path() / "vrel.db");
  if (!db) return 2;
  auto state = std::make_shared<AppState>(nullptr, dir.path(), std::move(db).value(), accounts);
  for (const auto& a : accounts) remember_password(*state, a.id, test::mailserver_password(a.id));

  SyncLoop loop(state);
  loop.cycle();  // first full pass: everything stored, bodies fetched
  loop.cycle();

  // Record every command line the idle rounds send, per account.
  std::map<std::string, std::vector<std::string>> sent;
  for (const auto& a : accounts) {
    auto slot = connection_slot(*state, a.id, ConnectionKind::Sync);
    std::lock_guard lock(slot->mu);
    if (!slot->connection) return 2;
    auto* lines = &sent[a.id];
    slot->connection->session.set_trace([lines](std::string_view line) {
      auto sp = line.find(' ');
      lines->emplace_back(sp == std::string_view::npos ? line : line.substr(sp + 1));
    });
  }
  const int64_t writes_before = sqlite3_total_changes64(state->db.raw());
  auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) loop.cycle();
  const double loop_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  const int64_t writes = sqlite3_total_changes64(state->db.raw()) - writes_before;

  // The same lines on bare sessions, one per account.
  size_t commands = 0;
  double bare_ms = 0;
  for (const auto& a : accounts) {
    auto c = connect_imap(a, test::mailserver_password(a.id));
    if (!c) return 2;
    auto t1 = Clock::now();
    for (const auto& line : sent[a.id]) {
      auto r = c->session.run(line);
      if (!r) std::fprintf(stderr, "bare side: %s failed\n", line.c_str());
    }
    bare_ms += std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
    commands += sent[a.id].size();
  }

  const double ratio = loop_ms / bare_ms;
  std::printf("idle rounds: %d over %zu accounts\n", rounds, accounts.size());
  std::printf("commands per round: %.1f\n", double(commands) / rounds);
  std::printf("time per round: loop %.2f ms, bare %.2f ms, ratio %.2f%s\n", loop_ms / rounds, bare_ms / rounds, ratio,
              ratio > 1.5 ? " (over 1.5)" : "");
  std::printf("store writes per round: %.2f%s\n", double(writes) / rounds, writes ? " (aim: 0)" : "");
  return 0;
}
