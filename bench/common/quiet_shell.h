#pragma once
// A shell for benchmarks that run the program's parts without a window: the store and the
// commands need one for their events, and nobody listens.
#include <optional>
#include <string>
#include <string_view>

#include "core/shell.h"

namespace vrel::bench {

struct QuietShell final : Shell {
  void emit(std::string_view, const nlohmann::ordered_json&) noexcept override {}
  void request_exit(int) noexcept override {}
  void minimise_main_window() noexcept override {}
  void set_window_title(const std::string&) noexcept override {}
  void set_badge(std::optional<uint32_t>) noexcept override {}
  bool print_page(std::string&) noexcept override { return false; }
};

}  // namespace vrel::bench
