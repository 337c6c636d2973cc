#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrel {

// The shell's restart code: an exit request with it restarts the program and is never held back.
inline constexpr int RESTART_EXIT_CODE = 2147483647;

// What the core needs of the application shell. The GTK + WebKitGTK shell implements it;
// tests use a recording implementation. Every method may be called from any thread.
class Shell {
 public:
  virtual ~Shell() = default;

  // Delivers an event to every page view. Never throws; failures are dropped.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) noexcept = 0;

  // Asks the shell to exit with a code. The shell delivers it as a new exit request.
  virtual void request_exit(int code) noexcept = 0;

  // Minimises the window "main" if it exists; failures are ignored.
  virtual void minimise_main_window() noexcept = 0;

  // The window title and the launcher badge (count shown when > 0).
  virtual void set_window_title(const std::string& title) noexcept = 0;
  virtual void set_badge(std::optional<uint32_t> count) noexcept = 0;

  // Starts printing the page; false with a reason when it could not start.
  virtual bool print_page(std::string& error) noexcept = 0;

  // The memory limit in megabytes of the web view's page process, past which WebKit ends it;
  // what one message draws is bounded by it. 1024 is the smallest limit the shell gives.
  virtual unsigned web_memory_limit_mb() const noexcept { return 1024; }

  // Shows the open-file dialog for choosing several files, with only a title, and waits until
  // it closes; never call it on the main thread. The chosen files as paths in the dialog's
  // order; none when it was cancelled or no dialog can be shown.
  virtual std::optional<std::vector<std::string>> choose_files(const std::string& title) noexcept {
    return std::nullopt;
  }
};

// An exit request as the shell delivers it: the optional code and a way to hold it back.
class ExitRequest {
 public:
  explicit ExitRequest(std::optional<int> code) : code_(code) {}
  std::optional<int> code() const { return code_; }
  void prevent_exit() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  std::optional<int> code_;
  bool prevented_ = false;
};

}  // namespace vrel
