#pragma once
// Finding the servers of an unknown domain: the usual host names are tried in parallel, and
// the first in list order that accepts the login wins, however fast the others were.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "accounts/account.h"
#include "core/result.h"

namespace vrel {

struct ProbeCandidate {
  std::string host;
  uint16_t port = 0;
  bool operator==(const ProbeCandidate&) const = default;
};

struct ProbeResult {
  std::optional<ProbeCandidate> incoming;
  std::optional<ProbeCandidate> outgoing;
};

// A winner, a login refusal (kind "auth"), or nothing.
using ProbeOutcome = std::variant<std::monostate, ProbeCandidate, AppError>;

std::vector<ProbeCandidate> dedupe_candidates(const std::vector<ProbeCandidate>& list);
ProbeOutcome pick_probe_winner(const std::vector<ProbeCandidate>& candidates, const std::vector<Status>& results);

Status check_login(const Account& account, const std::string& password);
Status run_smtp_check(const Account& account, const std::string& password);

// Both phases for a "custom" account of the address's domain; the "auth" error of a phase
// that found no server but met a refused password.
Result<ProbeResult> probe_servers(const Account& account, const std::string& password);

// The winners, else "imap.{domain}" on 993 and "smtp.{domain}" on 465.
Servers guess_servers(const ProbeResult& result, const std::string& domain);

}  // namespace vrel
