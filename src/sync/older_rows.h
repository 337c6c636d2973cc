#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sync/connection.h"

namespace vrel {

// Whether a synchronisation also compares the stored rows below its window (older mail loaded
// earlier) with the server. The window shows only the newest messages; a message deleted
// elsewhere among the older ones would otherwise stay listed for ever.
enum class OlderRows { Leave, Check };

// Asks the server which of these stored UIDs, all below the window of the folder selected on
// the connection, still exist, and deletes the rows of the others. The UIDs go in pages, each
// one UID SEARCH of the range from its smallest to its largest UID, so neither the command nor
// its answer grows with the folder. A server that refuses the search leaves the rows for a later
// round; only a lost connection is an error. Answers whether a row went.
Result<bool> purge_gone_older_rows(AppState& state, ImapConnection& c, const std::string& account,
                                   const std::string& folder, std::vector<uint32_t> older);

}  // namespace vrel
