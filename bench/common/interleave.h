#pragma once
// Timing two sides of a benchmark fairly on a shared, loaded machine: the sides run interleaved
// (A B, then B A, ...), so drift in the machine's load hits both alike; a line gives each
// side's minimum, the ratio of the minimums and the median of the per-pair ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace vrel::bench {

struct PairResult {
  double min_a = 0, min_b = 0, ratio_of_minimums = 0, median_ratio = 0;
};

inline double time_ms(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// `setup`, when given, runs untimed before every timed run of either side.
inline PairResult interleave(const std::string& name, int pairs, const char* a_name, const std::function<void()>& a,
                             const char* b_name, const std::function<void()>& b, double aim,
                             const std::function<void()>& setup = {}) {
  auto run = [&](const std::function<void()>& f) {
    if (setup) setup();
    return time_ms(f);
  };
  run(a);  // warm caches once on each side
  run(b);
  std::vector<double> ta, tb, ratios;
  for (int i = 0; i < pairs; ++i) {
    double x, y;
    if (i % 2 == 0) {
      x = run(a);
      y = run(b);
    } else {
      y = run(b);
      x = run(a);
    }
    ta.push_back(x);
    tb.push_back(y);
    ratios.push_back(x / y);
  }
  std::sort(ratios.begin(), ratios.end());
  PairResult r;
  r.min_a = *std::min_element(ta.begin(), ta.end());
  r.min_b = *std::min_element(tb.begin(), tb.end());
  r.ratio_of_minimums = r.min_a / r.min_b;
  r.median_ratio = ratios.size() % 2 ? ratios[ratios.size() / 2]
                                     : (ratios[ratios.size() / 2 - 1] + ratios[ratios.size() / 2]) / 2;
  std::printf("%-44s %s %9.1f ms  %s %9.1f ms  ratio of minimums %.2f  median ratio %.2f%s\n", name.c_str(), a_name,
              r.min_a, b_name, r.min_b, r.ratio_of_minimums, r.median_ratio,
              r.ratio_of_minimums > aim ? "  (over the aim)" : "");
  std::fflush(stdout);
  return r;
}

}  // namespace vrel::bench
