// The list answer of a folder whose subjects and names carry floods of combining accents, and of
// an ordinary folder, written by the program (runs of marks cut to thirty) against the same rows
// written from the same statement with every text as it is stored (what the page got before).
// Ordinary rows must cost next to nothing extra; flooded ones no more than reading their bytes.
//
//   bench_mark_list [--pairs N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "../common/interleave.h"
#include "store/message_list.h"
#include "store/schema.h"

using namespace vrel;
namespace fs = std::filesystem;

namespace {

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "bench_mark_list: %s\n", what.c_str());
    std::exit(1);
  }
}

std::string marks(size_t n) {
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) s += "\xCC\x81";
  return s;
}

// The answer write_folder_list gives, from the same statement, with every text written as it is
// stored: what the page got before.
void write_uncut(store::Db& db, const std::string& folder, AnswerText& out) {
  auto st = db.prepare(store::folder_list_sql());
  check(st.ok(), "prepare");
  st->bind(1, "me@x.se").bind(2, folder);
  out.push_back('[');
  for (bool first = true;; first = false) {
    auto more = st->step();
    check(more.ok(), "step");
    if (!*more) break;
    if (!first) out.push_back(',');
    auto to = store::first_recipient(st->text_view(5)).value_or(std::pair<std::string, std::string>{});
    store::write_message_key(out, st->text_view(0), st->text_view(1), static_cast<uint32_t>(st->int64(2)));
    out += ",\"from_name\":";
    append_json_string(out, st->text_view(3));
    out += ",\"from_addr\":";
    append_json_string(out, st->text_view(4));
    out += ",\"to_name\":";
    append_json_string(out, to.first);
    out += ",\"to_addr\":";
    append_json_string(out, to.second);
    out += ",\"subject\":";
    append_json_string(out, st->text_view(6));
    out += ",\"date\":";
    out.append_int(st->int64(7));
    out += st->int64(8) ? ",\"seen\":true" : ",\"seen\":false";
    out += st->int64(9) ? ",\"has_att\":true" : ",\"has_att\":false";
    out += st->int64(10) ? ",\"answered\":true}" : ",\"answered\":false}";
  }
  out.push_back(']');
}

}  // namespace

int main(int argc, char** argv) {
  int pairs = 5;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--pairs") == 0) pairs = std::max(1, std::atoi(argv[i + 1]));
  fs::path dir = fs::temp_directory_path() / ("vrel-bench-mark-list-" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto opened = store::open_database(dir / "vrel.db");
  check(opened.ok(), "open db");
  store::Db db = std::move(opened).value();

  struct Folder {
    std::string key, label;
    size_t rows, flood;
  } folders[] = {{"u:ordinary", "10,000 ordinary rows", 10'000, 0},
                 {"u:flood10k", "1,000 rows, 10,000 accents each", 1'000, 10'000},
                 {"u:flood100k", "100 rows, 100,000 accents each", 100, 100'000}};
  check(db.exec("BEGIN").ok(), "begin");
  int64_t uid = 1;
  for (const auto& f : folders) {
    auto st = db.prepare("INSERT INTO messages(account, folder, uid, subject, date, from_name, from_addr, to_json) "
                         "VALUES('me@x.se', ?1, ?2, ?3, ?2, ?4, 'eve@x.se', ?5)");
    check(st.ok(), "prepare insert");
    const std::string flood = marks(f.flood);
    for (size_t i = 0; i < f.rows; ++i, ++uid) {
      std::string subject = f.flood ? "Bomb a" + flood : "Räkning för maj, Tiếng Việt och हिन्दी nr " + std::to_string(i);
      std::string name = f.flood ? "Eve" + marks(f.flood / 10) : "Åsa Öberg";
      st->reset();
      std::string to = f.flood ? "[[\"Bo" + marks(f.flood / 10) + "\", \"bo@x.se\"]]" : R"([["Bo Ek", "bo@x.se"]])";
      st->bind(1, f.key).bind(2, uid).bind(3, subject).bind(4, name).bind(5, to);
      check(st->run().ok(), "insert");
    }
  }
  check(db.exec("COMMIT").ok(), "commit");

  std::printf("list answer, runs of marks cut (A) against every text written as stored (B)\n");
  for (const auto& f : folders) {
    size_t cut_size = 0, uncut_size = 0;
    bench::interleave(
        f.label, pairs, "cut", [&] {
          AnswerText out;
          check(store::write_folder_list(db, "me@x.se", f.key, out).ok(), "list");
          cut_size = out.size();
        },
        "as stored", [&] {
          AnswerText out;
          write_uncut(db, f.key, out);
          uncut_size = out.size();
        },
        f.flood ? 1.5 : 1.1);
    std::printf("%-44s answer %.1f MB, was %.1f MB\n", "", cut_size / 1e6, uncut_size / 1e6);
  }
  fs::remove_all(dir);
  return 0;
}
