#include "outbox/sender.h"

#include "mail/outgoing.h"
#include "smtp/transport.h"

namespace vrel {

SmtpSendFn& outbox_sender() {
  static SmtpSendFn fn = send_over_smtp;
  return fn;
}

Status send_over_smtp(const Account& account, const std::string& password, const std::string& env_from,
                      const std::vector<std::string>& env_to, std::string_view raw,
                      const smtp::DeliveryHooks& hooks) {
  smtp::DeliveryHooks with_form = hooks;
  // Our own layout knows how to do without 8-bit parts, for a server that takes none.
  if (!with_form.seven_bit_form) with_form.seven_bit_form = seven_bit_message;
  return smtp::send_message(account, password, smtp::Envelope{env_from, env_to}, raw, with_form);
}

}  // namespace vrel
