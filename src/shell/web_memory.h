#pragma once

typedef struct _WebKitMemoryPressureSettings WebKitMemoryPressureSettings;

namespace vrel {

// WebKit's own interval between two measurements of the page process's memory. Each one reads
// the whole map of a process that reserves tens of gigabytes of address space, so a shorter one
// costs the page at rest several times its idle CPU time.
inline constexpr double kWebMemoryPollSeconds = 30.0;

// The page process's memory settings: past `limit_mb` megabytes WebKit gives back what it can
// and, failing that, ends the process (the page then comes back, page_recovery.h). Below the
// limit nothing is released: a large but steady mail is left alone, and only a page running away
// meets the limit. The caller frees the result with webkit_memory_pressure_settings_free.
WebKitMemoryPressureSettings* new_web_memory_settings(unsigned limit_mb, double poll_seconds = kWebMemoryPollSeconds);

}  // namespace vrel
