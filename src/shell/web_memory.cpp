#include "shell/web_memory.h"

#include <webkit2/webkit2.h>

namespace vrel {

// Fractions of the limit. WebKit refuses a threshold that is not above the one below it, as it
// stands when set: the kill point goes first, then the strict one, then the conservative one.
static constexpr double kKillAt = 1.0;
static constexpr double kStrictAt = 0.99;
static constexpr double kConservativeAt = 0.98;

WebKitMemoryPressureSettings* new_web_memory_settings(unsigned limit_mb, double poll_seconds) {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, limit_mb);
  webkit_memory_pressure_settings_set_kill_threshold(settings, kKillAt);
  webkit_memory_pressure_settings_set_strict_threshold(settings, kStrictAt);
  webkit_memory_pressure_settings_set_conservative_threshold(settings, kConservativeAt);
  webkit_memory_pressure_settings_set_poll_interval(settings, poll_seconds);
  return settings;
}

}  // namespace vrel
