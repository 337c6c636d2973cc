#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "state/app_state.h"

namespace vrel {

// After a refused login an account is left alone for this long.
inline constexpr int64_t AUTH_PROBLEM_SECS = 1800;

// The account has a refused login less than AUTH_PROBLEM_SECS ago (a stamp in the future
// counts as recent).
bool auth_problem_recent(AppState& state, std::string_view id);
bool auth_problem_recent(AppState& state, std::string_view id, int64_t now);

// Ids of every registered account, recent or not, in the map's order.
std::vector<std::string> auth_problem_accounts(AppState& state);

// Records a refused login now. "auth-changed" only when the account was not registered.
void set_auth_problem(AppState& state, std::string_view id);

// Forgets the account's problem; when it had one, releases its parked outbox rows, sends
// "auth-changed" and "outbox", and wakes the sync loop.
void clear_auth_problem(AppState& state, std::string_view id);

}  // namespace vrel
