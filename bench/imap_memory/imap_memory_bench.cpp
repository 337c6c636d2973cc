// Peak memory of the IMAP client on large answers, with the server played in memory:
//   1. a UID SEARCH answered by one SEARCH line of 1,000,000 UIDs (aim: peak under 3 x its size);
//   2. fetch_headers of 10,000 messages whose header sections are 60 KB each, into a fresh
//      store (aim: peak under 100 MB).
// Peak memory is measured two ways: bytes allocated through operator new at their highest
// (reset before each part), and the resident set's high-water mark (VmHWM, reset through
// /proc/self/clear_refs) above the resident set before the part.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>
#include <fstream>
#include <new>
#include <string>

#include "../common/quiet_shell.h"
#include "imap/session.h"
#include "core/shell.h"
#include "state/app_state.h"
#include "store/schema.h"
#include "sync/headers.h"

using namespace vrel;

// --- allocation counting ---------------------------------------------------------------------

namespace {
std::atomic<long long> g_live{0}, g_peak{0};

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  long long now = g_live.fetch_add(static_cast<long long>(n)) + static_cast<long long>(n);
  long long peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(p) + 16;
}

void counted_free(void* p) {
  if (!p) return;
  char* base = static_cast<char*>(p) - 16;
  g_live.fetch_sub(static_cast<long long>(*reinterpret_cast<std::size_t*>(base)));
  std::free(base);
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

long long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::strlen(key));
  return -1;
}

struct Peak {
  long long rss_before_kb, live_before;
  Peak() {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets VmHWM to the current RSS
    rss_before_kb = status_kb("VmRSS:");
    live_before = g_live.load();
    g_peak = live_before;
  }
  double heap_mb() const { return static_cast<double>(g_peak.load() - live_before) / (1 << 20); }
  double rss_mb() const { return static_cast<double>(status_kb("VmHWM:") - rss_before_kb) / 1024; }
};

// A server played from memory: each command line written gets the pieces `reply` makes for it,
// served in reads of at most 64 KiB like a socket. Pieces are shared, not copied, so that a large
// prepared answer stands for the network and is not counted as the program's memory.
using Piece = std::shared_ptr<const std::string>;
class MemoryServer final : public imap::ImapTransport {
 public:
  explicit MemoryServer(std::function<void(const std::string&, std::vector<Piece>&)> reply) : reply_(std::move(reply)) {}
  net::NetResult<std::size_t> read_some(char* buf, std::size_t len) override {
    while (next_ < pieces_.size() && pos_ == pieces_[next_]->size()) {
      ++next_;
      pos_ = 0;
    }
    if (next_ == pieces_.size()) return net::NetError(net::NetErrorKind::Closed, "closed", "");
    const std::string& p = *pieces_[next_];
    std::size_t n = std::min(len, p.size() - pos_);
    p.copy(buf, n, pos_);
    pos_ += n;
    return n;
  }
  net::NetStatus write_all(std::string_view data) override {
    std::string line(data);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    pieces_.erase(pieces_.begin(), pieces_.begin() + static_cast<std::ptrdiff_t>(next_));
    next_ = 0;
    reply_(line, pieces_);
    return {};
  }
  net::NetStatus start_tls() override { return {}; }

 private:
  std::function<void(const std::string&, std::vector<Piece>&)> reply_;
  std::vector<Piece> pieces_;
  std::size_t next_ = 0, pos_ = 0;
};

Piece piece(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

std::string tag_of(const std::string& line) { return line.substr(0, line.find(' ')); }

void search_part() {
  std::string text = "* SEARCH";
  for (std::uint32_t u = 1; u <= 1'000'000; ++u) text += " " + std::to_string(u);
  text += "\r\n";
  const double answer_mb = static_cast<double>(text.size()) / (1 << 20);
  const Piece answer = piece(std::move(text));
  imap::ImapSession s(std::make_unique<MemoryServer>([&](const std::string& line, std::vector<Piece>& out) {
    out.push_back(answer);
    out.push_back(piece(tag_of(line) + " OK done\r\n"));
  }));
  Peak peak;
  auto t0 = std::chrono::steady_clock::now();
  auto r = s.uid_search("UID 1:1000000");
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (!r || r->size() != 1'000'000) {
    std::fprintf(stderr, "SEARCH failed\n");
    std::exit(1);
  }
  std::printf("SEARCH of 1,000,000 UIDs: answer %.1f MB, peak heap %.1f MB (%.2f x the answer; aim under 3), "
              "peak RSS +%.1f MB, %.0f ms\n",
              answer_mb, peak.heap_mb(), peak.heap_mb() / answer_mb, peak.rss_mb(), ms);
}

void header_part(int messages, std::size_t header_bytes) {
  // One header section of the given size: real fields, then long Received lines.
  std::string header = "From: Bo Berg <bo@example.test>\r\nTo: Anna <anna@example.test>\r\nSubject: Rapport\r\n"
                       "Message-ID: <m@example.test>\r\nDate: Mon, 01 Jan 2024 10:00:00 +0100\r\n";
  while (header.size() + 100 < header_bytes)
    header += "Received: from relay.example.test by mx.example.test with ESMTPS id abcdefghijklmnop; x\r\n";
  header += "\r\n";
  auto transport = std::make_unique<MemoryServer>([&](const std::string& line, std::vector<Piece>& pieces) {
    std::string out;
    // "aN UID FETCH u,u,... (items)": one response per UID.
    std::size_t set_at = line.find("UID FETCH ") + 10;
    std::string set = line.substr(set_at, line.find(' ', set_at) - set_at);
    std::size_t p = 0;
    while (p < set.size()) {
      std::size_t c = set.find(',', p);
      std::string uid = set.substr(p, c == std::string::npos ? std::string::npos : c - p);
      out += "* " + uid + " FETCH (UID " + uid + " FLAGS (\\Seen) INTERNALDATE \"01-Jan-2024 10:00:00 +0100\" RFC822.SIZE " +
             std::to_string(header.size() + 1000) + " BODY[HEADER] {" + std::to_string(header.size()) + "}\r\n" +
             header + ")\r\n";
      if (c == std::string::npos) break;
      p = c + 1;
    }
    out += tag_of(line) + " OK done\r\n";
    pieces.push_back(piece(std::move(out)));
  });
  char dir_template[] = "/tmp/vrel-bench-mem.XXXXXX";
  std::filesystem::path dir = ::mkdtemp(dir_template);
  auto db = store::open_database(dir / "vrel.db");
  if (!db) {
    std::fprintf(stderr, "store: %s\n", db.error().message.c_str());
    std::exit(1);
  }
  auto state = std::make_shared<AppState>(std::make_shared<bench::QuietShell>(), dir, std::move(db).value(),
                                          std::vector<Account>{});
  ImapConnection c{imap::ImapSession(std::move(transport)), std::string("INBOX"), true, true};
  std::vector<uint32_t> uids;
  for (int u = messages; u >= 1; --u) uids.push_back(static_cast<uint32_t>(u));
  Peak peak;
  auto t0 = std::chrono::steady_clock::now();
  auto n = fetch_headers(*state, c, "anna@example.test", "inbox", uids, false);
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (!n || *n != messages) {
    std::fprintf(stderr, "fetch_headers failed\n");
    std::exit(1);
  }
  std::printf("header fetch of %d messages with %.0f KB headers (%.0f MB in all): peak heap %.1f MB, "
              "peak RSS +%.1f MB (aim under 100 MB), %.0f ms\n",
              messages, static_cast<double>(header.size()) / 1024,
              static_cast<double>(header.size()) * messages / (1 << 20), peak.heap_mb(), peak.rss_mb(), ms);
  state.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  int messages = 10'000;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--messages") messages = std::atoi(argv[i + 1]);
  search_part();
  header_part(messages, 60 * 1024);
  return 0;
}
