#pragma once
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "core/shell.h"
#include "shell/app_context.h"
#include "shell/page_answers.h"
#include "shell/page_recovery.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _GMainLoop GMainLoop;

namespace vrel {

struct ShellOptions {
  std::vector<std::string> argv;  // the launch arguments, the program path first
  // VREL_AUTOMATION=1: let WebKitWebDriver drive the window (tests only).
  bool automation = false;
  // Test-only, honoured with automation: an event "name" or "name=<json payload>" emitted once
  // the page has loaded, to show event delivery without waiting for a real trigger.
  std::string test_emit_on_load;
  // Test-only, honoured with automation: print_page writes the page into this PDF file instead
  // of opening the print dialog, so a test can read the printed pages.
  std::string test_print_pdf;
  // Test-only, honoured with automation: a print whose pages the web view has not laid out
  // within this many milliseconds is given up (0: the normal limit of two minutes).
  int test_print_limit_ms = 0;
  // Test-only, honoured with automation: a second end of the page's process within this many
  // milliseconds of a reload shows the plain message (0: the normal 30 s).
  int test_reload_window_ms = 0;
  // Test-only, honoured with automation: the page process's memory limit in megabytes (0: from
  // the machine's memory).
  unsigned test_web_memory_mb = 0;
  // Test-only, honoured with automation: seconds between two measurements of the page process's
  // memory (0: WebKit's own interval), so that a test meets the limit soon after passing it.
  unsigned test_web_memory_poll_s = 0;
  // Test-only, honoured with automation: the web view gets no memory settings of ours and runs on
  // WebKit's own (bench/page/web_memory_bench.py compares the two).
  bool test_web_memory_defaults = false;
  // Test-only, honoured with automation: a file that holds back one open_message (held_open.h).
  std::string test_hold_open;
  // VREL_TRACE_STARTUP=1: print the monotonic time of the page's first command, and of the
  // first frame drawn after its answer (bench/startup).
  bool trace_startup = false;

  static ShellOptions from_environment(int argc, char** argv);
};

// The GTK + WebKitGTK application shell: the window "main", its web view serving the embedded
// page from vrel://, the page bridge, events and exit requests. All GTK work happens on the
// main thread; the Shell methods may be called from any thread and marshal to it.
class GtkShell final : public Shell, public std::enable_shared_from_this<GtkShell> {
 public:
  // Builds the window and web view (not yet shown). Nothing on failure, with the cause.
  static std::shared_ptr<GtkShell> build(AppContext ctx, std::shared_ptr<Managed> managed, ShellOptions opts,
                                         std::string& error);
  ~GtkShell() override;

  // Runs the setup hook, shows the window, loads the page and runs the main loop. Ends the
  // process (or restarts it) when an exit request goes through.
  [[noreturn]] void run();

  void emit(std::string_view event, const nlohmann::ordered_json& payload) noexcept override;
  void request_exit(int code) noexcept override;
  void minimise_main_window() noexcept override;
  void set_window_title(const std::string& title) noexcept override;
  void set_badge(std::optional<uint32_t> count) noexcept override;
  bool print_page(std::string& error) noexcept override;
  unsigned web_memory_limit_mb() const noexcept override { return web_memory_mb_; }
  std::optional<std::vector<std::string>> choose_files(const std::string& title) noexcept override;  // file_dialog.cpp

  // Main thread only, for the GTK callbacks.
  void deliver_exit_request(std::optional<int> code);
  void on_page_loaded();
  // True for the first command when start-up is traced: its answer's drawing is timed too.
  bool note_first_command();
  void close_window();
  // Keeps a long answer for the page to fetch once (page_scheme.cpp) and gives its token.
  std::string keep_answer(std::shared_ptr<AnswerText> text, size_t skip);
  std::optional<PageAnswers::Entry> take_answer(std::string_view token) { return answers_.take(token); }
  const AppContext& context() const { return ctx_; }
  const std::shared_ptr<Managed>& managed() const { return managed_; }
  WebKitWebView* view() const { return view_; }

 private:
  GtkShell(AppContext ctx, std::shared_ptr<Managed> managed, ShellOptions opts);
  bool create_window(std::string& error);
  void start();
  std::string page_uri() const;
  // The page's process ended: load the page again, or show the plain message when it ended again
  // soon after a reload. `asked`: the end was asked for through WebKit's API.
  void on_web_process_gone(bool asked);
  void recover_page(PageRecovery step);
  void quit(int code);
  [[noreturn]] void leave();

  AppContext ctx_;
  std::shared_ptr<Managed> managed_;
  ShellOptions opts_;

  // Main thread only.
  GMainLoop* loop_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  bool quitting_ = false;
  bool loaded_once_ = false;
  bool first_command_seen_ = false;
  PageAnswers answers_;
  unsigned answer_sweep_ = 0;  // the timer that drops unfetched answers, while any wait
  int exit_code_ = 0;
  int64_t last_recovery_ms_ = -1;  // monotonic time of the last reload or plain message
  bool message_shown_ = false;     // the window shows the plain message instead of the page
  std::atomic<bool> view_alive_{true};  // read by print_page from any thread
  std::atomic<unsigned> web_memory_mb_{1024};  // set with the web context, read from any thread

  friend struct ShellCallbacks;
};

}  // namespace vrel
