#include "sync/outbox_port.h"

#include "util/clock.h"

namespace vrel {

namespace {
std::atomic<OutboxPass> g_pass{nullptr};
}

OutboxWorkerTiming& outbox_worker_timing() {
  static OutboxWorkerTiming timing;
  return timing;
}

void set_outbox_pass(OutboxPass pass) { g_pass.store(pass); }

void run_outbox(AppState& state) {
  if (OutboxPass pass = g_pass.load()) pass(state);
}

void run_outbox_worker(StatePtr state) {
  every_period(outbox_worker_timing().period_ms, [&] { run_outbox(*state); });
}

}  // namespace vrel
