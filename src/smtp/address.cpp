#include "smtp/address.h"

#include "accounts/address.h"

namespace vrel::smtp {

bool is_mailbox_address(std::string_view address) { return is_mail_address(address); }

}  // namespace vrel::smtp
