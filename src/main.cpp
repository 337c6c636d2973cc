// Vrel: builds the application shell and hands control to its event loop.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>

#include "build_config.h"
#include "commands/dispatcher.h"
#include "page_assets.h"
#include "platform/glib_slices.h"
#include "platform/language.h"
#include "platform/private_files.h"
#include "shell/app_context.h"
#include "shell/gtk_shell.h"
#include "shell/page_bridge.h"
#include "updater/updater.h"

namespace {

constexpr size_t kContextThreadStack = 8 * 1024 * 1024;

struct ContextJob {
  vrel::AssetRecord assets;
  std::optional<vrel::AppContext> context;
  std::string failure;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  pthread_setname_np(pthread_self(), "skapa-kontext");
  try {
    job->context = vrel::build_app_context(std::move(job->assets));
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "okänt fel";
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else: it may start the program again in place.
  vrel::use_malloc_for_glib_slices(argv);
  // Before any thread or the web view's processes exist: all they create is private, and all
  // that GTK and the web view say themselves is Swedish.
  vrel::keep_new_files_private();
  vrel::use_swedish_messages();
  // Before anything can replace the program file: the restart after an update runs this path.
  vrel::updater::remember_running_program();
  auto managed = std::make_shared<vrel::Managed>();
  vrel::ShellOptions options = vrel::ShellOptions::from_environment(argc, argv);

  // The embedded page and the hash of the script the shell injects into it.
  ContextJob job;
  for (const auto& f : vrel::page_assets::kFiles) job.assets.assets.add(f.key, f.data, f.size);
  job.assets.global_script_hashes = {vrel::script_hash_source(vrel::page_interface_script(vrel::build::kVersion))};
  job.assets.page_script_hashes["/index.html"] = {};

  // The context is built on a thread of its own with a large stack, as the shell builder expects.
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextThreadStack) != 0 ||
      pthread_create(&thread, &attr, build_context_thread, &job) != 0) {
    std::fprintf(stderr, "kunde inte starta tråden som skapar programkontexten\n");
    return 1;
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "programkontexten kunde inte skapas: %s\n", job.failure.c_str());
    return 101;
  }

  std::string error;
  auto shell = vrel::GtkShell::build(std::move(*job.context), managed, std::move(options), error);
  if (!shell) {
    std::fprintf(stderr, "kunde inte starta programmet: %s\n", error.c_str());
    return 1;
  }
  shell->run();
}
