#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "commands/groups.h"
#include "commands/update.h"
#include "core/shell.h"
#include "sync/wake.h"
#include "updater/updater.h"
#include "util/clock.h"
#include "util/text.h"

namespace vrel {

namespace {

constexpr size_t kFlushThreadStack = 2 * 1024 * 1024;

std::shared_ptr<updater::PendingUpdate> pending_of(CommandCall& c) {
  auto m = c.managed();
  if (!m || !m->pending)
    throw ArgError("state not managed for field `pending` on command `" + c.name() +
                   "`. You must call `.manage()` before using this command");
  return m->pending;
}

AsyncBody check_update(CommandCall& c) {
  auto pending = pending_of(c);
  return [pending]() -> Result<nlohmann::ordered_json> {
    auto up = updater::Updater::create(updater::configured_settings());
    if (!up) return AppError::other("Uppdateringskontrollen kunde inte starta (" + up.error().text + ").");
    auto found = up->check();
    // A failed check is not the user's concern: the next start tries again.
    if (!found || !*found) return nlohmann::ordered_json(nullptr);
    updater::Update u = **found;
    nlohmann::ordered_json info;
    info["version"] = u.version;
    info["current"] = u.current;
    info["notes"] = std::string(trim(u.notes));
    {
      std::lock_guard lock(pending->mu);
      pending->found.reset();
      pending->found.emplace(updater::PendingUpdate::Found{std::move(*up), std::move(u)});
    }
    return info;
  };
}

// True when this build has a feed and a key the updater accepts; a build without them cannot
// update itself, and the settings screen says nothing about updating.
void can_self_update(CommandCall& c) {
  c.answer(static_cast<bool>(updater::Updater::create(updater::configured_settings())));
}

AsyncBody install_update(CommandCall& c) {
  auto state = c.state_ptr();
  auto pending = pending_of(c);
  return [state, pending]() -> Result<nlohmann::ordered_json> {
    std::optional<updater::PendingUpdate::Found> found;
    {
      std::lock_guard lock(pending->mu);
      found.swap(pending->found);
    }
    if (!found) return AppError::other("Ingen uppdatering hittades.");

    uint64_t done = 0;
    auto bytes = found->updater.download(found->update, [&](size_t len, uint64_t total) {
      done += len;
      nlohmann::ordered_json p;
      p["done"] = done;
      p["total"] = total;
      state->app->emit("update-progress", p);
    });
    if (!bytes) return AppError::other("Uppdateringen kunde inte hämtas (" + bytes.error().text + ").");

    flush_before_update(state);

    auto installed = found->updater.install(found->update, *bytes, updater::running_program());
    if (!installed) return AppError::other("Uppdateringen kunde inte installeras (" + installed.error().text + ").");

    // The shell ends the event loop and starts the new program in this process; this request
    // is never answered.
    state->app->request_exit(RESTART_EXIT_CODE);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  };
}

}  // namespace

void flush_before_update(StatePtr state) {
  struct Job {
    StatePtr state;
    std::atomic<bool> finished{false};
  };
  auto job = std::make_shared<Job>();
  job->state = std::move(state);
  auto* arg = new std::shared_ptr<Job>(job);

  pthread_attr_t attr;
  pthread_t thread;
  bool started = pthread_attr_init(&attr) == 0;
  if (started) {
    started = pthread_attr_setstacksize(&attr, kFlushThreadStack) == 0 &&
              pthread_create(
                  &thread, &attr,
                  [](void* p) -> void* {
                    std::unique_ptr<std::shared_ptr<Job>> j(static_cast<std::shared_ptr<Job>*>(p));
                    try {
                      run_wake(std::move((*j)->state));
                    } catch (...) {
                    }
                    (*j)->finished.store(true);
                    return nullptr;
                  },
                  arg) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!started) {
    delete arg;
    return;  // the installation goes on without the flush
  }
  pthread_detach(thread);

  auto start = std::chrono::steady_clock::now();
  while (!job->finished.load()) {
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    if (elapsed.count() > update_flush_timing().limit_whole_seconds) break;
    sleep_ms(update_flush_timing().poll_ms);
  }
}

UpdateFlushTiming& update_flush_timing() {
  static UpdateFlushTiming t;
  return t;
}

void register_update_commands(CommandTable& t) {
  t.add_async("check_update", check_update);
  t.add_async("install_update", install_update);
  t.add_sync("can_self_update", can_self_update);
}

}  // namespace vrel
