/*
 * Finds working servers by trying usual host names with the real login. probe_servers runs two
 * phases, incoming and then outgoing; each builds a candidate list in order of preference, makes
 * one account copy per candidate, checks the copies in parallel and lets pick_probe_winner choose.
 * Candidates, copies and results are matched by index alone, so they must keep the same order and
 * length within a phase. guess_servers then turns whatever was found into a full set of settings.
 */
#include "setup/probe.h"

#include <functional>
#include <thread>

#include "accounts/accounts_file.h"
#include "accounts/address.h"
#include "net/stream.h"
#include "smtp/transport.h"
#include "sync/connection.h"

namespace vrel {

// Keeps the first of equal candidates and the order of the rest, because the order decides which
// one wins.
std::vector<ProbeCandidate> dedupe_candidates(const std::vector<ProbeCandidate>& list) {
  std::vector<ProbeCandidate> out;
  for (const auto& c : list) {
    bool seen = false;
    for (const auto& o : out) seen = seen || o == c;
    if (!seen) out.push_back(c);
  }
  return out;
}

// Success anywhere beats a refusal: with a refused login first and an accepted one second, the
// second wins.
ProbeOutcome pick_probe_winner(const std::vector<ProbeCandidate>& candidates, const std::vector<Status>& results) {
  for (size_t i = 0; i < candidates.size() && i < results.size(); ++i)
    if (results[i].ok()) return candidates[i];
  // No success is left at this point, so every result read here holds an error.
  for (size_t i = 0; i < candidates.size() && i < results.size(); ++i)
    if (results[i].error().kind == ErrorKind::Auth) return results[i].error();
  return std::monostate{};
}

Status check_login(const Account& account, const std::string& password) {
  auto conn = connect_imap(account, password);
  if (!conn) return conn.error();
  (void)conn->session.logout();
  return {};
}

Status run_smtp_check(const Account& account, const std::string& password) {
  return smtp::test_smtp(account, password);
}

namespace {

using Check = std::function<Status(const Account&)>;

// One thread per candidate, all started before any is joined; results in candidate order.
// A check that throws counts as unreachable, as does a thread the system will not start.
std::vector<Status> run_parallel(const std::vector<Account>& copies, const Check& check) {
  // Filled with the offline error beforehand, so a candidate whose thread never starts already has
  // its result. Each thread writes only its own element and the vector is never resized, so no
  // lock is needed.
  std::vector<Status> results(copies.size(), Status(offline_error()));
  std::vector<std::thread> threads;
  // With the room reserved, adding the empty thread in the catch below cannot throw. An exception
  // leaving this function while threads run would end the program.
  threads.reserve(copies.size());
  for (size_t i = 0; i < copies.size(); ++i) {
    try {
      // i is captured by value because the loop goes on changing it; the references hold because
      // all threads are joined before the return.
      threads.emplace_back([&, i] {
        try {
          // An exception that left the thread function would call std::terminate.
          results[i] = check(copies[i]);
        } catch (...) {
          results[i] = offline_error();
        }
      });
    } catch (...) {
      threads.emplace_back();
    }
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
  return results;
}

}  // namespace

Result<ProbeResult> probe_servers(const Account& account, const std::string& password) {
  const std::string d = address_domain(account.email);
  ProbeResult result;

  auto incoming = dedupe_candidates({{"imap." + d, 993}, {"mail." + d, 993}});
  std::vector<Account> copies;
  for (const auto& c : incoming) {
    Account a = clone_account(account);
    a.imap_host = c.host;
    a.imap_port = c.port;
    copies.push_back(std::move(a));
  }
  auto in = pick_probe_winner(incoming, run_parallel(copies, [&](const Account& a) { return check_login(a, password); }));
  // A refused password ends the probe here, before any outgoing server is tried.
  if (auto* e = std::get_if<AppError>(&in)) return *e;
  if (auto* w = std::get_if<ProbeCandidate>(&in)) result.incoming = *w;

  std::vector<std::string> hosts = {"smtp." + d, "mail." + d, "send." + d};
  // The incoming winner is tried last. If it is "mail." the list names that host twice, and the 8
  // candidates shrink to 6.
  if (result.incoming) hosts.push_back(result.incoming->host);
  std::vector<ProbeCandidate> outgoing;
  for (const auto& h : hosts) {
    outgoing.push_back({h, 465});
    outgoing.push_back({h, 587});
  }
  outgoing = dedupe_candidates(outgoing);
  std::vector<ProbeCandidate> reachable;
  for (const auto& c : outgoing)
    if (net::resolves(c.host, c.port)) reachable.push_back(c);
  // From here on the copies follow `reachable`, not `outgoing`, so the winner must be picked from
  // `reachable` too. If no name resolves, both are empty and outgoing stays unset.
  copies.clear();
  for (const auto& c : reachable) {
    Account a = clone_account(account);
    a.smtp_host = c.host;
    a.smtp_port = c.port;
    copies.push_back(std::move(a));
  }
  auto out = pick_probe_winner(reachable, run_parallel(copies, [&](const Account& a) { return run_smtp_check(a, password); }));
  if (auto* e = std::get_if<AppError>(&out)) return *e;
  if (auto* w = std::get_if<ProbeCandidate>(&out)) result.outgoing = *w;
  return result;
}

// Each side falls back on its own, so a found incoming server is kept beside a guessed outgoing
// one. The user name is left as it was.
Servers guess_servers(const ProbeResult& result, const std::string& domain) {
  Servers s;
  ProbeCandidate in = result.incoming ? *result.incoming : ProbeCandidate{"imap." + domain, 993};
  ProbeCandidate out = result.outgoing ? *result.outgoing : ProbeCandidate{"smtp." + domain, 465};
  s.imap_host = in.host;
  s.imap_port = in.port;
  s.smtp_host = out.host;
  s.smtp_port = out.port;
  return s;
}

}  // namespace vrel
