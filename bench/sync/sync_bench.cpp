// Folder synchronisation and header fetch against a bare IMAP client on the same Dovecot.
// Run inside tests/support/with-services (bench/sync/run does that). Uses the test user
// plain_users[0] and empties its mailbox first, so run it on its own, not next to the tests.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "imap/command.h"
#include "mail/header_parse.h"
#include "mailserver_helpers.h"
#include "state/passwords.h"
#include "state_fixture.h"
#include "store/sync_rows.h"
#include "sync/connection.h"
#include "sync/folder_sync.h"
#include "sync/headers.h"
#include "test_account.h"
#include "util/text.h"

using namespace vrel;
using namespace vrel::test;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::cerr << "bench_sync: " << what << "\n";
  std::exit(1);
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Wall time and this thread's CPU time of one timed stretch.
struct Sample {
  double wall = 0, cpu = 0;
};
class Stopwatch {
 public:
  Stopwatch() : t0_(Clock::now()), c0_(thread_cpu_ms()) {}
  Sample stop() const { return {ms_since(t0_), thread_cpu_ms() - c0_}; }

 private:
  Clock::time_point t0_;
  double c0_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ---------------------------------------------------------------------------------------
// The bare client: writes command lines on a net::Stream and reads until the tagged line,
// stepping over literals, keeping nothing but a count of untagged responses.

class BareClient {
 public:
  BareClient(const std::string& host, uint16_t port) {
    auto s = net::Stream::connect_tls(host, port, net::Timeouts{});
    if (!s) die("bare connect: " + s.error().message + " " + s.error().diagnostic);
    stream_ = std::move(s).value();
    read_response();  // greeting
  }

  // Sends one command and reads its answer; answers the number of untagged responses.
  // BENCH_SYNC_TRACE=1 prints the time of each command on standard error.
  size_t run(std::string_view command) {
    static const bool trace = std::getenv("BENCH_SYNC_TRACE") != nullptr;
    const auto t0 = Clock::now();
    const std::string tag = "b" + std::to_string(++tags_);
    std::string line;
    line.reserve(tag.size() + command.size() + 3);
    line.append(tag).append(" ").append(command).append("\r\n");
    if (auto w = stream_.write_all(line); !w) die("bare write: " + w.error().message);
    size_t untagged = 0;
    for (;;) {
      std::string_view first = read_response();
      if (first.size() > tag.size() && first.compare(0, tag.size(), tag) == 0 && first[tag.size()] == ' ') {
        if (first.substr(tag.size() + 1, 2) != "OK") die("bare: " + std::string(first));
        break;
      }
      ++untagged;
    }
    if (trace) std::fprintf(stderr, "  bare %.40s: %.2f ms\n", std::string(command).c_str(), ms_since(t0));
    return untagged;
  }

  uint64_t bytes() const { return bytes_; }

 private:
  // Reads one whole response; answers its first line (valid until the next call).
  std::string_view read_response() {
    read_line();
    first_line_.swap(line_);
    const std::string* line = &first_line_;
    // A line ending in {n} is followed by n bytes of literal and then more of the response.
    for (size_t literal; literal_at_end(*line, literal);) {
      while (literal > 0) {
        if (pos_ == len_) fill();
        const size_t take = std::min(literal, len_ - pos_);
        pos_ += take;
        literal -= take;
      }
      read_line();
      line = &line_;
    }
    return first_line_;
  }

  static bool literal_at_end(const std::string& line, size_t& n) {
    if (line.empty() || line.back() != '}') return false;
    const size_t open = line.rfind('{');
    if (open == std::string::npos || open + 2 > line.size() - 1) return false;
    n = std::strtoul(line.c_str() + open + 1, nullptr, 10);
    return true;
  }

  // The next line into line_, without CR LF.
  void read_line() {
    line_.clear();
    for (;;) {
      if (pos_ == len_) fill();
      const char* start = buf_ + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      if (!nl) {
        line_.append(start, len_ - pos_);
        pos_ = len_;
        continue;
      }
      const size_t n = static_cast<const char*>(nl) - start;
      line_.append(start, n);
      pos_ += n + 1;
      break;
    }
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  }

  void fill() {
    auto n = stream_.read_some(buf_, sizeof buf_);
    if (!n) die("bare read: " + n.error().message + " " + n.error().diagnostic);
    pos_ = 0;
    len_ = *n;
    bytes_ += *n;
  }

  net::Stream stream_;
  char buf_[64 * 1024];
  size_t pos_ = 0, len_ = 0;
  uint64_t bytes_ = 0;
  uint32_t tags_ = 0;
  std::string line_, first_line_;
};

// ---------------------------------------------------------------------------------------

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

  BareClient bare_logged_in() const {
    BareClient b(env.host, env.tls_port);
    auto login = imap::cmd::login(user, mailserver_password(user));
    b.run(*login);
    return b;
  }

  // The commands a first synchronisation sends once the connection is up.
  size_t bare_first_sync(BareClient& b, const std::vector<std::vector<uint32_t>>& chunks) const {
    b.run(*imap::cmd::select("INBOX"));
    size_t n = b.run(*imap::cmd::fetch(imap::SequenceSet::range(exists - 199, exists), imap::kFlagItems));
    for (const auto& c : chunks) n += b.run(*imap::cmd::uid_fetch(imap::SequenceSet::list(c), imap::kHeaderItems));
    return n;
  }
};

struct Series {
  std::vector<double> wall, cpu;
  void add(Sample s) {
    wall.push_back(s.wall);
    cpu.push_back(s.cpu);
  }
  double wall_ms() const { return median(wall); }
  double cpu_ms() const { return median(cpu); }
};

void report(const std::string& name, const Series& v, const Series& b, double aim) {
  const double r = v.wall_ms() / b.wall_ms();
  std::printf("%-46s vrel %7.1f ms  bare %7.1f ms  ratio %.2f%s\n", name.c_str(), v.wall_ms(), b.wall_ms(), r,
              r > aim ? "  (over aim)" : "");
  std::printf("%-46s vrel - bare %+7.1f ms; client CPU vrel %.1f ms, bare %.1f ms\n", "", v.wall_ms() - b.wall_ms(),
              v.cpu_ms(), b.cpu_ms());
  std::fflush(stdout);
}

// The row fetch_headers writes for one answer.
store::HeaderRow header_row(const std::string& account, const imap::FetchData& f) {
  return header_row_from_fetch(f, account, "inbox", false, 0).row;
}

std::vector<uint32_t> descending(uint32_t hi, uint32_t count) {
  std::vector<uint32_t> v;
  for (uint32_t i = 0; i < count; ++i) v.push_back(hi - i);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7;
  int messages = 10'000;
  int header_count = 5'000;
  bool only_headers = false, only_first = false, breakdown = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (a == "--messages" && i + 1 < argc) messages = std::atoi(argv[++i]);
    else if (a == "--headers" && i + 1 < argc) header_count = std::atoi(argv[++i]);
    else if (a == "--only-headers") only_headers = true;
    else if (a == "--only-first-sync") only_first = true;
    else if (a == "--breakdown") breakdown = true;
    else die("usage: bench_sync [--runs N] [--messages N] [--headers N] [--only-headers | --only-first-sync] [--breakdown]");
  }
  if (runs < 1 || messages < 200 || header_count < 1 || header_count > messages) die("bad sizes");

  const auto& maybe_env = mailserver_env();
  if (!maybe_env) die("needs the test mail servers: run bench/sync/run (or under tests/support/with-services)");
  Bench bench{*maybe_env, maybe_env->plain_users[0]};

  auto t0 = Clock::now();
  if (!mailserver_clear(bench.user)) die("clearing the mailbox failed");
  if (!mailserver_seed_generated(bench.user, "INBOX", messages)) die("seeding failed");
  bench.exists = static_cast<uint32_t>(messages);
  const uint32_t top_uid = mailserver_uidnext(bench.user, "INBOX") - 1;
  std::printf("seeded %d messages in %.0f ms (user %s, Dovecot %s:%u, TLS); medians of %d runs\n", messages,
              ms_since(t0), bench.user.c_str(), bench.env.host.c_str(), bench.env.tls_port, runs);

  // The first synchronisation fetches the headers of the newest 200, newest first, in 4 chunks.
  const auto first_chunks = imap::chunk_ids(descending(top_uid, 200), 50);
  const auto header_uids = descending(top_uid, static_cast<uint32_t>(header_count));
  const auto header_chunks = imap::chunk_ids(header_uids, 50);

  // One untimed round of each side warms Dovecot (its index and header cache) and creates the
  // folders discovery wants, so that every timed run finds the same server state.
  {
    auto f = bench.fresh_state();
    if (auto r = sync_folder(*f->state, bench.user, "inbox"); !r) die("sync_folder: " + r.error().message);
    if (bench.rows(*f) != 200) die("first sync stored " + std::to_string(bench.rows(*f)) + " rows, not 200");
    auto b = bench.bare_logged_in();
    bench.bare_first_sync(b, first_chunks);
    for (const auto& c : header_chunks) b.run(*imap::cmd::uid_fetch(imap::SequenceSet::list(c), imap::kHeaderItems));
  }

  if (!only_headers) {
    // 1a. First synchronisation on a fresh store, the connection already open: the same commands.
    // 1b. The same including TLS connection, log-in, CAPABILITY and folder discovery (LIST).
    Series v_warm, b_warm, v_cold, b_cold;
    for (int i = 0; i < runs; ++i) {
      std::vector<std::function<void()>> steps = {
          [&] {
            auto f = bench.fresh_state();
            bench.open_connection(*f->state);
            Stopwatch w;
            auto r = sync_folder(*f->state, bench.user, "inbox");
            v_warm.add(w.stop());
            if (!r) die("sync_folder: " + r.error().message);
            if (bench.rows(*f) != 200) die("first sync stored the wrong number of rows");
          },
          [&] {
            auto b = bench.bare_logged_in();
            Stopwatch w;
            size_t n = bench.bare_first_sync(b, first_chunks);
            b_warm.add(w.stop());
            if (n != 400) die("bare first sync saw " + std::to_string(n) + " responses, not 400");
          },
          [&] {
            auto f = bench.fresh_state();
            Stopwatch w;
            auto r = sync_folder(*f->state, bench.user, "inbox");
            v_cold.add(w.stop());
            if (!r) die("sync_folder: " + r.error().message);
          },
          [&] {
            Stopwatch w;
            auto b = bench.bare_logged_in();
            b.run(imap::cmd::capability());
            b.run(imap::cmd::list_all());
            bench.bare_first_sync(b, first_chunks);
            b_cold.add(w.stop());
          },
      };
      // Alternate the order so that neither side always follows the other.
      if (i % 2) std::reverse(steps.begin(), steps.end());
      for (auto& s : steps) s();
    }
    report("first sync of " + std::to_string(messages) + " (connection open)", v_warm, b_warm, 1.5);
    report("first sync incl. connect, log-in, LIST", v_cold, b_cold, 1.5);
  }

  if (!only_first) {
    // 2. fetch_headers of header_count UIDs on a selected mailbox into a fresh store. The test
    // Dovecot (Maildir, 10,000 files) spends a few hundred ms on the first command of a session
    // that reads message files; both sides pay it before the timing starts, with a fetch of the
    // oldest message's size, so that the times are those of the 100 commands themselves.
    const std::string kTouch = "UID FETCH 1 (RFC822.SIZE)";
    auto select_and_touch = [&](ImapConnection& c) -> Status {
      if (auto sel = ensure_selected(c, "INBOX"); !sel) return sel;
      if (!c.session.run(kTouch)) return AppError::other("UID FETCH 1 failed");
      return {};
    };
    Series v, b, session, parse, write_row_tx, write_chunk_tx, chunk_tx, overlapped, first_access;
    uint64_t bare_bytes = 0;
    for (int i = 0; i < runs; ++i) {
      std::vector<std::function<void()>> steps = {
          [&] {
            auto f = bench.fresh_state();
            int64_t written = 0;
            auto s = with_connection(*f->state, bench.user, ConnectionKind::Sync, [&](ImapConnection& c) -> Status {
              if (auto sel = select_and_touch(c); !sel) return sel;
              Stopwatch w;
              auto r = fetch_headers(*f->state, c, bench.user, "inbox", header_uids, false);
              v.add(w.stop());
              if (!r) return r.error();
              written = *r;
              return {};
            });
            if (!s) die("fetch_headers: " + s.error().message);
            if (written != header_count || bench.rows(*f) != header_count) die("fetch_headers wrote the wrong number of rows");
          },
          [&] {
            auto bc = bench.bare_logged_in();
            bc.run(*imap::cmd::select("INBOX"));
            Stopwatch touch;
            bc.run(kTouch);
            first_access.add(touch.stop());
            const uint64_t before = bc.bytes();
            Stopwatch w;
            size_t n = 0;
            for (const auto& c : header_chunks)
              n += bc.run(*imap::cmd::uid_fetch(imap::SequenceSet::list(c), imap::kHeaderItems));
            b.add(w.stop());
            bare_bytes = bc.bytes() - before;
            if (n != static_cast<size_t>(header_count)) die("bare header fetch saw the wrong number of responses");
          },
      };
      if (breakdown) {
        // fetch_headers called chunk by chunk, each call inside one transaction: what writing
        // a chunk's rows in one transaction would give.
        steps.push_back([&] {
          auto f = bench.fresh_state();
          auto& st = *f->state;
          auto s = with_connection(st, bench.user, ConnectionKind::Sync, [&](ImapConnection& c) -> Status {
            if (auto sel = select_and_touch(c); !sel) return sel;
            Stopwatch w;
            for (const auto& chunk : header_chunks) {
              {
                std::lock_guard lock(st.db_mu);
                if (auto b = st.db.exec("BEGIN"); !b) return b;
              }
              auto r = fetch_headers(st, c, bench.user, "inbox", chunk, false);
              if (!r) return r.error();
              std::lock_guard lock(st.db_mu);
              if (auto e = st.db.exec("COMMIT"); !e) return e;
            }
            chunk_tx.add(w.stop());
            return {};
          });
          if (!s || bench.rows(*f) != header_count) die("fetch_headers in transactions failed");
        });
        // The IMAP client on this thread, parsing and row writes (a transaction a chunk) on another
        // while the next answer comes in: what overlapping the client's work with the server's gives.
        steps.push_back([&] {
          auto f = bench.fresh_state();
          auto& st = *f->state;
          std::mutex mu;
          std::condition_variable cv;
          std::deque<std::vector<imap::FetchData>> queue;
          bool done = false, failed = false;
          std::thread writer([&] {
            for (;;) {
              std::vector<imap::FetchData> answer;
              {
                std::unique_lock lock(mu);
                cv.wait(lock, [&] { return done || !queue.empty(); });
                if (queue.empty()) return;
                answer = std::move(queue.front());
                queue.pop_front();
              }
              std::vector<store::HeaderRow> rows;
              for (const auto& a : answer)
                if (a.uid) rows.push_back(header_row(bench.user, a));
              std::lock_guard lock(st.db_mu);
              bool ok = st.db.exec("BEGIN").ok();
              for (const auto& r : rows) ok = ok && store::upsert_header_row(st.db, r).ok();
              ok = ok && st.db.exec("COMMIT").ok();
              if (!ok) failed = true;
            }
          });
          auto s = with_connection(st, bench.user, ConnectionKind::Sync, [&](ImapConnection& c) -> Status {
            if (auto sel = select_and_touch(c); !sel) return sel;
            Stopwatch w;
            Status result;
            for (const auto& chunk : header_chunks) {
              auto r = c.session.uid_fetch(imap::SequenceSet::list(chunk), imap::kHeaderItems);
              if (!r) {
                result = AppError::other("uid_fetch failed");
                break;
              }
              std::lock_guard lock(mu);
              queue.push_back(std::move(r).value());
              cv.notify_one();
            }
            {
              std::lock_guard lock(mu);
              done = true;
              cv.notify_one();
            }
            writer.join();
            Sample t = w.stop();
            overlapped.add(t);
            return result;
          });
          if (!s || failed || bench.rows(*f) != header_count) die("overlapped fetch failed");
        });
        // The parts of fetch_headers one by one: the IMAP client alone (answers kept), header
        // parsing and row building alone, and the row writes alone, one transaction per row
        // (as fetch_headers writes them) and one per chunk of 50.
        steps.push_back([&] {
          auto f = bench.fresh_state();
          std::vector<imap::FetchData> answers;
          auto s = with_connection(*f->state, bench.user, ConnectionKind::Sync, [&](ImapConnection& c) -> Status {
            if (auto sel = select_and_touch(c); !sel) return sel;
            Stopwatch w;
            for (const auto& chunk : header_chunks) {
              auto r = c.session.uid_fetch(imap::SequenceSet::list(chunk), imap::kHeaderItems);
              if (!r) return AppError::other("uid_fetch failed");
              for (auto& d : *r) answers.push_back(std::move(d));
            }
            session.add(w.stop());
            return {};
          });
          if (!s || answers.size() != header_uids.size()) die("session-only fetch failed");

          Stopwatch w;
          std::vector<store::HeaderRow> rows;
          rows.reserve(answers.size());
          for (const auto& a : answers) rows.push_back(header_row(bench.user, a));
          parse.add(w.stop());

          for (bool per_chunk : {false, true}) {
            auto g = bench.fresh_state();
            std::lock_guard lock(g->state->db_mu);
            auto& db = g->state->db;
            Stopwatch ww;
            for (size_t k = 0; k < rows.size(); ++k) {
              if (per_chunk && k % 50 == 0 && !db.exec("BEGIN")) die("BEGIN failed");
              if (!store::upsert_header_row(db, rows[k])) die("upsert failed");
              if (per_chunk && (k % 50 == 49 || k + 1 == rows.size()) && !db.exec("COMMIT")) die("COMMIT failed");
            }
            (per_chunk ? write_chunk_tx : write_row_tx).add(ww.stop());
          }
        });
      }
      if (i % 2) std::reverse(steps.begin(), steps.end());
      for (auto& s : steps) s();
    }
    report("fetch_headers of " + std::to_string(header_count) + " (" + std::to_string(header_chunks.size()) +
               " UID FETCH)",
           v, b, 1.5);
    std::printf("%-46s %.1f MB of answers; per message vrel %.1f us, bare %.1f us\n", "", bare_bytes / 1e6,
                v.wall_ms() * 1000 / header_count, b.wall_ms() * 1000 / header_count);
    std::printf("%-46s (not timed: the server's first file access in a session, %.1f ms)\n", "",
                first_access.wall_ms());
    if (breakdown) {
      std::printf("fetch_headers taken apart (wall / client CPU):\n");
      auto line = [](const char* what, const Series& s) {
        std::printf("  %-40s %7.1f ms / %7.1f ms\n", what, s.wall_ms(), s.cpu_ms());
      };
      line("fetch_headers, a transaction per chunk", chunk_tx);
      line("IMAP here, parsing and writes on a thread", overlapped);
      line("ImapSession::uid_fetch alone", session);
      line("header parsing and row building", parse);
      line("row writes, one transaction a row", write_row_tx);
      line("row writes, one transaction a chunk", write_chunk_tx);
    }
  }
  return 0;
}
