// GLib's slices come from malloc in a program that calls use_malloc_for_glib_slices first, and
// what it starts sees the environment it was given. Each case runs in a child process of this
// test program, because GLib takes its slice setting once per process, before main.
#include "platform/glib_slices.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"

extern char** environ;

namespace {

constexpr const char* kReportVariable = "VREL_SLICE_CHILD_REPORT";

// Bytes that GLib still holds after a hundred thousand small slices were allocated and freed:
// none when slices are malloc blocks, several megabytes when GLib keeps them in its caches.
long long bytes_held_by_freed_slices() {
  constexpr int kSlices = 100'000;
  std::vector<gpointer> slices(kSlices);
  const size_t before = mallinfo2().uordblks;
  for (auto& s : slices) s = g_slice_alloc(40);
  for (auto s : slices) g_slice_free1(40, s);
  return static_cast<long long>(mallinfo2().uordblks) - static_cast<long long>(before);
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> sorted_environment(char** env) {
  std::vector<std::string> out;
  for (char** e = env; *e; ++e) out.emplace_back(*e);
  std::sort(out.begin(), out.end());
  return out;
}

std::string lines(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

struct ChildReport {
  pid_t pid = 0;
  std::string name;  // the process's name
  bool malloc_slices = false;
  std::string environment;  // sorted, one variable a line
};

// Starts this program as the child below with exactly `env` and reads what it reports.
std::optional<ChildReport> run_child(std::vector<std::string> env, const std::string& report) {
  env.push_back(std::string(kReportVariable) + "=" + report);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The file's own path: a start through /proc/self/exe would name the process "exe".
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    char* argv[] = {const_cast<char*>("slice-child"), const_cast<char*>("--gtest_filter=SliceChild.DISABLED_Reports"),
                    const_cast<char*>("--gtest_also_run_disabled_tests"), nullptr};
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::istringstream in(file_text(report));
  ChildReport r;
  std::string slices;
  in >> r.pid >> r.name >> slices;
  in.ignore(1);
  r.malloc_slices = slices == "malloc";
  r.environment.assign(std::istreambuf_iterator<char>(in), {});
  if (r.pid != pid) r.pid = -1;
  return r;
}

std::vector<std::string> this_environment_with_slices(const char* g_slice) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v(*e);
    if (v.rfind("G_SLICE=", 0) != 0 && v.rfind(kReportVariable, 0) != 0) env.push_back(v);
  }
  if (g_slice) env.push_back(std::string("G_SLICE=") + g_slice);
  return env;
}

}  // namespace

// The program side: what main does first, then what the process is left with. Runs only when a
// test below starts it.
TEST(SliceChild, DISABLED_Reports) {
  const char* report = std::getenv(kReportVariable);
  if (!report) GTEST_SKIP();
  // main's argv, as the process was started with it.
  std::string cmdline = file_text("/proc/self/cmdline");
  std::vector<char*> argv;
  for (size_t i = 0; i < cmdline.size(); i += std::char_traits<char>::length(&cmdline[i]) + 1) argv.push_back(&cmdline[i]);
  argv.push_back(nullptr);

  vrel::use_malloc_for_glib_slices(argv.data());

  const bool malloc_slices = bytes_held_by_freed_slices() < 100'000;
  std::string name = file_text("/proc/self/comm");
  name.erase(name.find_last_not_of('\n') + 1);
  std::vector<std::string> env;
  for (const auto& e : sorted_environment(environ))
    if (e.rfind(kReportVariable, 0) != 0) env.push_back(e);
  std::ofstream(report) << ::getpid() << ' ' << name << ' ' << (malloc_slices ? "malloc" : "glib") << '\n'
                        << lines(env);
}

TEST(GlibSlices, MallocUnlessTheUserChoseAndTheEnvironmentStaysAsGiven) {
  // The probe itself tells the two apart in this process, which runs with GLib's default.
  if (!std::getenv("G_SLICE")) {
    ASSERT_GT(bytes_held_by_freed_slices(), 1'000'000) << "GLib's own slices no longer keep freed memory";
  }
  struct Case {
    const char* g_slice;  // as given to the program; nullptr: not set
    bool malloc_slices;
  } cases[] = {
      {nullptr, true},           // the program's usual start: started again with the setting
      {"always-malloc", true},   // already set: left as it is
      {"", false},               // the user keeps GLib's own slices
  };
  vrel::test::TempDir dir;
  const std::string own_name = [] {
    std::string n = file_text("/proc/self/comm");
    return n.erase(n.find_last_not_of('\n') + 1);
  }();
  for (const auto& c : cases) {
    const std::string label = c.g_slice ? std::string("G_SLICE=\"") + c.g_slice + "\"" : "no G_SLICE";
    auto given = this_environment_with_slices(c.g_slice);
    auto report = run_child(given, (dir.path() / "report").string());
    ASSERT_TRUE(report) << label << ": the child failed";
    EXPECT_EQ(report->malloc_slices, c.malloc_slices) << label;
    EXPECT_GT(report->pid, 0) << label << ": not the process that was started";
    EXPECT_EQ(report->name, own_name) << label << ": the process's name changed";
    std::sort(given.begin(), given.end());
    EXPECT_EQ(report->environment, lines(given)) << label << ": what the program starts sees another environment";
  }
}
