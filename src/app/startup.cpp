#include "app/startup.h"

#include <chrono>
#include <system_error>

#include "accounts/accounts_file.h"
#include "core/thread_pool.h"
#include "outbox/delivery_gate.h"
#include "outbox/worker.h"
#include "platform/dirs.h"
#include "platform/private_files.h"
#include "store/schema.h"
#include "sync/loop.h"
#include "sync/outbox_port.h"
#include "sync/pending_ops.h"
#include "sync/wake.h"
#include "util/clock.h"

namespace vrel {

namespace {
ShutdownTiming g_timing;
}

ShutdownTiming& shutdown_timing() { return g_timing; }

ThreadStarter& background_thread_starter() {
  static ThreadStarter starter = [](std::function<void()> body) { return spawn_detached(std::move(body)); };
  return starter;
}

Result<std::filesystem::path> app_data_dir() {
  auto base = xdg_data_home();
  if (!base) return file_error("hemkatalogen kunde inte hittas");
  return *base / APP_IDENTIFIER;
}

Status setup_app(const std::shared_ptr<Shell>& shell, const std::vector<std::string>& launch_args,
                 const std::shared_ptr<Managed>& managed) {
  // 1. Started at login: begin minimised.
  for (const auto& a : launch_args)
    if (a == "--autostart") {
      shell->minimise_main_window();
      break;
    }

  // 2. Data folder: it holds all mail, so it and everything in it is private to the user,
  // whatever the umask (older folders and files are tightened too).
  auto dir = app_data_dir();
  if (!dir) return dir.error();
  if (auto s = make_private_tree(*dir); !s) return s.error();

  // 3. Database (created 0600 first: its -wal and -shm files take its mode).
  (void)create_private_file(*dir / "vrel.db");
  auto db = store::open_database(*dir / "vrel.db");
  if (!db) return db.error();

  // 4-5. Accounts, with their servers refreshed from the presets (in memory only).
  std::vector<Account> accounts = load_accounts(*dir);

  // 6. Shared state, registered before the page can send anything.
  auto state = std::make_shared<AppState>(shell, *dir, std::move(db).value(), std::move(accounts));
  managed->state = state;

  // 7. Background threads: the sync loop, the outbox worker, the pending-operations worker.
  install_outbox();
  const ThreadStarter& start = background_thread_starter();
  if (!start([state] { run_sync_loop(state); }) || !start([state] { run_outbox_worker(state); }) ||
      !start([state] { run_pending_ops_worker(state); })) {
    managed->state.reset();
    return AppError::other("En bakgrundstråd kunde inte startas.");
  }
  return {};
}

void on_run_event(const std::shared_ptr<Shell>& shell, const std::shared_ptr<Managed>& managed, ExitRequest& request) {
  StatePtr state = managed ? managed->state : nullptr;
  if (!state) return;  // nothing to flush before the state exists
  if (state->stop.exchange(true)) return;  // the watchdog's own request, or a second one: let it go
  if (!(request.code() && *request.code() == RESTART_EXIT_CODE)) request.prevent_exit();
  if (!spawn_detached([shell, state] { quit_watchdog(shell, state); })) shell->request_exit(0);
}

void quit_watchdog(std::shared_ptr<Shell> shell, StatePtr state) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  bool started = spawn_detached([state, finished] {
    try {
      run_wake(state);
    } catch (...) {
    }
    finished->store(true);
  });
  auto start = std::chrono::steady_clock::now();
  const auto limit = g_timing.limit_whole_seconds;
  // The program ends once the flush is done and no message waits for the server's answer to its
  // end (the worker thread's included): a message whose answer is lost would be sent again at
  // the next start. From then on no message is let past its end.
  for (;;) {
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    if (elapsed.count() > limit) {
      delivery_gate().close();
      break;
    }
    if ((!started || finished->load()) && delivery_gate().close_if_idle()) break;
    sleep_ms(g_timing.poll_ms);
  }
  shell->request_exit(0);
}

}  // namespace vrel
