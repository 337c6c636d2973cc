// Header reading on crafted shapes beside an ordinary header of the same size, at 10 kB, 100 kB
// and 1 MB. Read the bytes per second of a line across its three sizes: a reader that is linear
// keeps it; one that is quadratic loses a factor of ten with each step.
//
//   build/bench/headers/bench_headers [--benchmark_filter=To/]
#include <benchmark/benchmark.h>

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
BENCHMARK_MAIN();
