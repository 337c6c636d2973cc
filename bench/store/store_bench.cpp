// Times the store's message-list, search and unread-count queries against the same SQL run
// through the bare SQLite C API on the same file, and prints both times and their ratio.
//
//   bench_store [--rows N] [--runs N]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "store/message_list.h"
#include "store/schema.h"

using namespace vrel;
using namespace vrel::store;

namespace {

constexpr int kAccounts = 10;

std::string account_id(int k) { return "konto" + std::to_string(k) + "@exempel.se"; }

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "bench_store: %s\n", what.c_str());
    std::exit(1);
  }
}

// One big inbox for account 0, smaller mixed folders for the others, some replies in "sent" and
// a few pending operations, so every part of the statements has work to do.
void fill_store(Db& db, int rows) {
  check(db.exec("BEGIN").ok(), "begin");
  auto st = db.prepare(
      "INSERT INTO messages(account, folder, uid, from_name, from_addr, to_json, subject, date, seen, has_att, "
      "message_id, in_reply_to) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)");
  check(st.ok(), "prepare insert");
  std::mt19937 rng(7);
  const char* words[] = {"faktura", "möte", "resa", "budget", "projekt", "lunch", "rapport", "förslag", "fråga", "svar"};
  auto insert = [&](const std::string& account, const std::string& folder, int uid, const std::string& reply_to) {
    std::string subject = std::string(words[rng() % 10]) + " " + words[rng() % 10] + " " + std::to_string(uid);
    std::string id = "<" + std::to_string(uid) + "." + folder + "@" + account + ">";
    st->bind(1, account).bind(2, folder).bind(3, int64_t{uid});
    st->bind(4, "Avsändare " + std::to_string(uid % 500)).bind(5, "person" + std::to_string(uid % 500) + "@post.se");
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
    insert(big, "sent", uid, "<" + std::to_string(uid * 13 % rows + 1) + ".inbox@" + big + ">");
  const char* folders[] = {"inbox", "u:Jobb", "u:Resor", "sent", "trash", "spam", "drafts"};
  for (int k = 1; k < kAccounts; ++k)
    for (int uid = 1; uid <= rows / 10; ++uid) insert(account_id(k), folders[uid % 7], uid, "");
  check(db.exec("INSERT INTO pending_ops(account, folder, uid, op, run_after) VALUES"
                "('" + big + "','inbox',17,'trash',0),('" + big + "','inbox',4711,'move:u:Jobb',0),"
                "('" + account_id(3) + "','u:Jobb',8,'trash',0)")
            .ok(),
        "pending");
  check(db.exec("COMMIT").ok(), "commit");
  check(db.exec("ANALYZE").ok(), "analyze");
}

// ---- the same work through the bare C API ----

std::string col_text(sqlite3_stmt* st, int col) {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, col))) : std::string();
}

// Reads a summary row; to_json is copied as it is (no parsing), the least any caller must do.
std::vector<MessageSummary> bare_rows(sqlite3_stmt* st) {
  std::vector<MessageSummary> out;
  while (sqlite3_step(st) == SQLITE_ROW) {
    MessageSummary m;
    m.account = col_text(st, 0);
    m.folder = col_text(st, 1);
    m.uid = static_cast<uint32_t>(sqlite3_column_int64(st, 2));
    m.from_name = col_text(st, 3);
    m.from_addr = col_text(st, 4);
    m.to_addr = col_text(st, 5);
    m.subject = col_text(st, 6);
    m.date = sqlite3_column_int64(st, 7);
    m.seen = sqlite3_column_int64(st, 8) != 0;
    m.has_att = sqlite3_column_int64(st, 9) != 0;
    m.answered = sqlite3_column_int64(st, 10) != 0;
    out.push_back(std::move(m));
  }
  return out;
}

sqlite3_stmt* bare_prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) == SQLITE_OK,
        sqlite3_errmsg(db));
  return st;
}

void bind_text(sqlite3_stmt* st, int i, const std::string& v) {
  sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

// ---- timing ----

double median_ms(int runs, const std::function<size_t()>& body, size_t& result) {
  body();  // warm the page cache and the statement cache
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    result = body();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

int failures = 0;

void compare(const char* name, int runs, const std::function<size_t()>& store, const std::function<size_t()>& bare) {
  size_t n_store = 0, n_bare = 0;
  double t_store = median_ms(runs, store, n_store);
  double t_bare = median_ms(runs, bare, n_bare);
  double ratio = t_bare > 0 ? t_store / t_bare : 0;
  std::printf("%-34s store %9.3f ms   bare sqlite %9.3f ms   ratio %.2f%s\n", name, t_store, t_bare, ratio,
              ratio > 1.3 ? "   (over 1.3)" : "");
  if (n_store != n_bare) {
    std::printf("  results differ: store %zu, bare %zu\n", n_store, n_bare);
    ++failures;
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rows = 100'000;
  int runs = 15;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--rows")) rows = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
  }
  auto dir = std::filesystem::temp_directory_path() / ("vrel-bench-store-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  {
    auto opened = open_database(dir / "vrel.db");
    check(opened.ok(), "open");
    Db db = std::move(opened).value();
    std::printf("filling a store of %d messages in one folder (+ %d in %d other accounts)...\n", rows,
                rows / 10 * (kAccounts - 1) + rows / 20, kAccounts - 1);
    fill_store(db, rows);

    sqlite3* raw = nullptr;  // a second connection to the same file for the bare runs
    check(sqlite3_open_v2((dir / "vrel.db").c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) ==
              SQLITE_OK,
          "open bare");

    const std::string big = account_id(0);
    std::printf("median of %d runs\n", runs);

    // Folder list: cached statement in the store, one prepared statement for the bare runs.
    sqlite3_stmt* list_st = bare_prepare(raw, folder_list_sql());
    compare(
        "list_messages (whole folder)", runs,
        [&] { return list_messages(db, big, "inbox")->size(); },
        [&] {
          sqlite3_reset(list_st);
          bind_text(list_st, 1, big);
          bind_text(list_st, 2, "inbox");
          return bare_rows(list_st).size();
        });
    sqlite3_finalize(list_st);

    // Search: the text changes with the hits, so both sides prepare each time.
    for (const char* q : {"budget", "person42@", "zzz-ingen-traff"}) {
      std::string label = std::string("search_local \"") + q + "\"";
      compare(
          label.c_str(), runs, [&] { return search_local(db, big, "inbox", q)->size(); },
          [&] {
            sqlite3_stmt* st = bare_prepare(raw, message_query_sql({}));
            bind_text(st, 1, big);
            bind_text(st, 2, "inbox");
            bind_text(st, 3, std::string("%") + q + "%");
            size_t n = bare_rows(st).size();
            sqlite3_finalize(st);
            return n;
          });
    }

    std::vector<std::string> ids;
    for (int k = 0; k < kAccounts; ++k) ids.push_back(account_id(k));
    compare(
        "unread_counts (10 accounts)", runs,
        [&] {
          size_t total = 0;
          for (auto& [id, n] : unread_counts(db, ids)) total += n;
          return total;
        },
        [&] {
          size_t total = 0;
          for (const auto& id : ids) {
            sqlite3_stmt* st = bare_prepare(raw, account_unread_sql());
            bind_text(st, 1, id);
            if (sqlite3_step(st) == SQLITE_ROW) total += static_cast<size_t>(sqlite3_column_int64(st, 0));
            sqlite3_finalize(st);
          }
          return total;
        });

    // Not compared: what writing the answer costs on top of the query.
    auto list = list_messages(db, big, "inbox");
    size_t n = 0;
    double t_text = median_ms(runs, [&] { return write_message_summaries(*list).size(); }, n);
    double t_tree = median_ms(
        runs,
        [&] { return summaries_json(*list).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).size(); },
        n);
    std::printf("%-34s text writer %9.3f ms   JSON tree + dump %9.3f ms   (%zu bytes)\n", "answer for the whole folder",
                t_text, t_tree, n);
    sqlite3_close_v2(raw);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return failures ? 1 : 0;
}
