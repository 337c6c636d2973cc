#include "sync/outbox_port.h"

#include "util/clock.h"

namespace vrel {

OutboxWorkerTiming& outbox_worker_timing() {
  static OutboxWorkerTiming timing;
  return timing;
}

void run_outbox(AppState&) {
  // Sending is not wired in yet: queued rows simply wait.
}

void run_outbox_worker(StatePtr state) {
  for (;;) {
    sleep_ms(outbox_worker_timing().period_ms.load());
    try {
      run_outbox(*state);
    } catch (...) {
      // a failed pass must not end the worker
    }
  }
}

}  // namespace vrel
