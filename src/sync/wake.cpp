#include "sync/wake.h"

#include "store/queues.h"

namespace vrel {

void run_wake(StatePtr state) {
  {
    std::lock_guard lock(state->db_mu);
    (void)store::make_queues_due(state->db);  // a failure leaves the rows for the next start
  }
  // The outbox and pending-operation passes run here once their workers exist.
}

}  // namespace vrel
