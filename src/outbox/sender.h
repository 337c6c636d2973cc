#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account.h"
#include "core/result.h"
#include "smtp/transport.h"

namespace vrel {

// Hands one stored message, unchanged, to the account's SMTP server over a fresh connection
// (a server without 8BITMIME gets a forwarded message inside it as a plain file instead).
// A refused or broken send comes back as the error record the outbox maps to a status.
// `hooks` hear of the end of the message and of its acceptance (smtp::DeliveryHooks).
using SmtpSendFn = std::function<Status(const Account& account, const std::string& password,
                                        const std::string& env_from, const std::vector<std::string>& env_to,
                                        std::string_view raw, const smtp::DeliveryHooks& hooks)>;

// The sender the outbox uses; tests put a scripted one in its place and restore it.
SmtpSendFn& outbox_sender();

// The real sender: the account's SMTP transport with the 60-second limit.
Status send_over_smtp(const Account& account, const std::string& password, const std::string& env_from,
                      const std::vector<std::string>& env_to, std::string_view raw,
                      const smtp::DeliveryHooks& hooks);

}  // namespace vrel
