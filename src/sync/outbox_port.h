#pragma once
#include <atomic>
#include <cstdint>

#include "state/app_state.h"

namespace vrel {

// The seam to the outgoing-mail queue: the sync side (flush, start-up) calls these names and
// the outbox module installs its pass (it sits above sync in the layering).

// How long the outbox worker sleeps before each pass; tests shorten it.
struct OutboxWorkerTiming {
  std::atomic<int64_t> period_ms{700};
};
OutboxWorkerTiming& outbox_worker_timing();

using OutboxPass = void (*)(AppState&);

// Installed once at start-up, before the worker thread starts. Until then a pass does nothing.
void set_outbox_pass(OutboxPass pass);

// One pass over the due outbox rows.
void run_outbox(AppState& state);

// Thread body: forever sleep, then one pass. Ends with the process.
[[noreturn]] void run_outbox_worker(StatePtr state);

}  // namespace vrel
