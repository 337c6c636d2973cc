#include "shell/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "app/startup.h"
#include "platform/private_files.h"
#include "shell/held_open.h"
#include "shell/launcher_badge.h"
#include "shell/main_thread.h"
#include "shell/numbered_print.h"
#include "shell/page_bridge.h"
#include "shell/page_recovery.h"
#include "shell/web_memory.h"
#include "updater/updater.h"

namespace vrel {

void serve_page_asset(WebKitURISchemeRequest* request, gpointer shell);                      // page_scheme.cpp
gboolean decide_page_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);  // page_scheme.cpp
gboolean on_page_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer);    // bridge.cpp

// Signal handlers get the shell as a plain pointer: it lives until the process ends.
struct ShellCallbacks {
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<GtkShell*>(data)->deliver_exit_request(std::nullopt);
    return TRUE;  // the window goes only when the exit goes through
  }

  static gboolean key_press(GtkWidget*, GdkEventKey* ev, gpointer data) {
    if ((ev->state & gtk_accelerator_get_default_mod_mask()) == GDK_CONTROL_MASK &&
        (ev->keyval == GDK_KEY_q || ev->keyval == GDK_KEY_Q)) {
      static_cast<GtkShell*>(data)->deliver_exit_request(std::nullopt);
      return TRUE;
    }
    return FALSE;
  }

  static gboolean unix_signal(gpointer data) {
    static_cast<GtkShell*>(data)->deliver_exit_request(std::nullopt);
    return G_SOURCE_CONTINUE;
  }

  // Under automation the driver closes the view when its session ends. The exit request goes
  // the normal way; the view goes at once even while the exit is held back, because the driver
  // waits for its browsing context to close. The process ends when the flush lets it.
  static void view_close(WebKitWebView*, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    shell->deliver_exit_request(std::nullopt);
    shell->close_window();
  }

  static GtkWidget* no_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    if (ev == WEBKIT_LOAD_COMMITTED) {
      const char* uri = webkit_web_view_get_uri(view);
      if (uri && is_page_uri(uri)) shell->message_shown_ = false;
    }
    if (ev == WEBKIT_LOAD_FINISHED) shell->on_page_loaded();
  }

  static void web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                   ? "den kraschade"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "den nådde sin minnesgräns"
                                                                            : "programmet avslutade den";
    std::fprintf(stderr, "vrel: sidans process avslutades (%d: %s)\n", static_cast<int>(reason), why);
    static_cast<GtkShell*>(data)->on_web_process_gone(reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API);
  }

  static gboolean reload_page(gpointer data) {
    static_cast<GtkShell*>(data)->recover_page(PageRecovery::ReloadPage);
    return G_SOURCE_REMOVE;
  }

  static gboolean show_plain_message(gpointer data) {
    static_cast<GtkShell*>(data)->recover_page(PageRecovery::PlainMessage);
    return G_SOURCE_REMOVE;
  }

  static WebKitWebView* automation_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<GtkShell*>(data)->view();
  }

  static void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    const SemVer& v = shell->context().package.version;
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, shell->context().package.module_name.c_str());
    webkit_application_info_set_version(info, v.major, v.minor, v.patch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), shell);
  }

  static gboolean start(gpointer data) {
    static_cast<GtkShell*>(data)->start();
    return G_SOURCE_REMOVE;
  }
};

ShellOptions ShellOptions::from_environment(int argc, char** argv) {
  ShellOptions o;
  for (int i = 0; i < argc; ++i) o.argv.emplace_back(argv[i]);
  auto on = [](const char* name) {
    const char* v = std::getenv(name);
    return v && std::string_view(v) == "1";
  };
  o.automation = on("VREL_AUTOMATION");
  if (const char* e = std::getenv("VREL_TEST_EMIT_ON_LOAD"); e && o.automation) o.test_emit_on_load = e;
  if (const char* e = std::getenv("VREL_TEST_PRINT_PDF"); e && o.automation) o.test_print_pdf = e;
  if (const char* e = std::getenv("VREL_TEST_PRINT_LIMIT_MS"); e && o.automation) {
    const long ms = std::strtol(e, nullptr, 10);
    if (ms > 0 && ms < kPrintLayoutLimitMs) o.test_print_limit_ms = int(ms);
  }
  if (const char* e = std::getenv("VREL_TEST_RELOAD_WINDOW_MS"); e && o.automation) {
    const long ms = std::strtol(e, nullptr, 10);
    if (ms > 0 && ms <= 600'000) o.test_reload_window_ms = int(ms);
  }
  if (const char* e = std::getenv("VREL_TEST_WEB_MEMORY_MB"); e && o.automation) {
    const long mb = std::strtol(e, nullptr, 10);
    if (mb >= 256 && mb <= 65'536) o.test_web_memory_mb = unsigned(mb);
  }
  if (const char* e = std::getenv("VREL_TEST_WEB_MEMORY_POLL_S"); e && o.automation) {
    const long s = std::strtol(e, nullptr, 10);
    if (s >= 1 && s <= 60) o.test_web_memory_poll_s = unsigned(s);
  }
  o.test_web_memory_defaults = o.automation && on("VREL_TEST_WEB_MEMORY_DEFAULTS");
  if (const char* e = std::getenv("VREL_TEST_HOLD_OPEN"); e && *e && o.automation) o.test_hold_open = e;
  o.trace_startup = on("VREL_TRACE_STARTUP");
  return o;
}

GtkShell::GtkShell(AppContext ctx, std::shared_ptr<Managed> managed, ShellOptions opts)
    : ctx_(std::move(ctx)), managed_(std::move(managed)), opts_(std::move(opts)) {}

GtkShell::~GtkShell() = default;

std::shared_ptr<GtkShell> GtkShell::build(AppContext ctx, std::shared_ptr<Managed> managed, ShellOptions opts,
                                          std::string& error) {
  // The program name becomes the window class that docks match to se.tirva.vrel.desktop.
  g_set_prgname(ctx.config.identifier.c_str());
  g_set_application_name(ctx.config.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    error = "ingen grafisk skärm (DISPLAY) kunde öppnas";
    return nullptr;
  }
  if (ctx.config.windows.empty()) {
    error = "fönstret \"main\" saknas i konfigurationen";
    return nullptr;
  }
  std::shared_ptr<GtkShell> shell(new GtkShell(std::move(ctx), std::move(managed), std::move(opts)));
  if (!shell->create_window(error)) return nullptr;
  return shell;
}

bool GtkShell::create_window(std::string& error) {
  const WindowConfig& wc = ctx_.main_window();

  // Persistent web storage (local storage survives restarts) under the application's folders.
  auto data_dir = app_data_dir();
  if (!data_dir) {
    error = data_dir.error().message;
    return false;
  }
  const std::string web_data = (*data_dir / "webview").string();
  const auto cache_root = std::filesystem::path(g_get_user_cache_dir()) / ctx_.config.identifier;
  const std::string web_cache = (cache_root / "webview").string();
  // The web view's storage and caches hold what the page saw of the user's mail: private from
  // the first run, before the web view creates anything in them. A folder that cannot be made
  // here is left to the web view, which then creates it under the program's private umask.
  for (const auto& dir : {*data_dir, std::filesystem::path(web_data), std::filesystem::path(web_data) / "storage",
                          cache_root, std::filesystem::path(web_cache)})
    (void)make_private_dir(dir);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", web_data.c_str(),
                                                                   "base-cache-directory", web_cache.c_str(), nullptr);
  // One mail must not take the machine: past its limit the page's process is ended, and the page
  // comes back (on_web_process_gone). The limit is the last resort for a page running away, not
  // a way to keep a large mail small (web_memory.h).
  // The core bounds what one message draws by the same limit (Shell::web_memory_limit_mb).
  const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGE_SIZE);
  const uint64_t ram_mb = pages > 0 && page_size > 0 ? uint64_t(pages) * uint64_t(page_size) / (1024 * 1024) : 0;
  web_memory_mb_ = opts_.test_web_memory_mb ? opts_.test_web_memory_mb : vrel::web_memory_limit_mb(ram_mb);
  WebKitMemoryPressureSettings* memory = nullptr;
  if (!opts_.test_web_memory_defaults) {
    memory = new_web_memory_settings(web_memory_mb_, opts_.test_web_memory_poll_s ? double(opts_.test_web_memory_poll_s)
                                                                                   : kWebMemoryPollSeconds);
  }
  web_context_ = WEBKIT_WEB_CONTEXT(
      memory ? g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, "memory-pressure-settings", memory,
                            nullptr)
             : g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
  if (memory) webkit_memory_pressure_settings_free(memory);
  g_object_unref(data);
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  // The page comes only from our own scheme, which counts as a secure context.
  webkit_web_context_register_uri_scheme(web_context_, kPageScheme, serve_page_asset, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web_context_),
                                                        kPageScheme);
  if (!opts_.test_hold_open.empty()) hold_one_open_at(opts_.test_hold_open);
  if (opts_.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(ShellCallbacks::automation_started), this);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  for (const std::string& script : ctx_.page_scripts) {
    WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
  }
  g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
                   G_CALLBACK(on_page_message), this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kBridgeHandler, nullptr)) {
    g_object_unref(ucm);
    error = "sidans brygga kunde inte registreras";
    return false;
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, wc.scripts_enabled);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", ucm,
                                       "settings", settings, "is-controlled-by-automation",
                                       opts_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(ucm);
  g_object_unref(settings);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(decide_page_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(ShellCallbacks::no_new_window), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(ShellCallbacks::load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(ShellCallbacks::web_process_gone), this);
  if (opts_.automation) g_signal_connect(view_, "close", G_CALLBACK(ShellCallbacks::view_close), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, wc.title.c_str());
  gtk_window_set_default_size(win, static_cast<int>(wc.width), static_cast<int>(wc.height));
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(wc.min_width);
  hints.min_height = static_cast<int>(wc.min_height);
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (wc.centred) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(win, wc.resizable);
  gtk_window_set_decorated(win, wc.decorations);
  gtk_window_set_deletable(win, wc.closable);
  gtk_window_set_accept_focus(win, TRUE);
  gtk_window_set_focus_on_map(win, wc.focused);
  gtk_window_set_role(win, wc.label.c_str());

  GBytes* icon_bytes = g_bytes_new(ctx_.icon.data(), ctx_.icon.size());
  GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(icon_bytes, GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize,
                                              kIconSize * 4);
  g_bytes_unref(icon_bytes);
  gtk_window_set_icon(win, icon);
  g_object_unref(icon);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(ShellCallbacks::delete_event), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(ShellCallbacks::key_press), this);

  g_unix_signal_add(SIGTERM, ShellCallbacks::unix_signal, this);
  g_unix_signal_add(SIGINT, ShellCallbacks::unix_signal, this);
  return true;
}

void GtkShell::run() {
  loop_ = g_main_loop_new(nullptr, FALSE);
  g_idle_add(ShellCallbacks::start, this);
  g_main_loop_run(loop_);
  leave();
}

void GtkShell::start() {
  if (quitting_) return;
  Status st = setup_app(shared_from_this(), opts_.argv, managed_);
  if (!st) {
    std::fprintf(stderr, "vrel: programmet kunde inte förberedas: %s\n", st.error().message.c_str());
    std::fflush(nullptr);
    _exit(1);
  }
  // Shown after the setup hook, so a minimise it asked for applies from the first map.
  gtk_widget_show_all(window_);
  webkit_web_view_load_uri(view_, page_uri().c_str());
}

std::string GtkShell::page_uri() const { return std::string(kPageOrigin) + "/" + ctx_.main_window().page; }

void GtkShell::on_web_process_gone(bool asked) {
  const int64_t now_ms = g_get_monotonic_time() / 1000;
  const int64_t since = last_recovery_ms_ < 0 ? -1 : now_ms - last_recovery_ms_;
  const int64_t window = opts_.test_reload_window_ms > 0 ? opts_.test_reload_window_ms : kReloadWindowMs;
  // A process we ended ourselves, or one that went with the window at shut-down, is not a fault.
  const PageRecovery step = choose_page_recovery(asked || quitting_ || !view_alive_, since, window, message_shown_);
  if (step == PageRecovery::Nothing) return;
  last_recovery_ms_ = now_ms;
  // From the main loop, once WebKit has finished with the process that ended.
  g_idle_add(step == PageRecovery::ReloadPage ? ShellCallbacks::reload_page : ShellCallbacks::show_plain_message, this);
}

void GtkShell::recover_page(PageRecovery step) {
  if (quitting_ || !view_) return;
  if (step == PageRecovery::ReloadPage) {
    std::fprintf(stderr, "vrel: sidan laddas om\n");
    webkit_web_view_load_uri(view_, reloaded_page_uri(page_uri()).c_str());
  } else {
    std::fprintf(stderr, "vrel: sidan slutade igen strax efter omladdningen; ett meddelande visas i stället\n");
    message_shown_ = true;
    // about:blank: the bridge answers no command from it, and it has no script of its own.
    webkit_web_view_load_html(view_, plain_page_message(page_uri()).c_str(), "about:blank");
  }
}

void GtkShell::on_page_loaded() {
  if (loaded_once_) return;
  loaded_once_ = true;
  // One event per line: a JSON payload never holds a raw line break.
  std::string_view all = opts_.test_emit_on_load;
  while (!all.empty()) {
    auto nl = all.find('\n');
    std::string event_line(all.substr(0, nl));
    all = nl == std::string_view::npos ? std::string_view{} : all.substr(nl + 1);
    if (event_line.empty()) continue;
    auto eq = event_line.find('=');
    nlohmann::ordered_json payload;
    if (eq != std::string::npos) {
      payload = nlohmann::ordered_json::parse(event_line.substr(eq + 1), nullptr, false);
      if (payload.is_discarded()) payload = nullptr;
    }
    emit(event_line.substr(0, eq), payload);
  }
}

bool GtkShell::note_first_command() {
  if (first_command_seen_) return false;
  first_command_seen_ = true;
  if (!opts_.trace_startup) return false;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  std::fprintf(stderr, "vrel-trace first-command %lld\n",
               static_cast<long long>(ts.tv_sec) * 1000000000LL + static_cast<long long>(ts.tv_nsec));
  std::fflush(stderr);
  return true;
}

std::string GtkShell::keep_answer(std::shared_ptr<AnswerText> text, size_t skip) {
  std::string token = answers_.put(std::move(text), skip);
  if (!answer_sweep_) {
    answer_sweep_ = g_timeout_add_seconds(
        10,
        [](gpointer data) -> gboolean {
          auto* shell = static_cast<GtkShell*>(data);
          if (shell->answers_.drop_expired()) return G_SOURCE_CONTINUE;
          shell->answer_sweep_ = 0;
          return G_SOURCE_REMOVE;
        },
        this);
  }
  return token;
}

void GtkShell::deliver_exit_request(std::optional<int> code) {
  if (quitting_) return;
  ExitRequest req(code);
  try {
    on_run_event(shared_from_this(), managed_, req);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vrel: %s\n", e.what());
  }
  if (req.prevented()) return;
  quit(code.value_or(0));
}

void GtkShell::quit(int code) {
  quitting_ = true;
  view_alive_ = false;
  exit_code_ = code;
  if (loop_) g_main_loop_quit(loop_);
}

void GtkShell::close_window() {
  view_alive_ = false;
  if (!window_) return;
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(window_);
  window_ = nullptr;
  view_ = nullptr;
}

void GtkShell::leave() {
  // Closing the view lets WebKit end its page and network processes in order.
  close_window();
  for (int i = 0; i < 50 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  std::fflush(nullptr);
  if (exit_code_ == RESTART_EXIT_CODE) {
    std::vector<char*> argv;
    for (auto& a : opts_.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The path as it was at start: after an update it names the newly installed program,
    // while the kernel's link for this process still names the replaced file.
    auto program = updater::running_program();
    ::umask(user_umask());  // the new program starts as this one did
    execv(program.empty() ? "/proc/self/exe" : program.c_str(), argv.data());
    std::fprintf(stderr, "vrel: programmet kunde inte startas om\n");
    std::fflush(nullptr);
    _exit(1);
  }
  // The background threads still run; ending here keeps static destructors from racing them.
  _exit(exit_code_);
}

void GtkShell::emit(std::string_view event, const nlohmann::ordered_json& payload) noexcept {
  auto script = event_script(event, payload);
  if (!script) return;
  auto self = shared_from_this();
  run_on_main([self, script = std::move(*script)] {
    if (!self->view_) return;
    webkit_web_view_evaluate_javascript(self->view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

void GtkShell::request_exit(int code) noexcept {
  auto self = shared_from_this();
  post_to_main([self, code] { self->deliver_exit_request(code); });
}

void GtkShell::minimise_main_window() noexcept {
  auto self = shared_from_this();
  run_on_main([self] {
    if (self->window_) gtk_window_iconify(GTK_WINDOW(self->window_));
  });
}

void GtkShell::set_window_title(const std::string& title) noexcept {
  auto self = shared_from_this();
  run_on_main([self, title] {
    if (self->window_) gtk_window_set_title(GTK_WINDOW(self->window_), title.c_str());
  });
}

void GtkShell::set_badge(std::optional<uint32_t> count) noexcept {
  send_launcher_badge(ctx_.config.identifier, count);
}

bool GtkShell::print_page(std::string& error) noexcept {
  if (!view_alive_) {
    error = "sidan är inte öppen";
    return false;
  }
  // The dialog runs from the main loop, so the command is answered before it opens.
  auto self = shared_from_this();
  post_to_main([self] {
    if (!self->view_ || !self->window_) return;
    const int limit = self->opts_.test_print_limit_ms > 0 ? self->opts_.test_print_limit_ms : kPrintLayoutLimitMs;
    print_with_page_numbers(self->view_, GTK_WINDOW(self->window_), self->opts_.test_print_pdf, limit);
  });
  return true;
}

}  // namespace vrel
