#include "shell/main_thread.h"

#include <glib.h>

#include <cstdio>

namespace vrel {
namespace {

gboolean call_once(gpointer data) {
  try {
    (*static_cast<std::function<void()>*>(data))();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vrel: %s\n", e.what());  // nothing may unwind through GLib
  } catch (...) {
  }
  return G_SOURCE_REMOVE;
}

void destroy(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void run_on_main(std::function<void()> fn) noexcept {
  try {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, call_once, new std::function<void()>(std::move(fn)),
                               destroy);
  } catch (...) {
  }
}

void post_to_main(std::function<void()> fn) noexcept {
  try {
    GSource* src = g_idle_source_new();
    g_source_set_priority(src, G_PRIORITY_DEFAULT);
    g_source_set_callback(src, call_once, new std::function<void()>(std::move(fn)), destroy);
    g_source_attach(src, nullptr);
    g_source_unref(src);
  } catch (...) {
  }
}

}  // namespace vrel
