// The least a WebKitGTK program can do for the comparison: one window, one page from a custom
// scheme, one message from the page answered with a reply the page draws. Prints on stderr the
// monotonic time of the message and of the first frame drawn after the answer, measured as the
// program measures its own (two animation frames after the reply).
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// postMessage returns a promise that settles with the handler's reply, a JSON string the page
// parses; value true turns the paragraph into "ja".
constexpr const char* kPage =
    "<!DOCTYPE html><html><head><meta charset=utf-8><title>bare</title></head><body><p id=a>bare</p>"
    "<script>window.webkit.messageHandlers.bench.postMessage('{\"cmd\":\"is_online\",\"args\":{}}')"
    ".then(t => { document.getElementById('a').textContent = JSON.parse(t).value ? 'ja' : 'nej'; });</script>"
    "</body></html>";

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, static_cast<gssize>(std::strlen(kPage)), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(kPage)), "text/html");
  g_object_unref(stream);
}

// Monotonic nanoseconds, untouched by clock changes: 2 s and 5 ns gives 2000000005.
long long now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Runs when the two-frame script has settled. A script failure arrives in err, and then no time is
// printed.
void print_drawn(GObject* v, GAsyncResult* res, gpointer) {
  GError* err = nullptr;
  if (JSCValue* r = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(v), res, &err))
    g_object_unref(r);
  if (err) {
    std::fprintf(stderr, "bench-trace: %s\n", err->message);
    g_error_free(err);
    return;
  }
  std::fprintf(stderr, "bench-trace first-answer-drawn %lld\n", now_ns());
  std::fflush(stderr);
}

// Answers every message alike without reading it, but only the first is timed. The clock is read
// before the answer is built, so that work falls after the first mark.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer view) {
  static bool seen = false;
  if (!seen) {
    std::fprintf(stderr, "bench-trace first-command %lld\n", now_ns());
    std::fflush(stderr);
  }
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "{\"ok\":true,\"value\":true}");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  // Started after the reply is sent. A frame callback runs before its frame is painted, so the
  // second callback is needed to know the first frame has passed.
  if (!seen) {
    static const char kTwoFrames[] = "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));";
    webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(view), kTwoFrames, -1, nullptr, "bench-trace",
                                                   nullptr, nullptr, print_drawn, nullptr);
  }
  seen = true;
  return TRUE;
}

// Runs from the main loop, not in signal context, so calling GTK here is allowed.
gboolean on_term(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* ctx = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(ctx, "bench", serve, nullptr, nullptr);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // Both properties can only be set at construction.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
  // Connected before the handler is registered, so no message can slip past. The detail "bench"
  // must match the registered name and the page's messageHandlers.bench.
  g_signal_connect(ucm, "script-message-with-reply-received::bench", G_CALLBACK(on_message), view);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bench", nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1320, 860);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_unix_signal_add(SIGTERM, on_term, nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://main/index.html");
  gtk_main();
  return 0;
}
