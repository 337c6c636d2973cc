#include "sync/wake.h"

#include "store/queues.h"
#include "sync/outbox_port.h"
#include "sync/pending_ops.h"

namespace vrel {

void wake_queues(AppState& state) {
  {
    std::lock_guard lock(state.db_mu);
    (void)store::make_queues_due(state.db);  // a failure leaves the rows for the next pass
  }
  run_outbox(state);
  run_pending_ops(state);
  // An operation another pass started must end before the program does, or it would be
  // carried out again at the next start. The quit's time limit bounds this wait.
  wait_for_running_ops(state);
}

void run_wake(StatePtr state) { wake_queues(*state); }

}  // namespace vrel
