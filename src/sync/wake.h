#pragma once
#include "state/app_state.h"

namespace vrel {

// Makes queued outgoing mail and queued server operations due now, then runs one outbox pass
// and one pending-operations pass on the calling thread.
void wake_queues(AppState& state);

// The flush routine as a thread body: quitting and the update installer run it before the
// program ends; the starter learns it is done when the thread ends.
void run_wake(StatePtr state);

}  // namespace vrel
