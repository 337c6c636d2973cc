#include "state/login_problems.h"

#include "state/events.h"
#include "store/outbox_park.h"
#include "util/clock.h"

namespace vrel {

bool auth_problem_recent(AppState& state, std::string_view id, int64_t now) {
  std::lock_guard lock(state.login_problems_mu);
  auto it = state.login_problems.find(std::string(id));
  if (it == state.login_problems.end()) return false;
  return now - it->second < AUTH_PROBLEM_SECS;
}

bool auth_problem_recent(AppState& state, std::string_view id) {
  return auth_problem_recent(state, id, now_secs());
}

std::vector<std::string> auth_problem_accounts(AppState& state) {
  std::lock_guard lock(state.login_problems_mu);
  std::vector<std::string> ids;
  ids.reserve(state.login_problems.size());
  for (const auto& [id, stamp] : state.login_problems) ids.push_back(id);
  return ids;
}

void set_auth_problem(AppState& state, std::string_view id) {
  {
    std::lock_guard lock(state.login_problems_mu);
    auto [it, inserted] = state.login_problems.insert_or_assign(std::string(id), now_secs());
    if (!inserted) return;  // only the stamp moved; the list the page shows is the same
  }
  emit_auth_changed(state, auth_problem_accounts(state));
}

void clear_auth_problem(AppState& state, std::string_view id) {
  bool had = false;
  {
    std::lock_guard lock(state.login_problems_mu);
    had = state.login_problems.erase(std::string(id)) > 0;
  }
  if (!had) return;
  {
    std::lock_guard lock(state.db_mu);
    // A failure leaves the rows parked until the next clear; nothing to tell the caller.
    (void)store::release_parked_outbox(state.db, id);
  }
  emit_auth_changed(state, auth_problem_accounts(state));
  emit_outbox(state);
  state.wake.store(true);
}

}  // namespace vrel
