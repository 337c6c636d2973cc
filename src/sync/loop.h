#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "state/app_state.h"
#include "sync/older_rows.h"

namespace vrel {

// The rhythm of the background loop; tests shorten or stretch it.
struct LoopTiming {
  std::atomic<int64_t> tick_ms{500};
  std::atomic<int> online_ticks{60};   // 30 s
  std::atomic<int> offline_ticks{30};  // 15 s
  std::atomic<uint64_t> folder_list_every{20};
  std::atomic<uint64_t> user_folders_every{4};
};
LoopTiming& loop_timing();

// Syncs every stored user folder of the account in the store's order. A folder that fails on
// its own (refused by the server, a name that cannot be sent) is passed over; false when the
// connection or the login failed (the rest are left for later).
bool sync_user_folders(AppState& state, const std::string& account, OlderRows older_rows = OlderRows::Leave);

// The background synchronisation. The first visit of an account walks every folder; later
// visits do the inbox and the shown folder, the user folders every 4th cycle and the folder
// list every 20th. Between cycles it waits 30 s (15 s offline) unless woken.
class SyncLoop {
 public:
  explicit SyncLoop(StatePtr state) : state_(std::move(state)) {}

  // Runs until the stop flag is seen before a cycle.
  void run();
  // One pass over every account, the active one first.
  void cycle();
  // The wait between cycles; a wake request ends it at the end of the current tick.
  void wait();

  // Cycles begun and cycles completed; readable from any thread.
  uint64_t cycles() const { return cycles_.load(); }
  uint64_t finished_cycles() const { return finished_.load(); }
  // Loop thread only (or once the loop has ended).
  bool fully_synced(const std::string& account) const;

 private:
  void first_pass(const std::string& id);
  void later_pass(const std::string& id, const std::pair<std::string, std::string>& active);
  void refresh_folder_list(const std::string& id);
  bool sync_and_tell(const std::string& id, const std::string& folder, OlderRows older_rows);

  StatePtr state_;
  std::unordered_set<std::string> fully_synced_;  // loop thread only
  bool woken_ = false;                            // the last wait ended by a wake request
  OlderRows older_rows_ = OlderRows::Leave;       // of the cycle under way
  std::atomic<uint64_t> cycles_{0};
  std::atomic<uint64_t> finished_{0};
};

// Thread body started once at start-up; holds its state share until the loop ends.
void run_sync_loop(StatePtr state);

}  // namespace vrel
