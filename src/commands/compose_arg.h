#pragma once
#include "commands/args.h"
#include "mail/compose.h"

namespace vrel {

// The argument "compose" of save_draft and send_email. A bad record is the shell's argument
// error (ArgError) naming the key, the command and the reader's message.
Compose read_compose_argument(const Args& args);

}  // namespace vrel
