#pragma once
// Helpers shared by the tests of the background synchronisation and its queues.
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "accounts/account.h"
#include "recording_shell.h"
#include "test_account.h"

namespace vrel::test {

// Polls until the condition holds or `limit` passes; answers the condition. Not a timing
// check: the limit only keeps a broken build from hanging.
inline bool loop_eventually(const std::function<bool()>& cond,
                            std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline int loop_count_events(const RecordingShell& shell, const std::string& name, const std::string& payload) {
  int n = 0;
  for (const auto& e : shell.events_named(name))
    if (e.payload == payload) ++n;
  return n;
}

}  // namespace vrel::test
