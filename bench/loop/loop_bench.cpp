// Idle rounds of the background loop at 1, 5 and 20 accounts on the local Dovecot, against the
// same exchange sent by a minimal reader (bench/common/bare_imap.h), one bare connection per
// account. A pass is 20 cycles (`SyncLoop::cycle`, the loop thread's own code without the
// waits), so it holds the user-folder rounds and the folder-list round in their usual share.
// The sides run interleaved; the loop's store work per round is counted too (aim: none).
//   tests/support/with-services build-bench/bench/loop/bench_loop [--accounts 1,5,20] [--pairs N]
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "../common/bare_imap.h"
#include "../common/interleave.h"
#include "../common/mail_servers.h"
#include "../common/measure.h"
#include "loop_test_account.h"
#include "mailserver_helpers.h"
#include "state/passwords.h"
#include "store/schema.h"
#include "sync/connection.h"
#include "sync/loop.h"
#include "temp_dir.h"

using namespace vrel;

namespace {

constexpr int kCycles = 20;

// Counts the transactions the connection opens.
int begins = 0;
int count_begin(unsigned, void*, void*, void* sql) {
  if (std::strncmp(static_cast<const char*>(sql), "BEGIN", 5) == 0) ++begins;
  return 0;
}

void run_size(const test::MailServerEnv& env, const std::vector<std::string>& users, int n, int pairs) {
  // Accounts of their own ids; several may log in as the same test user.
  std::vector<Account> accounts;
  for (int k = 0; k < n; ++k) {
    const std::string& user = users[static_cast<size_t>(k) % users.size()];
    Account a = test::custom_account(user, env.host, env.tls_port);
    a.id = "konto" + std::to_string(k) + "@bench.test";
    a.username = user;
    accounts.push_back(a);
  }
  test::TempDir dir;
  auto db = store::open_database(dir.path() / "vrel.db");
  if (!db) std::exit(2);
  auto state = std::make_shared<AppState>(nullptr, dir.path(), std::move(db).value(), accounts);
  for (const auto& a : accounts) remember_password(*state, a.id, test::mailserver_password(a.username));

  SyncLoop loop(state);
  loop.cycle();  // first full pass: everything stored, bodies fetched
  loop.cycle();

  // One pass of 20 cycles, recording every line the accounts' sync connections send, in order.
  std::vector<std::pair<size_t, std::string>> lines;
  for (size_t k = 0; k < accounts.size(); ++k) {
    auto slot = connection_slot(*state, accounts[k].id, ConnectionKind::Sync);
    std::lock_guard lock(slot->mu);
    if (!slot->connection) std::exit(2);
    slot->connection->session.set_trace([&lines, k](std::string_view line) {
      auto sp = line.find(' ');
      lines.emplace_back(k, std::string(sp == std::string_view::npos ? line : line.substr(sp + 1)));
    });
  }
  for (int i = 0; i < kCycles; ++i) loop.cycle();
  for (const auto& a : accounts) {
    auto slot = connection_slot(*state, a.id, ConnectionKind::Sync);
    std::lock_guard lock(slot->mu);
    if (slot->connection) slot->connection->session.set_trace({});
  }

  std::vector<std::unique_ptr<bench::BareImap>> bare;
  for (const auto& a : accounts) {
    bare.push_back(std::make_unique<bench::BareImap>(env.host, env.tls_port));
    bare.back()->run("LOGIN \"" + a.username + "\" \"" + test::mailserver_password(a.username) + "\"");
  }

  sqlite3_trace_v2(state->db.raw(), SQLITE_TRACE_STMT, count_begin, nullptr);
  const int64_t writes_before = sqlite3_total_changes64(state->db.raw());
  const int begins_before = begins;
  int loop_passes = 0;
  double loop_cpu = 0, bare_cpu = 0;
  const std::string label = std::to_string(n) + (n == 1 ? " account" : " accounts") + ", " +
                            std::to_string(kCycles) + " idle cycles";
  bench::interleave(
      label, pairs, "loop",
      [&] {
        double c0 = bench::thread_cpu_ms();
        for (int i = 0; i < kCycles; ++i) loop.cycle();
        loop_cpu += bench::thread_cpu_ms() - c0;
        ++loop_passes;
      },
      "bare",
      [&] {
        double c0 = bench::thread_cpu_ms();
        for (const auto& [k, line] : lines) bare[k]->run(line);
        bare_cpu += bench::thread_cpu_ms() - c0;
      },
      1.3);
  sqlite3_trace_v2(state->db.raw(), 0, nullptr, nullptr);
  const double rounds = double(loop_passes) * kCycles;
  std::printf("%-44s %.1f commands a cycle; client CPU a cycle: loop %.2f ms, bare %.2f ms; store writes a cycle "
              "%.2f, transactions a cycle %.2f\n",
              "", double(lines.size()) / kCycles, loop_cpu / rounds, bare_cpu / rounds,
              double(sqlite3_total_changes64(state->db.raw()) - writes_before) / rounds,
              double(begins - begins_before) / rounds);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {1, 5, 20};
  int pairs = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--accounts")) sizes = bench::int_list(argv[i + 1]);
    if (!std::strcmp(argv[i], "--pairs")) pairs = std::atoi(argv[i + 1]);
  }
  const auto& env = bench::mail_servers_or_exit();

  // Every test user: an inbox of 50 messages and 15 user folders of 10 (with the role folders,
  // 20 folders for a user with special-use folders).
  std::vector<std::string> users = env.special_use_users;
  users.insert(users.end(), env.plain_users.begin(), env.plain_users.end());
  for (const auto& user : users) {
    test::mailserver_clear(user);
    test::mailserver_seed_generated(user, "INBOX", 50);
    for (int f = 1; f <= 15; ++f) {
      char name[16];
      std::snprintf(name, sizeof name, "Mapp%02d", f);
      test::mailserver_create_folder(user, name);
      test::mailserver_seed_generated(user, name, 10);
    }
  }
  for (int n : sizes) run_size(env, users, n, pairs);
  return 0;
}
