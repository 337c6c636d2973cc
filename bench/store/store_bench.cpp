// What a person waits for when a big folder is listed: the command `list_messages` from the
// request to the reply text the page receives, against the physical limit: the same SQL stepped
// through the bare SQLite C API, writing the same reply text into one growing buffer.
// Then the cost of queued operations: `list_messages` and `unread_counts` on a store with a
// few against one with a thousand more.
//
// The two sides run interleaved (bench/common/interleave.h); the program exits 1 when the two
// sides' answers differ.
//
//   bench_store [--sizes 10000,100000,1000000] [--pairs N] [--queue-rows N] [--queued N]
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../common/interleave.h"
#include "../common/measure.h"
#include "commands/dispatcher.h"
#include "shell/page_bridge.h"
#include "store/message_list.h"
#include "store/schema.h"

using namespace vrel;
namespace fs = std::filesystem;
using bench::interleave;

namespace {

constexpr int kAccounts = 10;

std::string account_id(int k) { return "konto" + std::to_string(k) + "@exempel.se"; }

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "bench_store: %s\n", what.c_str());
    std::exit(2);
  }
}

// ---- the store ----

// One big inbox for account 0, replies in its "sent" that mark some inbox rows answered, smaller
// mixed folders for nine more accounts, and three queued operations.
void fill_store(store::Db& db, int rows) {
  check(db.exec("BEGIN").ok(), "begin");
  auto st = db.prepare(
      "INSERT INTO messages(account, folder, uid, from_name, from_addr, to_json, subject, date, seen, has_att, "
      "message_id, in_reply_to) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)");
  check(st.ok(), "prepare insert");
  std::mt19937 rng(7);
  const char* words[] = {"faktura", "möte", "resa", "budget", "projekt", "lunch", "rapport", "förslag", "fråga", "svar"};
  auto insert = [&](const std::string& account, const std::string& folder, int uid, const std::string& reply_to) {
    std::string subject = std::string(words[rng() % 10]) + " " + words[rng() % 10] + " " + std::to_string(uid);
    std::string id = std::to_string(uid) + "." + folder + "@" + account;
    st->bind(1, account).bind(2, folder).bind(3, int64_t{uid});
    st->bind(4, "Avsändare Åkesson " + std::to_string(uid % 500)).bind(5, "person" + std::to_string(uid % 500) + "@post.se");
    st->bind(6, "[[\"Mottagare " + std::to_string(uid % 77) + "\",\"m" + std::to_string(uid % 77) + "@post.se\"]]");
    st->bind(7, subject).bind(8, int64_t{1'600'000'000} + uid * 60 + static_cast<int64_t>(rng() % 30));
    st->bind(9, int64_t{rng() % 3 == 0 ? 0 : 1}).bind(10, int64_t{rng() % 10 == 0});
    st->bind(11, id).bind(12, reply_to);
    check(st->run().ok(), "insert");
    st->reset();
  };
  const std::string big = account_id(0);
  for (int uid = 1; uid <= rows; ++uid) insert(big, "inbox", uid, "");
  for (int uid = 1; uid <= rows / 20; ++uid)
    insert(big, "sent", uid, std::to_string(uid * 13 % rows + 1) + ".inbox@" + big);
  const char* folders[] = {"inbox", "u:Jobb", "u:Resor", "sent", "trash", "spam", "drafts"};
  const int small = std::min(rows / 10, 10'000);
  for (int k = 1; k < kAccounts; ++k)
    for (int uid = 1; uid <= small; ++uid) insert(account_id(k), folders[uid % 7], uid, "");
  check(db.exec("INSERT INTO pending_ops(account, folder, uid, op, run_after) VALUES"
                "('" + big + "','inbox',17,'trash',0),('" + big + "','inbox',4711,'move:u:Jobb',0),"
                "('" + account_id(3) + "','u:Jobb',8,'trash',0)")
            .ok(),
        "pending");
  check(db.exec("COMMIT").ok(), "commit");
}

// Adds `n` queued operations spread over the account's inbox and its other accounts' folders.
void queue_ops(store::Db& db, int n, int rows) {
  check(db.exec("BEGIN").ok(), "begin");
  for (int i = 0; i < n; ++i) {
    std::string account = account_id(i % 2 ? 0 : 1 + i % (kAccounts - 1));
    int uid = 1 + (i * 7919) % rows;
    check(db.exec("INSERT INTO pending_ops(account, folder, uid, op, run_after) VALUES('" + account + "','inbox'," +
                  std::to_string(uid) + ",'trash'," + std::to_string(2'000'000'000 + i) + ")")
              .ok(),
          "queue");
  }
  check(db.exec("COMMIT").ok(), "commit");
}

StatePtr open_state(const fs::path& dir) {
  auto db = store::open_database(dir / "vrel.db");
  check(db.ok(), "open");
  std::vector<Account> accounts;
  for (int k = 0; k < kAccounts; ++k) {
    Account a;
    a.id = a.email = account_id(k);
    accounts.push_back(a);
  }
  return std::make_shared<AppState>(nullptr, dir, std::move(db).value(), std::move(accounts));
}

// ---- the command side: a responder that keeps the reply text as the page's bridge makes it ----

struct PageText : Responder {
  std::string reply;  // the text that would be handed to the web view
  size_t size = 0;
  void resolve(std::string json_text) noexcept override { reply = reply_text(true, json_text), size = reply.size(); }
  void reject(std::string json_text) noexcept override { reply = reply_text(false, json_text), size = reply.size(); }
  AnswerText start_answer() override { return AnswerText(kReplyOkStart); }
  void finish_answer(AnswerText text) noexcept override {
    text += kReplyEnd;
    size = text.size();
    held = std::move(text);
  }
  AnswerText held;
  std::string_view text() const { return held.empty() ? std::string_view(reply) : held.view(); }
};

// Runs one command as the shell does and answers its reply text's size; `keep` gets the text.
size_t run_command(const std::shared_ptr<Managed>& managed, const std::string& name, nlohmann::json args,
                   std::string* keep = nullptr) {
  auto r = std::make_shared<PageText>();
  check(dispatch_command(managed, Request{name, std::move(args), false, r}), "dispatch");
  if (keep) *keep = std::string(r->text());
  return r->size;
}

// ---- the bare side ----

// The reply text of the bare side: one malloc'd buffer grown with realloc, as a C program would.
struct Buf {
  char* p = nullptr;
  size_t n = 0, cap = 0;
  ~Buf() { std::free(p); }
  void put(const void* s, size_t k) {
    if (cap - n < k) {
      cap = std::max(cap * 2, n + k + 4096);
      p = static_cast<char*>(std::realloc(p, cap));
      check(p != nullptr, "out of memory");
    }
    std::memcpy(p + n, s, k);
    n += k;
  }
  void put(std::string_view s) { put(s.data(), s.size()); }
  void put(char c) { put(&c, 1); }
  void put_int(int64_t v) {
    char b[24];
    put(b, static_cast<size_t>(std::to_chars(b, b + sizeof b, v).ptr - b));
  }
};

// The least a JSON writer can do for text that SQLite already holds as UTF-8.
void bare_escape(Buf& out, const unsigned char* p, int n) {
  out.put('"');
  int run = 0;
  for (int i = 0; i < n; ++i) {
    unsigned char c = p[i];
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.put(p + run, static_cast<size_t>(i - run));
    char esc[8];
    out.put(esc, static_cast<size_t>(std::snprintf(esc, sizeof esc, c == '"' ? "\\\"" : c == '\\' ? "\\\\" : "\\u%04x", c)));
    run = i + 1;
  }
  out.put(p + run, static_cast<size_t>(n - run));
  out.put('"');
}

void bare_col(Buf& out, sqlite3_stmt* st, int col) {
  const unsigned char* p = sqlite3_column_text(st, col);
  bare_escape(out, p, sqlite3_column_bytes(st, col));
}

// The first pair of [["name","addr"],...], copied as the JSON strings it already holds.
void bare_first_pair(Buf& out, sqlite3_stmt* st) {
  const char* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 5));
  std::string_view s(p, static_cast<size_t>(sqlite3_column_bytes(st, 5)));
  std::string_view name = "\"\"", addr = "\"\"";
  if (s.size() > 4 && s.substr(0, 3) == "[[\"") {
    size_t a = 2, b = s.find('"', a + 1);
    size_t c = s.find('"', b + 1), d = s.find('"', c + 1);
    if (d != std::string_view::npos) name = s.substr(a, b - a + 1), addr = s.substr(c, d - c + 1);
  }
  out.put(",\"to_name\":");
  out.put(name);
  out.put(",\"to_addr\":");
  out.put(addr);
}

size_t bare_list(sqlite3_stmt* st, const std::string& account, std::string* keep = nullptr) {
  sqlite3_reset(st);
  sqlite3_bind_text(st, 1, account.data(), static_cast<int>(account.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, "inbox", 5, SQLITE_STATIC);
  Buf out;
  out.put(kReplyOkStart);
  out.put('[');
  bool first = true;
  while (sqlite3_step(st) == SQLITE_ROW) {
    if (!first) out.put(',');
    first = false;
    out.put("{\"account\":");
    bare_col(out, st, 0);
    out.put(",\"folder\":");
    bare_col(out, st, 1);
    out.put(",\"uid\":");
    out.put_int(sqlite3_column_int64(st, 2));
    out.put(",\"from_name\":");
    bare_col(out, st, 3);
    out.put(",\"from_addr\":");
    bare_col(out, st, 4);
    bare_first_pair(out, st);
    out.put(",\"subject\":");
    bare_col(out, st, 6);
    out.put(",\"date\":");
    out.put_int(sqlite3_column_int64(st, 7));
    out.put(sqlite3_column_int64(st, 8) ? ",\"seen\":true" : ",\"seen\":false");
    out.put(sqlite3_column_int64(st, 9) ? ",\"has_att\":true" : ",\"has_att\":false");
    out.put(sqlite3_column_int64(st, 10) ? ",\"answered\":true}" : ",\"answered\":false}");
  }
  out.put(']');
  out.put(kReplyEnd);
  out.put('\0');  // the text is handed on as a C string, like the bridge's
  sqlite3_reset(st);
  if (keep) *keep = std::string(out.p, out.n - 1);
  return out.n - 1;
}

sqlite3* bare_open(const fs::path& file) {
  sqlite3* raw = nullptr;
  check(sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK,
        "open bare");
  return raw;
}

sqlite3_stmt* bare_prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) == SQLITE_OK,
        sqlite3_errmsg(db));
  return st;
}

// ---- measuring ----

// Peak resident memory above the level before `body`, in bytes (Linux: reset the high-water mark,
// run, read it back).
long status_kib(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}
double peak_bytes(const std::function<void()>& body) {
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
  }
  long before = status_kib("VmRSS:");
  body();
  long peak = status_kib("VmHWM:");
  return before < 0 || peak < 0 ? -1 : double(peak - before) * 1024;
}

int failures = 0;

fs::path fresh_dir(const std::string& what) {
  auto dir = fs::temp_directory_path() / ("vrel-bench-" + what + "-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  return dir;
}

void list_at_size(int rows, int pairs) {
  auto dir = fresh_dir("list");
  {
    auto state = open_state(dir);
    {
      std::lock_guard lock(state->db_mu);
      fill_store(state->db, rows);
    }
    auto managed = std::make_shared<Managed>(Managed{state});
    sqlite3* raw = bare_open(dir / "vrel.db");
    sqlite3_stmt* st = bare_prepare(raw, store::folder_list_sql());
    const std::string big = account_id(0);
    const nlohmann::json args = {{"account", big}, {"folder", "inbox"}};

    std::string ours, bare;
    run_command(managed, "list_messages", args, &ours);
    bare_list(st, big, &bare);
    if (ours != bare) {
      std::printf("  the answers differ (%zu and %zu bytes)\n", ours.size(), bare.size());
      ++failures;
    }
    interleave("list_messages, " + std::to_string(rows) + " rows", pairs, "vrel",
               [&] { run_command(managed, "list_messages", args); }, "bare", [&] { bare_list(st, big); }, 1.3);
    const double answer = double(ours.size());
    ours.clear(), ours.shrink_to_fit(), bare.clear(), bare.shrink_to_fit();
    double peak_vrel = peak_bytes([&] { run_command(managed, "list_messages", args); });
    double peak_bare = peak_bytes([&] { bare_list(st, big); });
    std::printf("%-40s answer %.1f MB; peak memory above rest: vrel %.1f MB (%.2f x the answer), bare %.1f MB (%.2f x)%s\n",
                "", answer / 1e6, peak_vrel / 1e6, peak_vrel / answer, peak_bare / 1e6, peak_bare / answer,
                peak_vrel / answer > 1.5 ? "  (over 1.5)" : "");
    sqlite3_finalize(st);
    sqlite3_close_v2(raw);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

void queued_ops(int rows, int queued, int pairs) {
  auto few = fresh_dir("few-ops"), many = fresh_dir("many-ops");
  {
    auto state = open_state(few);
    std::lock_guard lock(state->db_mu);
    fill_store(state->db, rows);
    check(state->db.exec("PRAGMA wal_checkpoint(TRUNCATE)").ok(), "checkpoint");
  }
  fs::copy_file(few / "vrel.db", many / "vrel.db");
  {
    auto state = open_state(many);
    std::lock_guard lock(state->db_mu);
    queue_ops(state->db, queued, rows);
  }
  {
    auto a = std::make_shared<Managed>(Managed{open_state(few)});
    auto b = std::make_shared<Managed>(Managed{open_state(many)});
    const nlohmann::json args = {{"account", account_id(0)}, {"folder", "inbox"}};
    const std::string label = std::to_string(queued + 3) + " vs 3 queued";
    interleave("list_messages, " + std::to_string(rows) + " rows, " + label, pairs, "many",
               [&] { run_command(b, "list_messages", args); }, "few", [&] { run_command(a, "list_messages", args); },
               1.2);
    interleave("unread_counts, " + std::to_string(rows) + " rows, " + label, pairs, "many",
               [&] { run_command(b, "unread_counts", nlohmann::json::object()); }, "few",
               [&] { run_command(a, "unread_counts", nlohmann::json::object()); }, 1.2);
  }
  std::error_code ec;
  fs::remove_all(few, ec);
  fs::remove_all(many, ec);
}

}  // namespace

int main(int argc, char** argv) {
  // Fixed allocator thresholds, so that big blocks are mapped and unmapped at once and the peak
  // above rest counts what one answer needs, not what earlier answers left in the heap.
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  mallopt(M_TRIM_THRESHOLD, 512 << 10);
  std::vector<int> sizes = {10'000, 100'000, 1'000'000};
  int pairs = 0;  // 0: by size
  int queue_rows = 100'000, queued = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--sizes")) sizes = bench::int_list(argv[i + 1]);
    if (!std::strcmp(argv[i], "--pairs")) pairs = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--queue-rows")) queue_rows = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--queued")) queued = std::atoi(argv[i + 1]);
  }
  for (int rows : sizes) list_at_size(rows, pairs ? pairs : rows >= 1'000'000 ? 5 : 11);
  if (queue_rows > 0) queued_ops(queue_rows, queued, pairs ? pairs : 11);
  return failures ? 1 : 0;
}
