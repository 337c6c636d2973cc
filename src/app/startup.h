#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "core/result.h"
#include "core/shell.h"
#include "state/app_state.h"

namespace vrel {

// The per-user application data directory: $XDG_DATA_HOME/se.tirva.vrel, by default
// ~/.local/share/se.tirva.vrel.
Result<std::filesystem::path> app_data_dir();

// The setup hook, run on the main thread once the event loop is ready and before the page is
// loaded. It minimises the window for "--autostart", opens the database, loads the accounts,
// builds the shared state, registers it in `managed` and starts the background threads.
// An error is fatal: the shell ends the program with it.
Status setup_app(const std::shared_ptr<Shell>& shell, const std::vector<std::string>& launch_args,
                 const std::shared_ptr<Managed>& managed);

// How setup_app starts its three background threads (by default plain detached threads).
// Tests that only check start-up replace it, so that no thread of theirs outlives the test.
using ThreadStarter = std::function<bool(std::function<void()>)>;
ThreadStarter& background_thread_starter();

// The run-event handler for exit requests: the first one sets the stop flag, is held back
// (unless it carries the restart code) and starts the quit watchdog; later ones pass.
void on_run_event(const std::shared_ptr<Shell>& shell, const std::shared_ptr<Managed>& managed, ExitRequest& request);

// The watchdog's poll interval and its limit: it gives up once the whole seconds elapsed exceed
// the limit. Tests shorten them.
struct ShutdownTiming {
  int64_t poll_ms = 100;
  int64_t limit_whole_seconds = 24;
};
ShutdownTiming& shutdown_timing();

// Flushes queued work once more and waits for messages whose end the server has but whose answer
// is not recorded yet, then asks the shell to exit with code 0 (after at most ~25 s).
void quit_watchdog(std::shared_ptr<Shell> shell, StatePtr state);

}  // namespace vrel
