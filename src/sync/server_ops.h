#pragma once
#include <string>
#include <string_view>

#include "sync/connection.h"

namespace vrel {

// Changes on the server over a connection the caller holds; none of them connects or retries.
Status delete_on_server(ImapConnection& c, const std::string& mailbox, uint32_t uid);
Status expunge_uid(ImapConnection& c, uint32_t uid);
Status move_on_server(ImapConnection& c, const std::string& source, uint32_t uid, const std::string& destination);
// UID COPY from the source (selected first when it is not) to the destination.
Status copy_on_server(ImapConnection& c, const std::string& source, uint32_t uid, const std::string& destination);
Status append_message(ImapConnection& c, const std::string& mailbox, std::string_view raw, bool draft);

}  // namespace vrel
