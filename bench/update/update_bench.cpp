// Installs a 50 MB update from a local HTTPS feed with the program's updater and compares it
// with the bare tools doing the same work: curl downloading the archive, minisign -V checking
// it and tar -x unpacking it. Prints the median of several runs and the ratio.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../common/measure.h"
#include "feed_fixture.h"
#include "updater/updater.h"

using namespace vrel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void run_or_die(const std::vector<std::string>& argv) {
  try {
    test::run_tool(argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = 50;
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--mb")) megabytes = std::stoul(argv[i + 1]);
    if (!std::strcmp(argv[i], "--runs")) runs = std::stoi(argv[i + 1]);
  }

  test::LocalFeed feed;
  // A program file that gzip cannot shrink, like a real release archive.
  std::string program(megabytes << 20, '\0');
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; i < program.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(&program[i], &x, std::min<size_t>(8, program.size() - i));
  }
  auto manifest = feed.publish("bench", "1.0.18", program, feed.secret_a());
  fs::path archive = test::LocalFeed::archive_of(manifest);
  std::string url = feed.https("/bench/" + archive.filename().string());
  std::printf("archive: %.1f MB\n", static_cast<double>(fs::file_size(archive)) / (1 << 20));

  fs::path work = feed.root() / "work";
  fs::create_directories(work);
  fs::path installed = work / "app/vrel";

  std::vector<double> ours, bare, checks;
  for (int r = 0; r < runs; ++r) {
    // Ours: check, then download (with the progress callback), verify, unpack and swap.
    fs::remove_all(work / "app");
    fs::create_directories(work / "app");
    test::spit(installed, "old");
    auto t0 = Clock::now();
    auto up = updater::Updater::create({{feed.https("/bench/latest.json")}, feed.pubkey_a(), "1.0.17"});
    auto found = up->check();
    if (!found || !*found) {
      std::fprintf(stderr, "check failed\n");
      return 1;
    }
    checks.push_back(ms_since(t0));
    auto t1 = Clock::now();
    uint64_t done = 0;
    auto bytes = up->download(**found, [&](size_t n, uint64_t) { done += n; });
    if (!bytes) {
      std::fprintf(stderr, "download failed: %s\n", bytes.error().text.c_str());
      return 1;
    }
    auto inst = up->install(**found, *bytes, installed);
    if (!inst) {
      std::fprintf(stderr, "install failed: %s\n", inst.error().text.c_str());
      return 1;
    }
    ours.push_back(ms_since(t1));
    if (fs::file_size(installed) != program.size()) return 1;

    // Bare: curl to a file, minisign -V, tar -x.
    fs::remove_all(work / "bare");
    fs::create_directories(work / "bare/out");
    fs::path file = work / "bare" / archive.filename();
    fs::path sig = archive;
    sig += ".minisig";
    auto t2 = Clock::now();
    run_or_die({"curl", "-sSf", "--cacert", (feed.root() / "tls/ca.crt").string(), "-o", file.string(), url});
    run_or_die({"minisign", "-Vq", "-p", (feed.root() / "key-a/vrel-update.pub").string(), "-m", file.string(), "-x",
                sig.string()});
    run_or_die({"tar", "-xzf", file.string(), "-C", (work / "bare/out").string()});
    bare.push_back(ms_since(t2));
  }
  double o = bench::median(ours), b = bench::median(bare);
  std::printf("check (manifest):            %8.1f ms\n", bench::median(checks));
  std::printf("download+verify+install:     %8.1f ms  (ours)\n", o);
  std::printf("curl + minisign -V + tar -x: %8.1f ms  (bare)\n", b);
  std::printf("ratio ours / bare:           %8.2f%s\n", o / b, o / b > 1.3 ? "  (over 1.3)" : "");
  return 0;
}
