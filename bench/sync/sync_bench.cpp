// Folder synchronisation and the header fetch against a bare IMAP client on the same Dovecot.
// Run inside tests/support/with-services (bench/sync/run does that). Uses the test user
// plain_users[0] and empties its mailbox first, so run it on its own, not next to the tests.
//
//   first sync:     sync_folder on a fresh store (connection open / including connect and LIST)
//                   against the bare client sending the same commands one after the other;
//   fetch_headers:  1,000 / 10,000 / 50,000 UIDs into a fresh store, against the bare client
//                   sending the same UID FETCH commands pipelined (the next one on the wire
//                   before the answer of the last is read) and only reading the replies.
// The sides run interleaved (bench/common/interleave.h).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../common/bare_imap.h"
#include "../common/interleave.h"
#include "../common/measure.h"
#include "imap/command.h"
#include "mailserver_helpers.h"
#include "state/passwords.h"
#include "state_fixture.h"
#include "sync/connection.h"
#include "sync/folder_sync.h"
#include "sync/headers.h"
#include "test_account.h"

using namespace vrel;
using namespace vrel::test;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_sync: %s\n", what.c_str());
  std::exit(1);
}

struct Bench {
  const MailServerEnv& env;
  std::string user;
  uint32_t exists = 0;

  std::unique_ptr<StateFixture> fresh_state() const {
    auto f = std::make_unique<StateFixture>(std::vector<Account>{custom_account(user, env.host, env.tls_port)});
    remember_password(*f->state, user, mailserver_password(user));
    return f;
  }

  // Opens the sync connection of the state (log-in and folder discovery), outside the timing.
  void open_connection(AppState& state) const {
    auto s = with_connection(state, user, ConnectionKind::Sync, [](ImapConnection&) -> Status { return {}; });
    if (!s) die("connect: " + s.error().message);
  }

  int64_t rows(StateFixture& f) const {
    return f.scalar("SELECT count(*) FROM messages WHERE account='" + user + "' AND folder='inbox'");
  }

  std::unique_ptr<bench::BareImap> bare_logged_in() const {
    auto b = std::make_unique<bench::BareImap>(env.host, env.tls_port);
    b->run(*imap::cmd::login(user, mailserver_password(user)));
    return b;
  }

  // The commands a first synchronisation sends once the connection is up.
  size_t bare_first_sync(bench::BareImap& b, const std::vector<std::vector<uint32_t>>& chunks) const {
    b.run(*imap::cmd::select("INBOX"));
    size_t n = b.run(*imap::cmd::fetch(imap::SequenceSet::range(exists - 199, exists), imap::kFlagItems));
    for (const auto& c : chunks) n += b.run(*imap::cmd::uid_fetch(imap::SequenceSet::list(c), imap::kHeaderItems));
    return n;
  }
};

std::vector<uint32_t> descending(uint32_t hi, uint32_t count) {
  std::vector<uint32_t> v;
  for (uint32_t i = 0; i < count; ++i) v.push_back(hi - i);
  return v;
}

// The test Dovecot (Maildir) spends a few hundred ms on the first command of a session that reads
// message files; both sides pay it before their timing starts.
const std::string kTouch = "UID FETCH 1 (RFC822.SIZE)";

void header_fetch(const Bench& bench, uint32_t top_uid, int count, int pairs) {
  const auto uids = descending(top_uid, static_cast<uint32_t>(count));
  std::vector<std::string> commands;
  for (const auto& c : imap::chunk_ids(uids, 50)) commands.push_back(*imap::cmd::uid_fetch(imap::SequenceSet::list(c), imap::kHeaderItems));

  // Untimed set-up of each run: a fresh store with its sync connection on INBOX, and a bare
  // session on INBOX.
  std::unique_ptr<StateFixture> f;
  ImapConnection* conn = nullptr;
  std::shared_ptr<ConnectionSlot> slot;
  std::unique_ptr<bench::BareImap> bare;
  auto setup = [&] {
    slot.reset();
    f = bench.fresh_state();
    bench.open_connection(*f->state);
    slot = connection_slot(*f->state, bench.user, ConnectionKind::Sync);
    conn = &*slot->connection;
    if (!ensure_selected(*conn, "INBOX") || !conn->session.run(kTouch)) die("select");
    bare = bench.bare_logged_in();
    bare->run(*imap::cmd::select("INBOX"));
    bare->run(kTouch);
  };
  double vrel_cpu = 0, bare_cpu = 0;
  int vrel_runs = 0, bare_runs = 0;
  uint64_t answer_bytes = 0;
  bench::interleave(
      "fetch_headers, " + std::to_string(count) + " messages (" + std::to_string(commands.size()) + " UID FETCH)",
      pairs, "vrel",
      [&] {
        std::lock_guard lock(slot->mu);
        double c0 = bench::thread_cpu_ms();
        auto r = fetch_headers(*f->state, *conn, bench.user, "inbox", uids, false);
        vrel_cpu += bench::thread_cpu_ms() - c0, ++vrel_runs;
        if (!r || *r != count) die("fetch_headers: " + (r ? std::to_string(*r) + " rows" : r.error().message));
      },
      "bare",
      [&] {
        double c0 = bench::thread_cpu_ms();
        const uint64_t before = bare->bytes();
        size_t n = 0;
        bare->send(commands[0]);
        for (size_t k = 1; k <= commands.size(); ++k) {
          if (k < commands.size()) bare->send(commands[k]);
          n += bare->finish();
        }
        answer_bytes = bare->bytes() - before;
        bare_cpu += bench::thread_cpu_ms() - c0, ++bare_runs;
        if (n != static_cast<size_t>(count)) die("bare header fetch saw " + std::to_string(n) + " responses");
      },
      1.3, setup);
  std::printf("%-44s %.1f MB of answers; CPU of the calling thread a run: vrel %.1f ms, bare %.1f ms\n", "",
              answer_bytes / 1e6, vrel_cpu / vrel_runs, bare_cpu / bare_runs);
  slot.reset();
  f.reset();
}

}  // namespace

int main(int argc, char** argv) {
  int pairs = 7;
  int messages = 50'000;
  std::vector<int> sizes = {1'000, 10'000, 50'000};
  bool only_headers = false, only_first = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--pairs" && i + 1 < argc) pairs = std::atoi(argv[++i]);
    else if (a == "--messages" && i + 1 < argc) messages = std::atoi(argv[++i]);
    else if (a == "--sizes" && i + 1 < argc) sizes = bench::int_list(argv[++i]);
    else if (a == "--only-headers") only_headers = true;
    else if (a == "--only-first-sync") only_first = true;
    else die("usage: bench_sync [--pairs N] [--messages N] [--sizes 1000,10000,50000] [--only-headers | --only-first-sync]");
  }
  int largest = *std::max_element(sizes.begin(), sizes.end());
  if (pairs < 1 || messages < 200 || largest > messages) die("bad sizes");

  const auto& maybe_env = mailserver_env();
  if (!maybe_env) die("needs the test mail servers: run bench/sync/run (or under tests/support/with-services)");
  Bench bench{*maybe_env, maybe_env->plain_users[0]};

  auto t0 = std::chrono::steady_clock::now();
  if (!mailserver_clear(bench.user)) die("clearing the mailbox failed");
  if (!mailserver_seed_generated(bench.user, "INBOX", messages)) die("seeding failed");
  bench.exists = static_cast<uint32_t>(messages);
  const uint32_t top_uid = mailserver_uidnext(bench.user, "INBOX") - 1;
  std::printf("seeded %d messages in %.0f s (user %s, Dovecot %s:%u, TLS); %d interleaved pairs a line\n", messages,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), bench.user.c_str(),
              bench.env.host.c_str(), bench.env.tls_port, pairs);

  // One untimed fetch of every header warms Dovecot (its index and header cache) and a first
  // sync creates the folders discovery wants, so that every timed run finds the same server.
  const auto first_chunks = imap::chunk_ids(descending(top_uid, 200), 50);
  {
    auto f = bench.fresh_state();
    if (auto r = sync_folder(*f->state, bench.user, "inbox"); !r) die("sync_folder: " + r.error().message);
    if (bench.rows(*f) != 200) die("first sync stored " + std::to_string(bench.rows(*f)) + " rows, not 200");
    auto b = bench.bare_logged_in();
    b->run(*imap::cmd::select("INBOX"));
    for (const auto& c : imap::chunk_ids(descending(top_uid, static_cast<uint32_t>(largest)), 50))
      b->run(*imap::cmd::uid_fetch(imap::SequenceSet::list(c), imap::kHeaderItems));
  }

  if (!only_headers) {
    // A first synchronisation on a fresh store, the connection already open: the same commands.
    std::unique_ptr<StateFixture> f;
    std::unique_ptr<bench::BareImap> b;
    bench::interleave(
        "first sync of " + std::to_string(messages) + " (connection open)", pairs, "vrel",
        [&] {
          auto r = sync_folder(*f->state, bench.user, "inbox");
          if (!r || bench.rows(*f) != 200) die("first sync failed");
        },
        "bare",
        [&] {
          if (bench.bare_first_sync(*b, first_chunks) != 400) die("bare first sync saw the wrong answers");
        },
        1.3,
        [&] {
          f = bench.fresh_state();
          bench.open_connection(*f->state);
          b = bench.bare_logged_in();
        });
    // The same including the TLS connection, log-in, CAPABILITY and folder discovery.
    bench::interleave(
        "first sync incl. connect, log-in, LIST", pairs, "vrel",
        [&] {
          auto r = sync_folder(*f->state, bench.user, "inbox");
          if (!r) die("sync_folder: " + r.error().message);
        },
        "bare",
        [&] {
          auto c = bench.bare_logged_in();
          c->run(imap::cmd::capability());
          c->run(imap::cmd::list_all());
          bench.bare_first_sync(*c, first_chunks);
        },
        1.3, [&] { f = bench.fresh_state(); });
  }
  if (!only_first)
    for (int n : sizes) header_fetch(bench, top_uid, n, pairs);
  return 0;
}
