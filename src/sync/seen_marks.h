#pragma once
#include <cstdint>
#include <string>

#include "state/app_state.h"

namespace vrel {

// Messages marked read in the program whose \Seen flag the sync connection may not show yet:
// the STORE goes over another connection, and some servers show one connection's flag change
// to another only after it selects the folder again. Until a synchronisation has selected the
// folder after the STORE succeeded, its window does not put such a message back to unread.

// A read mark is on its way to the server.
void seen_mark_started(const AppState& state, const std::string& account, const std::string& folder, uint32_t uid);
// It ended: `stored` when the server took the flag; otherwise the server's flag is the truth again.
void seen_mark_finished(const AppState& state, const std::string& account, const std::string& folder, uint32_t uid,
                        bool stored);

// A point in the sequence of finished marks; take it just before selecting the folder.
uint64_t seen_marks_now();

// Whether a read mark of this folder was stored after `point`: a connection that opened the folder
// at `point` may not show it until it opens the folder afresh.
bool seen_marks_stored_since(const AppState& state, const std::string& account, const std::string& folder,
                             uint64_t point);

// Whether the window of a synchronisation whose view was opened at `selected_at` must keep the
// local seen flag of this message although the server shows it unread: while the mark is on its
// way, in a view opened before it was stored, and in the first view opened after. A later round
// that still shows it unread confirms the server's flag, and the mark is forgotten.
bool keep_local_seen(const AppState& state, const std::string& account, const std::string& folder, uint32_t uid,
                     uint64_t selected_at);

// The server shows the message read: a mark that is not on its way any more is done with.
void seen_mark_shown(const AppState& state, const std::string& account, const std::string& folder, uint32_t uid);

}  // namespace vrel
