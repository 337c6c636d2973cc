// Times open_message on a stored 1 MB and 25 MB message (HTML body with an inline picture,
// pictures with and without previews, documents) against GMime parsing the same bytes alone, and
// measures the peak memory of opening the 25 MB one in a child process.
//
//   bench_reading [--runs N]
#include <gmime/gmime.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "../common/measure.h"
#include "../common/quiet_shell.h"
#include "reading/open_message.h"
#include "sync/bodies.h"
#include "store/schema.h"

using namespace vrel;
namespace fs = std::filesystem;

namespace {

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "bench_reading: %s\n", what.c_str());
    std::exit(1);
  }
}

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string base64_lines(const std::string& bytes) {
  gchar* b = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string flat(b), out;
  g_free(b);
  out.reserve(flat.size() + flat.size() / 38);
  for (size_t i = 0; i < flat.size(); i += 76) out.append(flat, i, 76).append("\r\n");
  return out;
}

// A picture of w x h pixels as far as its header tells, filled to `size` bytes.
std::string png_picture(uint32_t w, uint32_t h, size_t size, uint32_t seed) {
  auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  std::string header = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16) + be32(w) + be32(h) + std::string("\x08\x06\0\0\0\0\0\0\0", 9);
  return header + random_bytes(size - header.size(), seed);
}

// A message of about `total` bytes: an HTML body showing an inline picture, a plain body, and
// attachments: pictures (previewed) and documents, filling the rest.
std::string make_message(size_t total) {
  std::string html = "<html><body><h1>Rapport</h1>";
  for (int i = 0; i < 400; ++i) html += "<p>Stycke " + std::to_string(i) + " med lite text &amp; en länk.</p>\r\n";
  html += "<img src=\"cid:logo@vrel\"></body></html>";
  std::string m =
      "From: Anna Ek <anna@example.se>\r\nTo: Bo <bo@example.se>\r\nSubject: =?utf-8?q?M=C3=A5nadsrapport?=\r\n"
      "Date: Mon, 01 Jan 2024 10:00:00 +0100\r\nMessage-ID: <rapport@example.se>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=yttre\r\n\r\n"
      "--yttre\r\nContent-Type: multipart/alternative; boundary=alt\r\n\r\n"
      "--alt\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSe bifogad rapport.\r\n"
      "--alt\r\nContent-Type: multipart/related; boundary=rel\r\n\r\n"
      "--rel\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html + "\r\n"
      "--rel\r\nContent-Type: image/png\r\nContent-ID: <logo@vrel>\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      base64_lines(png_picture(200, 60, 20'000, 1)) + "--rel--\r\n--alt--\r\n";
  uint32_t seed = 2;
  auto attach = [&](const char* type, const std::string& name, size_t size) {
    std::string bytes = random_bytes(size, seed++);
    // Pictures start with the header of a 4000 x 3000 JPEG: previews need a size to read.
    if (std::strcmp(type, "image/jpeg") == 0) {
      static const char sof[] = "\xFF\xD8\xFF\xC0\x00\x11\x08\x0B\xB8\x0F\xA0\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01";
      bytes.replace(0, sizeof sof - 1, sof, sizeof sof - 1);
    }
    m += "--yttre\r\nContent-Type: " + std::string(type) + "\r\nContent-Disposition: attachment; filename=\"" + name +
         "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64_lines(bytes);
  };
  // Roughly half pictures (with previews), half documents.
  size_t left = total > m.size() ? (total - m.size()) * 3 / 4 : 0;
  size_t pictures = left / 2, docs = left - pictures;
  size_t pic = std::min<size_t>(pictures, 4'000'000), doc = std::min<size_t>(docs, 6'000'000);
  for (int i = 0; pictures > 0; ++i) {
    size_t n = std::min(pictures, pic);
    attach("image/jpeg", "bild" + std::to_string(i) + ".jpg", n);
    pictures -= n;
  }
  for (int i = 0; docs > 0; ++i) {
    size_t n = std::min(docs, doc);
    attach("application/pdf", "dokument" + std::to_string(i) + ".pdf", n);
    docs -= n;
  }
  m += "--yttre--\r\n";
  return m;
}

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// What the command does: open_message_body and the JSON text of its answer.
size_t open_once(const StatePtr& st, uint32_t uid) {
  auto v = open_message_body(st, "anna@example.se", "inbox", uid);
  check(v.ok(), "open_message failed");
  AnswerText out;
  write_message_view(out, *v);
  return out.size();
}

// GMime alone: parse the same bytes from memory into a message.
size_t gmime_once(const std::string& raw) {
  GMimeStream* s = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* p = g_mime_parser_new_with_stream(s);
  GMimeMessage* m = g_mime_parser_construct_message(p, nullptr);
  check(m != nullptr, "gmime parse failed");
  size_t n = g_mime_message_get_mime_part(m) ? 1 : 0;
  g_object_unref(m);
  g_object_unref(p);
  g_object_unref(s);
  return n;
}

long max_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 9;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  g_mime_init();

  fs::path dir = fs::temp_directory_path() / ("vrel-bench-reading-" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto db = store::open_database(dir / "vrel.db");
  check(db.ok(), "open db");
  auto state = std::make_shared<AppState>(std::make_shared<bench::QuietShell>(), dir, std::move(db).value(), std::vector<Account>{});

  struct Size {
    const char* label;
    size_t bytes;
    uint32_t uid;
    std::string raw;
  } sizes[] = {{"1 MB", 1'000'000, 1, {}}, {"25 MB", 25'000'000, 2, {}}};
  for (auto& s : sizes) {
    s.raw = make_message(s.bytes);
    std::lock_guard lock(state->db_mu);
    auto st = state->db.prepare("INSERT INTO messages(account, folder, uid, date, seen, raw) VALUES('anna@example.se','inbox',?1,1,1,?2)");
    check(st.ok(), "prepare");
    st->bind(1, static_cast<int64_t>(s.uid)).bind_blob(2, s.raw);
    check(st->run().ok(), "insert");
  }

  std::printf("%-8s %12s %12s %12s %8s\n", "message", "bytes", "open_message", "GMime parse", "ratio");
  for (auto& s : sizes) {
    open_once(state, s.uid);  // warm the caches once
    gmime_once(s.raw);
    std::vector<double> a, b;
    for (int r = 0; r < runs; ++r) {
      double t0 = now_ms();
      open_once(state, s.uid);
      double t1 = now_ms();
      gmime_once(s.raw);
      double t2 = now_ms();
      a.push_back(t1 - t0);
      b.push_back(t2 - t1);
    }
    double ratio = bench::median(a) / bench::median(b);
    std::printf("%-8s %12zu %9.1f ms %9.1f ms %7.2fx%s\n", s.label, s.raw.size(), bench::median(a), bench::median(b), ratio,
                ratio > 1.3 ? " (over 1.3)" : "");
    // Where the time of open_message goes: the stored copy out of SQLite, the parse and
    // rendering, and the JSON answer.
    std::vector<double> f, r, j;
    for (int k = 0; k < runs; ++k) {
      double t0 = now_ms();
      auto raw = fetch_body(*state, "anna@example.se", "inbox", s.uid);
      double t1 = now_ms();
      auto rendered = render_message(*raw);
      double t2 = now_ms();
      MessageView v{"anna@example.se", "inbox", s.uid, std::move(rendered).value(), 1, false};
      AnswerText text;
      write_message_view(text, v);
      double t3 = now_ms();
      f.push_back(t1 - t0);
      r.push_back(t2 - t1);
      j.push_back(t3 - t2);
    }
    std::printf("         of which: stored copy %.1f ms, parse and render %.1f ms, JSON answer %.1f ms\n", bench::median(f),
                bench::median(r), bench::median(j));
  }

  // Peak memory of one opening of the large message, in a fresh child so nothing else counts.
  const size_t big = sizes[1].raw.size();
  for (auto& s : sizes) std::string().swap(s.raw);
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    long before = max_rss_kb();
    open_once(state, 2);
    long after = max_rss_kb();
    double factor = static_cast<double>(after - before) * 1024.0 / static_cast<double>(big);
    std::printf("peak memory of opening the 25 MB message: +%.1f MB (%.2fx its size)%s\n", (after - before) / 1024.0,
                factor, factor > 4.0 ? " (over 4)" : "");
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  fs::remove_all(dir);
  return 0;
}
