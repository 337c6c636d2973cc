#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account.h"
#include "core/result.h"

namespace vrel {

// Hands one stored message, unchanged, to the account's SMTP server over a fresh connection.
// A refused or broken send comes back as the error record the outbox maps to a status.
// `before_final_dot` is asked just before the end of the message is written; false holds the
// message back, unsent.
using SmtpSendFn = std::function<Status(const Account& account, const std::string& password,
                                        const std::string& env_from, const std::vector<std::string>& env_to,
                                        std::string_view raw, const std::function<bool()>& before_final_dot)>;

// The sender the outbox uses; tests put a scripted one in its place and restore it.
SmtpSendFn& outbox_sender();

// The real sender: the account's SMTP transport with the 60-second limit.
Status send_over_smtp(const Account& account, const std::string& password, const std::string& env_from,
                      const std::vector<std::string>& env_to, std::string_view raw,
                      const std::function<bool()>& before_final_dot);

}  // namespace vrel
