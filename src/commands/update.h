#pragma once
#include <cstdint>

#include "state/app_state.h"

namespace vrel {

// Gives queued outgoing mail and queued server operations one pass before an update replaces
// the program: the flush runs on a thread of its own and is waited for until its whole seconds
// elapsed exceed the limit (~20 s); a longer flush runs on while the installation proceeds.
void flush_before_update(StatePtr state);

// The poll interval and the limit; tests shorten them.
struct UpdateFlushTiming {
  int64_t poll_ms = 100;
  int64_t limit_whole_seconds = 19;
};
UpdateFlushTiming& update_flush_timing();

}  // namespace vrel
