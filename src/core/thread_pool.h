#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace vrel {

// The blocking pool for command bodies. It grows: a body may wait on the network for a long
// time, so a task never queues behind busy workers; idle workers are reused and retire after
// a minute of idleness.
class BlockingPool {
 public:
  static BlockingPool& instance();
  void submit(std::function<void()> task);

 private:
  void worker();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  int idle_ = 0;
};

// Runs a detached plain thread with the default stack; false when it could not be started.
bool spawn_detached(std::function<void()> body) noexcept;

}  // namespace vrel
