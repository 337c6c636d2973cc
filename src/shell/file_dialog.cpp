#include <gtk/gtk.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "shell/gtk_shell.h"
#include "shell/main_thread.h"

namespace vrel {

namespace {

// What the waiting pool thread and the dialog's response handler share.
struct DialogWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::vector<std::string>> chosen;

  void finish(std::optional<std::vector<std::string>> result) {
    std::lock_guard lock(mu);
    chosen = std::move(result);
    done = true;
    cv.notify_all();
  }
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* wait = static_cast<std::shared_ptr<DialogWait>*>(data);
  std::optional<std::vector<std::string>> result;
  if (response == GTK_RESPONSE_ACCEPT) {
    result.emplace();
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* l = files; l; l = l->next) {
      // An entry without a local path (a remote location) is skipped.
      if (char* path = g_file_get_path(G_FILE(l->data))) {
        result->emplace_back(path);
        g_free(path);
      }
    }
    g_slist_free_full(files, g_object_unref);
  }
  (*wait)->finish(std::move(result));
  delete wait;
  g_object_unref(dialog);
}

}  // namespace

std::optional<std::vector<std::string>> GtkShell::choose_files(const std::string& title) noexcept {
  // The dialog lives on the main loop; waiting there for it would stop that loop.
  if (g_main_context_is_owner(g_main_context_default())) return std::nullopt;
  try {
    auto wait = std::make_shared<DialogWait>();
    run_on_main([wait, title] {
      GtkFileChooserNative* dialog =
          gtk_file_chooser_native_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Bifoga", "_Avbryt");
      gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
      g_signal_connect(dialog, "response", G_CALLBACK(on_response), new std::shared_ptr<DialogWait>(wait));
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
    std::unique_lock lock(wait->mu);
    wait->cv.wait(lock, [&] { return wait->done; });
    return std::move(wait->chosen);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vrel
