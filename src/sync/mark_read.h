#pragma once
#include <cstdint>
#include <string>

#include "state/app_state.h"

namespace vrel {

// Thread body: sets \Seen on the server over the background connection. Reports nothing; a
// later synchronisation takes the server's flag back when it fails.
void mark_read_on_server(StatePtr state, std::string account, std::string folder, uint32_t uid);

}  // namespace vrel
