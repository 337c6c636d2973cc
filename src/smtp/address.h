#pragma once
#include <string>
#include <string_view>

namespace vrel::smtp {

// Whether the text is a mailbox address the client will put in MAIL FROM or RCPT TO: the
// program's one address rule (is_mail_address).
bool is_mailbox_address(std::string_view address);

}  // namespace vrel::smtp
