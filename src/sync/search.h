#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "imap/session.h"
#include "state/app_state.h"
#include "store/message_list.h"

namespace vrel {

// The query as it may go inside an IMAP quoted string: double quotes, backslashes and control
// characters (C0, DEL, C1) dropped, then trimmed.
std::string clean_server_query(std::string_view q);

// The UID SEARCH criteria for a cleaned, non-empty query: sender (recipient in "sent" and
// "drafts") or subject, with CHARSET UTF-8 in front. The query goes as a
// string argument, which the session sends quoted when it is ASCII and as a literal otherwise.
std::vector<imap::ImapSession::Arg> server_search_criteria(std::string_view folder, std::string_view cleaned);

// Searches the folder on the server and stores the hits not yet stored as transient rows;
// answers the hits' UIDs (the newest 100), which search_server lists together with the local
// matches of `q` (store::write_message_query).
Result<std::vector<uint32_t>> search_server_hits(AppState& state, const std::string& account,
                                                              const std::string& folder, const std::string& q);

}  // namespace vrel
