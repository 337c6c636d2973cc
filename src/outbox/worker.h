#pragma once
#include <string>

#include "state/app_state.h"

namespace vrel {

inline constexpr std::string_view NO_SENDER_MESSAGE = "Ogiltig avsändaradress.";
inline constexpr std::string_view NO_RECIPIENT_MESSAGE = "Vrelet saknar mottagare.";
inline constexpr std::string_view UNREADABLE_ROW_MESSAGE =
    "Vrelet i utkorgen kunde inte läsas och har inte skickats. Ta bort det och skriv det igen.";

// How soon a row whose server could not be reached is tried again.
inline constexpr int64_t OFFLINE_RETRY_SECS = 20;

// One pass over the due outbox rows: claims each, sends it, and records the outcome.
void run_outbox_pass(AppState& state);

// Makes the sync side's outbox names (the worker thread, the flush) run the real pass.
void install_outbox();

}  // namespace vrel
