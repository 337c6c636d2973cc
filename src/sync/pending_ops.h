#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "state/app_state.h"

namespace vrel {

// Delays and period of the queue of server moves and deletions; tests shorten them.
struct PendingTiming {
  std::atomic<int64_t> worker_period_ms{700};
  std::atomic<int64_t> move_delay_secs{8};
  std::atomic<int64_t> trash_delay_secs{10};
  std::atomic<int64_t> inbox_delay_secs{0};    // move_to_inbox
  std::atomic<int64_t> offline_retry_secs{20};
};
PendingTiming& pending_timing();

inline constexpr std::string_view ALREADY_IN_FOLDER_MESSAGE = "Vrelet ligger redan i den mappen.";
inline constexpr std::string_view NO_SOURCE_FOLDER_MESSAGE = "Mappen finns inte.";
inline constexpr std::string_view NO_DEST_FOLDER_MESSAGE = "Mappen finns inte längre.";
inline constexpr std::string_view NO_TRASH_MESSAGE =
    "Vrelet kunde inte flyttas till papperskorgen, eftersom kontot saknar papperskorg på servern. Vrelet ligger kvar.";

// Queues a move to `dest` (a folder key), due after the move delay; answers the operation id.
Result<int64_t> enqueue_op(AppState& state, const std::string& account, const std::string& folder, uint32_t uid,
                           const std::string& dest);
// Queues a move back to the inbox, due at once (at the worker's next pass).
Result<int64_t> enqueue_move_to_inbox(AppState& state, const std::string& account, const std::string& folder,
                                      uint32_t uid);
// Queues a move to the trash, or a deletion for good when the message is in the trash already.
Result<int64_t> enqueue_trash(AppState& state, const std::string& account, const std::string& folder, uint32_t uid);

// One pass over the due operations, oldest first, each on the account's background connection.
void run_pending_ops(AppState& state);

// Waits until no operation of this state is being carried out by any pass.
void wait_for_running_ops(AppState& state);

// Thread body: forever sleep, then one pass. Ends with the process.
[[noreturn]] void run_pending_ops_worker(StatePtr state);

}  // namespace vrel
