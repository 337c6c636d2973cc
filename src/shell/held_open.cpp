#include "shell/held_open.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "util/fault_point.h"

namespace vrel {

void hold_one_open_at(std::string gate) {
  set_fault_hook([gate = std::move(gate)](std::string_view step) {
    if (step != "open-started") return;
    const std::string held = gate + ".held";
    // rename is atomic: of opens starting together, one takes the gate.
    if (std::rename(gate.c_str(), held.c_str()) != 0) return;
    std::error_code ec;
    // Bounded, so a test that dies without removing the file cannot keep a worker forever.
    for (int i = 0; i < 10 * 60 * 50 && std::filesystem::exists(held, ec); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
}

}  // namespace vrel
