#pragma once
#include "state/app_state.h"

namespace vrel {

// The flush routine: makes queued outgoing mail and queued server operations due now and runs
// one pass of each queue on the calling thread. Quitting and the update installer use it.
void run_wake(StatePtr state);

}  // namespace vrel
