#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "mail/compose.h"
#include "state/app_state.h"

namespace vrel {

inline constexpr std::string_view NO_DRAFTS_FOLDER_MESSAGE = "Det finns ingen mapp för utkast.";

// Stores the message being written in the account's drafts folder (\Seen \Draft) over the
// interactive connection, then removes the draft it replaces, here and on the server.
Status save_draft_body(AppState& state, const Compose& compose);

// The stored draft as a compose record again: addresses, subject, bodies, and its attachments
// written as files into a folder of their own in the private attachment folder.
Result<Compose> draft_to_compose_body(AppState& state, const std::string& account, uint32_t uid);

// The editor's HTML inside the wrapper that outgoing messages get; none when the wrapper is
// not there.
std::optional<std::string> html_inside_wrapper(std::string_view html);

}  // namespace vrel
