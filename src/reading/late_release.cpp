#include "reading/late_release.h"

#include <malloc.h>

#include <atomic>
#include <memory>

#include "core/thread_pool.h"

namespace vrel {

namespace {

std::atomic<int> g_running{0};

// The raw bytes are declared first, so that they go after the message that reads them.
struct Held {
  std::string raw;
  std::optional<ParsedMessage> parsed;
};

}  // namespace

bool release_parsed_later(std::optional<ParsedMessage>&& parsed, std::string&& raw) {
  if (!parsed || (parsed->attachment_count() < kLateReleaseParts && raw.size() < kLateReleaseBytes)) return false;
  if (g_running.fetch_add(1) >= kLateReleasesAtOnce) {
    g_running.fetch_sub(1);
    return false;  // the caller's own copies go as usual
  }
  auto held = std::make_shared<Held>(Held{std::move(raw), std::move(parsed)});
  parsed.reset();
  // The thread holds the only reference; when it cannot start, the message goes here and now.
  if (!spawn_detached([held = std::move(held)]() mutable {
        held.reset();
        ::malloc_trim(0);
        g_running.fetch_sub(1);
      })) {
    g_running.fetch_sub(1);
    return false;
  }
  return true;
}

int late_releases_running() { return g_running.load(); }

}  // namespace vrel
