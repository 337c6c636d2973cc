#include "outbox/sender.h"

#include "smtp/transport.h"

namespace vrel {

SmtpSendFn& outbox_sender() {
  static SmtpSendFn fn = send_over_smtp;
  return fn;
}

Status send_over_smtp(const Account& account, const std::string& password, const std::string& env_from,
                      const std::vector<std::string>& env_to, std::string_view raw,
                      const smtp::DeliveryHooks& hooks) {
  return smtp::send_message(account, password, smtp::Envelope{env_from, env_to}, raw, hooks);
}

}  // namespace vrel
