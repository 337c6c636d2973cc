#include "commands/groups.h"

namespace vrel {

void register_account_commands(CommandTable&) {}

}  // namespace vrel
