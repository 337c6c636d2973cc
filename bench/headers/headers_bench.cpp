// Header reading on crafted shapes beside an ordinary header of the same size, at 10 kB, 100 kB
// and 1 MB, whole messages opened with each shape in four places at 1, 4 and 16 MB, deep
// nesting beside ordinary multiparts at 1, 4 and 16 MB (very many tiny fields among the shapes),
// and mail of very many parts, attached messages or fields in all beside ordinary attachments at
// 1, 4, 16 and 25 MB (WholeMail: each opening in a fresh process, its time and peak).
// Read the
// bytes per second of a line across its sizes: a reader that is linear keeps it; one that is
// quadratic loses a factor of ten with each step of ten (four with each step of four).
//
//   build/bench/headers/bench_headers [--benchmark_filter=To/]
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mail/header_parse.h"
#include "mail/encoded_words.h"
#include "mail/render.h"

using namespace vrel;

namespace {

// `unit` repeated to at least n bytes.
std::string fill(size_t n, const std::string& unit) {
  std::string out;
  out.reserve(n + unit.size());
  while (out.size() < n) out += unit;
  return out;
}

std::string numbered_mailboxes(size_t n) {
  std::string out;
  for (int i = 0; out.size() < n; ++i) out += "Anna Ek <anna" + std::to_string(i) + "@example.se>, ";
  return out;
}

// The address shapes; "ordinary" is a plain list of mailboxes.
std::string address_shape(int shape, size_t n) {
  switch (shape) {
    case 0: return numbered_mailboxes(n);
    case 1: return fill(n, "vrelord" + std::string(20'000, 'x') + " =?a?q?b?=,");  // against the old shield
    case 2: return fill(n, "vrelorda0q =?utf-8?q?B=C3=B6rje?= <b@example.se>, ");  // placeholder look-alikes
    case 3: return fill(n, "abcdefghi, ");                                        // bare words
    case 4: return fill(n, "a: ");                                                // group openings
    case 5: return "x <" + fill(n, "a, ");                                        // an angle never closed
    default: return fill(n, "a <a@b>");                                           // mailboxes without commas
  }
}
const char* const kAddressShapes[] = {"ordinary mailboxes", "shield prefix",  "placeholder look-alikes",
                                      "bare words",         "group openings", "unclosed angle",
                                      "no commas"};

void To(benchmark::State& state) {
  const std::string value = address_shape(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  state.SetLabel(kAddressShapes[state.range(0)]);
  for (auto _ : state) benchmark::DoNotOptimize(address_list_of(value));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value.size()));
}

// Subject text through our decoder: ordinary encoded words, words of changing unknown sets, and
// plain words that are not UTF-8.
void Subject(benchmark::State& state) {
  static const char* const units[] = {"=?utf-8?q?R=C3=A4kning_f=C3=B6r?= maj ", "=?a?q?b?= x =?c?q?d?= ",
                                      "R\xe4kning f\xf6r maj "};
  static const char* const labels[] = {"ordinary encoded words", "unknown sets, one word each", "words not UTF-8"};
  const std::string value = fill(static_cast<size_t>(state.range(1)), units[state.range(0)]);
  state.SetLabel(labels[state.range(0)]);
  for (auto _ : state) benchmark::DoNotOptimize(decode_header_text(value));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value.size()));
}

// A whole header section as the sync reads it: an ordinary large References-like list beside
// a Content-Type of many parameters, a long dated comment and a long identifier list.
void Section(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(1));
  std::string field;
  switch (state.range(0)) {
    case 0: field = "Subject: " + fill(n, "Ordinary words of a long subject "); break;
    case 1: field = "Content-Type: multipart/mixed" + fill(n, "; a=b"); break;
    case 2: field = "Date: Mon, 01 Jan 2024 10:00:00 +0100" + fill(n, " (x)"); break;
    default: field = "In-Reply-To: " + fill(n, "<a@b> "); break;
  }
  static const char* const labels[] = {"ordinary subject", "parameters", "date comments", "identifiers"};
  state.SetLabel(labels[state.range(0)]);
  const std::string section = "From: a@example.se\r\n" + field + "\r\nMessage-ID: <m@example.se>\r\n\r\n";
  for (auto _ : state) benchmark::DoNotOptimize(parse_header_section(section));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * section.size()));
}

// A message whose attachment's Content-Disposition holds n bytes: semicolons before an encoded
// file name, or (ordinary) one long plain file name.
void Disposition(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(1));
  const bool crafted = state.range(0) == 1;
  const std::string disposition =
      crafted ? "attachment" + std::string(n, ';') + "; filename==?utf-8?q?R=C3=A4kning.pdf?="
              : "attachment; filename=\"" + fill(n, "rakning") + ".pdf\"";
  const std::string raw =
      "From: a@example.se\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nhej\r\n--b\r\nContent-Type: application/pdf\r\nContent-Disposition: " +
      disposition + "\r\n\r\nx\r\n--b--\r\n";
  state.SetLabel(crafted ? "semicolons before the name" : "ordinary long name");
  for (auto _ : state) benchmark::DoNotOptimize(render_message(raw));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}

// Opening a whole message as a click on its row does (render_message) with about n bytes of one
// header shape in one place: the message's own header section, an attachment's header, or the
// header of an attached message. Besides the time, "peak_x" is how far one opening (in a child
// process) raises the resident memory, over the message's size.
std::string open_shape(int shape, size_t n) {
  switch (shape) {
    case 0: return "Subject: " + fill(n, "Ordinary words of a long subject ") + "\r\n";
    case 1: return "To: " + fill(n, "a: ") + "\r\n";
    case 2: return "To: " + fill(n, "abcdefghi, ") + "\r\n";
    case 3: return "To: x <" + fill(n, "a, ") + "\r\n";
    case 4: return fill(n, "To: " + fill(16 * 1024 - 16, "abcdefghi, ") + "\r\n");
    case 5: return fill(n, "To: " + fill(n / 10'000, "abcdefghi, ") + "\r\n");
    case 6: return "Date: " + fill(n, "1 ") + "\r\n";
    case 7: return "Content-Type: application/pdf" + fill(n, "; a=b") + "\r\n";
    case 8: return "Content-Disposition: attachment" + std::string(n, ';') + "; filename=a.pdf\r\n";
    case 9: return "Content-ID: <" + fill(n, "a ") + ">\r\n";
    case 10: return "Content-Description: " + fill(n, "a ") + "\r\n";
    case 11: return "Content-Location: " + fill(n, "a ") + "\r\n";
    case 12: return "Content-MD5: " + fill(n, "a ") + "\r\n";
    case 13: return "Content-Transfer-Encoding: " + fill(n, "a ") + "\r\n";
    case 14: return "Content-Type: text/plain (" + fill(n, "a ") + ")\r\n";
    case 15: return fill(n, ":\n");
    case 16: return fill(n, "a:\r\n");
    case 17: return fill(n, "X-A: a\r\n");
    case 18: return fill(n, "Subject: s\r\n");
    case 19: return fill(n, "Content-Type: text/plain\r\n");
    default: return "X-Other: " + fill(n, "a ") + "\r\n";
  }
}
const char* const kOpenShapes[] = {"ordinary subject",    "group openings",      "bare words",
                                   "unclosed angle",      "To fields of 16 KiB", "10,000 To fields",
                                   "Date of 1 1 1",       "parameters",          "semicolons",
                                   "Content-ID",          "Content-Description", "Content-Location",
                                   "Content-MD5",         "Content-Transfer-Encoding",
                                   "a type's comment",    "many empty names",    "many fields a:",
                                   "many X-A: a",         "many Subject: s",     "many Content-Type: text/plain",
                                   "an unknown field (for comparison)"};
constexpr int kOpenShapeCount = sizeof kOpenShapes / sizeof *kOpenShapes;
const char* const kPlaces[] = {"top level", "a part's header", "an attached message",
                               "a digest's part of a type GMime cannot read"};
constexpr int kPlaceCount = sizeof kPlaces / sizeof *kPlaces;

std::string open_message_with(int place, const std::string& fields) {
  const std::string start = "From: a@example.se\r\nMIME-Version: 1.0\r\n";
  const std::string multipart = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nhej\r\n";
  switch (place) {
    case 0: return start + "Content-Type: text/plain\r\n" + fields + "\r\nhej\r\n";
    case 1: return start + multipart + "--b\r\nContent-Type: application/pdf\r\n" + fields + "\r\nx\r\n--b--\r\n";
    case 2: return start + multipart + "--b\r\nContent-Type: message/rfc822\r\n\r\n" + fields + "Subject: inne\r\n\r\nx\r\n--b--\r\n";
    default:
      return start + "Content-Type: multipart/digest; boundary=d\r\n\r\n--d\r\nContent-Type: garbage\r\n\r\n" + fields +
             "Subject: inne\r\n\r\nx\r\n--d--\r\n";
  }
}

// A line of /proc/self/status ("VmRSS", "VmHWM") in bytes.
long status_bytes(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  const size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, key, n) == 0 && line[n] == ':') kb = std::strtol(line + n + 1, nullptr, 10);
  std::fclose(f);
  return kb < 0 ? -1 : kb * 1024;
}

// How far the resident memory of a child process rises above where it stood while it opens the
// message once, in bytes. The child's peak is reset first, so the parent's earlier peaks do not
// count.
double opening_peak(const std::string& raw) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    malloc_trim(0);  // what the parent freed is not counted as taken
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", f);
      std::fclose(f);
    }
    long before = status_bytes("VmRSS");
    benchmark::DoNotOptimize(render_message(raw));
    long grown = status_bytes("VmHWM") - before;
    ssize_t w = write(fds[1], &grown, sizeof grown);
    _exit(w == sizeof grown ? 0 : 1);
  }
  close(fds[1]);
  long grown = -1;
  if (read(fds[0], &grown, sizeof grown) != sizeof grown) grown = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return static_cast<double>(grown);
}

void Open(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0) / kPlaceCount), place = static_cast<int>(state.range(0) % kPlaceCount);
  const std::string raw = open_message_with(place, open_shape(shape, static_cast<size_t>(state.range(1))));
  state.SetLabel(std::string(kOpenShapes[shape]) + ", " + kPlaces[place]);
  state.counters["peak_x"] = opening_peak(raw) / static_cast<double>(raw.size());
  for (auto _ : state) benchmark::DoNotOptimize(render_message(raw));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}

// Multiparts nested as deep as about a fifth of n bytes allows, whose boundaries differ only in
// trailing blanks, then lines "--b" (each of which is compared with all of them, and ends none)
// up to n bytes; or
// (ordinary) as many multiparts side by side, each holding one text part; or
// (long lines) 32 nested multiparts, then lines of 8 kB holding every open boundary again and
// again, each followed by a few blanks and by enough for a piece GMime may cut off.
void Nesting(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(1));
  const bool crafted = state.range(0) == 1;
  std::string raw = "From: a@example.se\r\nSubject: djup\r\nMIME-Version: 1.0\r\n";
  if (state.range(0) == 2) {
    std::string line;
    for (int k = 0; k < 32; ++k) {
      const std::string b = "b" + std::to_string(k);
      raw += "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n";
      line += "x--" + b + "   " + std::string(k, ' ');
    }
    raw += "Content-Type: text/plain\r\n\r\n";
    line = fill(8 * 1024, line) + "\r\n";
    raw += fill(n - raw.size(), line);
  } else if (crafted) {
    for (size_t i = 0; raw.size() < n / 5; ++i) {
      const std::string b = i % 2 ? "b  " : "b ";
      raw += "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n";
    }
    raw += "Content-Type: text/plain\r\n\r\nx\r\n";
    raw += fill(n - raw.size(), "--b\r\n");
  } else {
    raw += "Content-Type: multipart/mixed; boundary=\"y\"\r\n\r\n";
    while (raw.size() < n)
      raw += "--y\r\nContent-Type: multipart/alternative; boundary=\"z\"\r\n\r\n--z\r\nContent-Type: text/plain\r\n\r\nx\r\n--z--\r\n";
    raw += "--y--\r\n";
  }
  state.SetLabel(state.range(0) == 2 ? "deep, long lines holding every boundary"
                 : crafted           ? "deep, boundaries differing in blanks"
                                     : "ordinary, side by side");
  state.counters["peak_x"] = opening_peak(raw) / static_cast<double>(raw.size());
  for (auto _ : state) benchmark::DoNotOptimize(render_message(raw));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}

// The time and the rise of the resident memory of one opening in a fresh child process, which
// has the message in memory already and gives back what it inherited first.
struct Opening {
  double seconds = -1, peak = -1;
};
Opening opening_in_child(const std::string& raw) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    malloc_trim(0);
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", f);
      std::fclose(f);
    }
    const long before = status_bytes("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(render_message(raw));
    Opening o;
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    o.peak = static_cast<double>(status_bytes("VmHWM") - before);
    ssize_t w = write(fds[1], &o, sizeof o);
    _exit(w == sizeof o ? 0 : 1);
  }
  close(fds[1]);
  Opening o;
  if (read(fds[0], &o, sizeof o) != sizeof o) o = {};
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return o;
}

// A text, then up to n bytes of one shape: attachments of 4 kB (ordinary), small named
// attachments (ordinary, as page_attachments sends 50,000), empty parts ("--B" and a blank line
// each), attached messages of one field each, parts whose headers hold 990 fields "a:" each
// (each section within the bound of fields of one section), the three together, attached
// messages whose To holds 4,000 addresses "a@b" (16 kB), 63 of them (the most GMime is given),
// 8,000 bare words "a", or 127; or a multipart whose boundary is 4,000 dashes (about the longest
// GMime matches) or 60,000, then one line of dashes to the end.
std::string whole_mail(int shape, size_t n) {
  std::string raw =
      "From: Anna <anna@example.se>\r\nSubject: delar\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n"
      "--B\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHej!\r\n";
  std::string unit;
  auto to = [](size_t count, const std::string& address) {
    return "--B\r\nContent-Type: message/rfc822\r\n\r\nTo: " + fill(count * address.size(), address) + "\r\n\r\n";
  };
  switch (shape) {
    case 0:
      unit = "--B\r\nContent-Type: application/octet-stream; name=\"fil.bin\"\r\nContent-Disposition: attachment; "
             "filename=\"fil.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
             fill(4'000, std::string(76, 'Q') + "\r\n");
      break;
    case 1:
      unit = "--B\r\nContent-Type: application/octet-stream; name=\"fil-00001.txt\"\r\nContent-Disposition: attachment; "
             "filename=\"fil-00001.txt\"\r\nContent-Transfer-Encoding: base64\r\n\r\nQmlsYWdhIG51bW1lciAxCgHl\r\n";
      break;
    case 2: unit = "--B\r\n\r\n"; break;
    case 3: unit = "--B\r\nContent-Type: message/rfc822\r\n\r\na:\r\n\r\n"; break;
    case 4: unit = "--B\r\n" + fill(990 * 4, "a:\r\n") + "\r\n"; break;
    case 5:
      unit = "--B\r\nContent-Type: message/rfc822\r\n\r\na:\r\n\r\n" + fill(4 * 7, "--B\r\n\r\n") + "--B\r\n" +
             fill(29 * 4, "a:\r\n") + "\r\n";
      break;
    case 6: unit = to(4'000, "a@b,"); break;
    case 7: unit = to(63, "a@b,"); break;
    case 8: unit = to(8'000, "a,"); break;
    case 9: unit = to(127, "a,"); break;
    default: {
      const std::string b(shape == 10 ? 4'000 : 60'000, '-');
      raw += "--B\r\nContent-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n\r\n";
      if (raw.size() + 20 < n) raw += std::string(n - raw.size() - 20, '-');
      return raw + "\r\n--B--\r\n";
    }
  }
  raw.reserve(n + unit.size());
  while (raw.size() + unit.size() < n) raw += unit;
  return raw + "--B--\r\n";
}
const char* const kWholeMailShapes[] = {"ordinary attachments of 4 kB",  "ordinary small named attachments",
                                        "empty parts",                   "attached messages of one field",
                                        "parts of 990 fields",           "the three together",
                                        "To of 4,000 a@b",               "To of 63 a@b",
                                        "To of 8,000 bare a",            "To of 127 bare a",
                                        "boundary of 4,000 dashes",      "boundary of 60,000 dashes"};
constexpr int kWholeMailShapeCount = sizeof kWholeMailShapes / sizeof *kWholeMailShapes;

void WholeMail(benchmark::State& state) {
  const std::string raw = whole_mail(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  state.SetLabel(kWholeMailShapes[state.range(0)]);
  Opening o;
  for (auto _ : state) {
    o = opening_in_child(raw);
    state.SetIterationTime(o.seconds);
  }
  state.counters["peak_MB"] = o.peak / 1e6;
  state.counters["peak_x"] = o.peak / static_cast<double>(raw.size());
  // What the peak may be: ten times the mail and 150 MB.
  state.counters["aim_MB"] = (10.0 * static_cast<double>(raw.size()) + 150e6) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}

void sizes(benchmark::internal::Benchmark* b, int shapes) {
  for (int s = 0; s < shapes; ++s)
    for (int64_t n : {10'000, 100'000, 1'000'000}) b->Args({s, n});
  b->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(To)->Apply([](auto* b) { sizes(b, 7); });
BENCHMARK(Subject)->Apply([](auto* b) { sizes(b, 3); });
BENCHMARK(Section)->Apply([](auto* b) { sizes(b, 4); });
BENCHMARK(Disposition)->Apply([](auto* b) { sizes(b, 2); });
BENCHMARK(Open)->Apply([](auto* b) {
  for (int s = 0; s < kOpenShapeCount * kPlaceCount; ++s)
    for (int64_t mb : {1, 4, 16}) b->Args({s, mb << 20});
  b->Unit(benchmark::kMillisecond)->Iterations(1);
});
BENCHMARK(Nesting)->Apply([](auto* b) {
  for (int s = 0; s < 3; ++s)
    for (int64_t mb : {1, 4, 16}) b->Args({s, mb << 20});
  b->Unit(benchmark::kMillisecond)->Iterations(1);
});
BENCHMARK(WholeMail)->Apply([](auto* b) {
  for (int s = 0; s < kWholeMailShapeCount; ++s)
    for (int64_t mb : {1, 4, 16, 25}) b->Args({s, mb * 1'000'000});
  b->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
});
BENCHMARK_MAIN();
