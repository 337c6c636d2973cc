// The page process's memory settings as WebKit holds them: WebKit refuses a threshold set in the
// wrong order with only a warning, so the values are read back from its own object.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "shell/page_recovery.h"
#include "shell/web_memory.h"

namespace vrel {
namespace {

struct Held {
  unsigned limit_mb;
  double conservative, strict, kill, poll_s;
};

Held read_back(WebKitMemoryPressureSettings* s) {
  Held h{webkit_memory_pressure_settings_get_memory_limit(s),
         webkit_memory_pressure_settings_get_conservative_threshold(s),
         webkit_memory_pressure_settings_get_strict_threshold(s), webkit_memory_pressure_settings_get_kill_threshold(s),
         webkit_memory_pressure_settings_get_poll_interval(s)};
  webkit_memory_pressure_settings_free(s);
  return h;
}

TEST(WebMemory, LeavesAPageAloneUntilItNearsTheLimit) {
  // The test limit of the reload test, and the smallest and largest limit of a machine.
  for (unsigned limit : {700u, web_memory_limit_mb(0), web_memory_limit_mb(uint64_t(64) << 10)}) {
    const Held h = read_back(new_web_memory_settings(limit));
    EXPECT_EQ(h.limit_mb, limit);
    EXPECT_DOUBLE_EQ(h.kill, 1.0) << limit;  // ended at the limit itself
    // A large but steady page below the limit is left alone: the first release comes within the
    // last 2 % before the limit, the hard one after it.
    EXPECT_GE(h.conservative, 0.98) << limit;
    EXPECT_GT(h.strict, h.conservative) << limit;
    EXPECT_LT(h.strict, h.kill) << limit;
  }
}

TEST(WebMemory, MeasuresAsSeldomAsWebKitItselfUnlessAsked) {
  EXPECT_DOUBLE_EQ(read_back(new_web_memory_settings(1024)).poll_s, 30.0);
  EXPECT_DOUBLE_EQ(read_back(new_web_memory_settings(1024, 2.0)).poll_s, 2.0);
}

}  // namespace
}  // namespace vrel
