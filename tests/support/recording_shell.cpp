#include "recording_shell.h"

#include <chrono>

namespace vrel::test {

void RecordingShell::emit(std::string_view event, const nlohmann::ordered_json& payload) noexcept {
  std::lock_guard lock(mu_);
  events_.push_back({std::string(event), payload.dump()});
}

void RecordingShell::request_exit(int code) noexcept {
  {
    std::lock_guard lock(mu_);
    exits_.push_back(code);
  }
  cv_.notify_all();
}

void RecordingShell::minimise_main_window() noexcept {
  std::lock_guard lock(mu_);
  ++minimised_;
}

void RecordingShell::set_window_title(const std::string& title) noexcept {
  std::lock_guard lock(mu_);
  title_ = title;
}

void RecordingShell::set_badge(std::optional<uint32_t> count) noexcept {
  std::lock_guard lock(mu_);
  badge_ = count;
}

bool RecordingShell::print_page(std::string& error) noexcept {
  std::lock_guard lock(mu_);
  ++prints_;
  if (print_failure_.empty()) return true;
  error = print_failure_;
  return false;
}

std::optional<uint32_t> RecordingShell::badge() const {
  std::lock_guard lock(mu_);
  return badge_;
}

int RecordingShell::prints() const {
  std::lock_guard lock(mu_);
  return prints_;
}

void RecordingShell::fail_print(std::string reason) {
  std::lock_guard lock(mu_);
  print_failure_ = std::move(reason);
}

std::vector<RecordingShell::Event> RecordingShell::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<RecordingShell::Event> RecordingShell::events_named(const std::string& name) const {
  std::lock_guard lock(mu_);
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

void RecordingShell::clear_events() {
  std::lock_guard lock(mu_);
  events_.clear();
}

std::vector<int> RecordingShell::exit_requests() const {
  std::lock_guard lock(mu_);
  return exits_;
}

std::optional<int> RecordingShell::wait_exit(int ms) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !exits_.empty(); })) return std::nullopt;
  return exits_.front();
}

int RecordingShell::minimised() const {
  std::lock_guard lock(mu_);
  return minimised_;
}

std::string RecordingShell::title() const {
  std::lock_guard lock(mu_);
  return title_;
}

void RecordingResponder::resolve(std::string json_text) noexcept {
  {
    std::lock_guard lock(mu_);
    ++count_;
    ok_ = true;
    text_ = std::move(json_text);
  }
  cv_.notify_all();
}

void RecordingResponder::reject(std::string json_text) noexcept {
  {
    std::lock_guard lock(mu_);
    ++count_;
    ok_ = false;
    text_ = std::move(json_text);
  }
  cv_.notify_all();
}

bool RecordingResponder::wait(int ms) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return count_ > 0; });
}

bool RecordingResponder::answered() const {
  std::lock_guard lock(mu_);
  return count_ > 0;
}

bool RecordingResponder::ok() const {
  std::lock_guard lock(mu_);
  return ok_;
}

std::string RecordingResponder::text() const {
  std::lock_guard lock(mu_);
  return text_;
}

}  // namespace vrel::test
