#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/request.h"
#include "core/shell.h"

namespace vrel::test {

// A shell that records what the core asks of it.
class RecordingShell : public Shell {
 public:
  struct Event {
    std::string name;
    std::string payload;  // compact JSON
  };

  void emit(std::string_view event, const nlohmann::ordered_json& payload) noexcept override;
  void request_exit(int code) noexcept override;
  void minimise_main_window() noexcept override;
  void set_window_title(const std::string& title) noexcept override;
  void set_badge(std::optional<uint32_t> count) noexcept override;
  bool print_page(std::string& error) noexcept override;
  unsigned web_memory_limit_mb() const noexcept override { return web_memory_mb; }

  // The web view's memory limit the core is told of; the smallest the shell gives until set.
  std::atomic<unsigned> web_memory_mb{1024};

  std::vector<Event> events() const;
  std::vector<Event> events_named(const std::string& name) const;
  void clear_events();
  std::vector<int> exit_requests() const;
  // Waits up to `ms` for an exit request; the code, or none on time-out.
  std::optional<int> wait_exit(int ms);
  int minimised() const;
  std::string title() const;
  std::optional<uint32_t> badge() const;
  int prints() const;
  void fail_print(std::string reason);  // print_page answers false with this reason

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<int> exits_;
  int minimised_ = 0;
  std::string title_;
  std::optional<uint32_t> badge_;
  int prints_ = 0;
  std::string print_failure_;
};

// A responder that records the answer of one request.
class RecordingResponder : public Responder {
 public:
  void resolve(std::string json_text) noexcept override;
  void reject(std::string json_text) noexcept override;
  // Waits up to `ms` for the answer; false on time-out.
  bool wait(int ms = 5000);
  bool answered() const;
  bool ok() const;
  std::string text() const;  // the JSON text of the answer

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
  bool ok_ = false;
  std::string text_;
};

}  // namespace vrel::test
