#pragma once
#include <functional>

namespace vrel {

// Runs `fn` on the GTK main thread: at once when called there, otherwise queued to the main
// loop. Safe from any thread.
void run_on_main(std::function<void()> fn) noexcept;

// Always queues `fn` to the main loop, also from the main thread (for work that must not run
// inside the caller's own handler).
void post_to_main(std::function<void()> fn) noexcept;

}  // namespace vrel
