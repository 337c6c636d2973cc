/*
 * Hands the envelope check to is_mail_address, so both accept the same texts.
 */
#include "mail/envelope.h"

#include "accounts/address.h"

namespace vrel {

bool is_envelope_address(std::string_view text) { return is_mail_address(text); }

}  // namespace vrel
