// Resident memory of opening one large mail, in a fresh process for each run: before the open,
// at its peak, when the command has answered and its frees (left to a thread of their own for
// large mail) have ended, and some seconds later. The mail is a text and then N empty parts
// (`--B` and a blank line each, 1,000,000 by default: 7 MB), stored in a fresh vrel.db and
// opened as the command does (open_message_shared and the JSON answer, both then dropped).
//
// The two sides differ only in how GLib's slices are set up; each process first does what the
// program's main does (use_malloc_for_glib_slices), then opens the mail:
//   program      the environment names no G_SLICE: GLib's slices are malloc blocks
//   glib slices  G_SLICE="" (the user's choice, left alone): GLib keeps freed slices itself,
//                as the program did before
//
//   bench_memory_after_open [--parts N] [--wait S] [--runs N]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/quiet_shell.h"
#include "platform/glib_slices.h"
#include "reading/late_release.h"
#include "reading/open_message.h"
#include "store/schema.h"

using namespace vrel;
namespace fs = std::filesystem;

extern char** environ;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_memory_after_open: %s\n", what.c_str());
  std::exit(1);
}

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A figure of /proc/self/status in MB ("VmRSS:", "VmHWM:").
double status_mb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + std::strlen(key), nullptr) / 1024.0;
  return -1;
}

std::string empty_parts_mail(int parts) {
  std::string m =
      "From: Anna Ek <anna@example.se>\r\nTo: Bo <bo@example.se>\r\nSubject: Delar\r\n"
      "Date: Mon, 01 Jan 2024 10:00:00 +0100\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=B\r\n\r\n"
      "--B\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHej!\r\n";
  m.reserve(m.size() + 7 * static_cast<size_t>(parts) + 8);
  for (int i = 0; i < parts; ++i) m += "--B\r\n\r\n";
  m += "--B--\r\n";
  return m;
}

void store_mail(AppState& state, const std::string& raw, uint32_t uid) {
  std::lock_guard lock(state.db_mu);
  auto st = state.db.prepare(
      "INSERT INTO messages(account, folder, uid, date, seen, raw) VALUES('anna@example.se','inbox',?1,1,1,?2)");
  if (!st) die("prepare");
  st->bind(1, static_cast<int64_t>(uid)).bind_blob(2, raw);
  if (!st->run()) die("insert");
}

// What the command open_message does: the open, its answer written, both dropped.
size_t open_as_the_command_does(const StatePtr& state, uint32_t uid) {
  auto view = open_message_shared(state, "anna@example.se", "inbox", uid);
  if (!*view) die("open_message failed: " + view->error().message);
  AnswerText answer;
  write_message_view(answer, **view);
  return answer.size();
}

void wait_for_late_frees() {
  while (late_releases_running() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// One run in this process: prints "before peak answered released later open_ms answer_mb".
int run_side(int parts, int wait_s) {
  fs::path dir = fs::temp_directory_path() / ("vrel-bench-memory-" + std::to_string(getpid()));
  fs::create_directories(dir);
  {
    auto db = store::open_database(dir / "vrel.db");
    if (!db) die("open db");
    auto state =
        std::make_shared<AppState>(std::make_shared<bench::QuietShell>(), dir, std::move(db).value(), std::vector<Account>{});
    store_mail(*state, empty_parts_mail(3), 1);
    store_mail(*state, empty_parts_mail(parts), 2);
    (void)open_as_the_command_does(state, 1);  // the code and GMime's set-up in place first
    wait_for_late_frees();

    const double before = status_mb("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak from here on
    const double t0 = now_ms();
    const size_t answer = open_as_the_command_does(state, 2);
    const double t1 = now_ms();
    const double answered = status_mb("VmRSS:");
    wait_for_late_frees();
    const double released = status_mb("VmRSS:");
    const double peak = status_mb("VmHWM:");
    std::this_thread::sleep_for(std::chrono::seconds(wait_s));
    const double later = status_mb("VmRSS:");
    std::printf("%.0f %.0f %.0f %.0f %.0f %.0f %.1f\n", before, peak, answered, released, later, t1 - t0, answer / 1e6);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

// Runs this program as one side in a fresh process and gives the line it printed.
std::string run_child(const char* self, bool glib_slices, int parts, int wait_s) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "G_SLICE=", 8) != 0) env.emplace_back(*e);
  if (glib_slices) env.emplace_back("G_SLICE=");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string p = std::to_string(parts), w = std::to_string(wait_s);
  char* argv[] = {const_cast<char*>(self), const_cast<char*>("--side"), p.data(), w.data(), nullptr};
  int out[2];
  if (::pipe(out) != 0) die("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execve(self, argv, envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) line.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("a run failed");
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--side") == 0) {
    use_malloc_for_glib_slices(argv);  // as the program's main does first
    return run_side(std::atoi(argv[2]), std::atoi(argv[3]));
  }
  int parts = 1'000'000, wait_s = 20, runs = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--parts") == 0) parts = std::max(1, std::atoi(argv[i + 1]));
    else if (std::strcmp(argv[i], "--wait") == 0) wait_s = std::max(0, std::atoi(argv[i + 1]));
    else if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::printf("a text and %d empty parts (%.1f MB); RSS in MB, the last %d s after the frees\n", parts,
              empty_parts_mail(parts).size() / 1e6, wait_s);
  std::printf("%-12s %8s %8s %9s %9s %9s %9s %10s\n", "side", "before", "peak", "answered", "released", "later",
              "open ms", "answer MB");
  for (int r = 0; r < runs; ++r) {
    // A B, then B A: the two sides in turns.
    for (int k = 0; k < 2; ++k) {
      const bool glib = (k == 0) == (r % 2 == 1);
      double before, peak, answered, released, later, ms, answer_mb;
      std::string line = run_child(self.c_str(), glib, parts, wait_s);
      if (std::sscanf(line.c_str(), "%lf %lf %lf %lf %lf %lf %lf", &before, &peak, &answered, &released, &later, &ms,
                      &answer_mb) != 7)
        die("unreadable run: " + line);
      std::printf("%-12s %8.0f %8.0f %9.0f %9.0f %9.0f %9.0f %10.1f\n", glib ? "glib slices" : "program", before, peak,
                  answered, released, later, ms, answer_mb);
      std::fflush(stdout);
    }
  }
  return 0;
}
