#pragma once
#include "mail/compose.h"
#include "mail/outgoing.h"
#include "state/app_state.h"

namespace vrel {

// Gathers what the compose record points to (the account, forwarded attachments, the answered
// message's threading) and builds the message; `draft` relaxes the recipients and the size limit.
Result<OutgoingMessage> build_outgoing(AppState& state, const Compose& compose, bool draft);

}  // namespace vrel
