#pragma once
// Small helpers the benchmark programs share: figures and command-line lists.
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace vrel::bench {

// The middle value (the upper one of an even count); the runs are few, so no interpolation.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// CPU time the calling thread has used, in milliseconds.
inline double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// A comma-separated list of whole numbers from the command line ("1000,10000,50000").
inline std::vector<int> int_list(char* text) {
  std::vector<int> out;
  for (char* p = text; *p;) {
    out.push_back(static_cast<int>(std::strtol(p, &p, 10)));
    if (*p == ',') ++p;
  }
  return out;
}

}  // namespace vrel::bench
