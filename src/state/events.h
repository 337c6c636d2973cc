#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "state/app_state.h"

namespace vrel {

// Emitting never fails for the caller; each may be called from any thread.
void emit_event(AppState& state, std::string_view name, const nlohmann::ordered_json& payload) noexcept;
void set_online(AppState& state, bool online) noexcept;
void emit_mail_changed(AppState& state, std::string_view account, std::string_view folder) noexcept;
void emit_outbox(AppState& state) noexcept;
void emit_auth_changed(AppState& state, const std::vector<std::string>& accounts) noexcept;

}  // namespace vrel
