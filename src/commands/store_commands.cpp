#include "commands/groups.h"

namespace vrel {

void register_store_commands(CommandTable&) {}

}  // namespace vrel
