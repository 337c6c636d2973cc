#include "commands/groups.h"

namespace vrel {

void register_sync_commands(CommandTable&) {}

}  // namespace vrel
