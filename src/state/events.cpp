#include "state/events.h"

namespace vrel {

void emit_event(AppState& state, std::string_view name, const nlohmann::ordered_json& payload) noexcept {
  if (state.app) state.app->emit(name, payload);
}

void set_online(AppState& state, bool online) noexcept {
  bool old = state.online.exchange(online);
  if (old == online) return;
  emit_event(state, "net", online);
  if (online) state.wake.store(true);
}

void emit_mail_changed(AppState& state, std::string_view account, std::string_view folder) noexcept {
  try {
    nlohmann::ordered_json p;
    p["account"] = account;
    p["folder"] = folder;
    emit_event(state, "mail-changed", p);
  } catch (...) {
  }
}

void emit_outbox(AppState& state) noexcept { emit_event(state, "outbox", nullptr); }

void emit_auth_changed(AppState& state, const std::vector<std::string>& accounts) noexcept {
  try {
    emit_event(state, "auth-changed", nlohmann::ordered_json(accounts));
  } catch (...) {
  }
}

}  // namespace vrel
