#include "core/thread_pool.h"

#include <chrono>
#include <system_error>
#include <thread>

namespace vrel {

BlockingPool& BlockingPool::instance() {
  static auto* pool = new BlockingPool();  // lives until the process ends
  return *pool;
}

void BlockingPool::submit(std::function<void()> task) {
  bool need_worker;
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    need_worker = idle_ < static_cast<int>(tasks_.size());
  }
  if (need_worker) {
    std::thread([this] { worker(); }).detach();
  } else {
    cv_.notify_one();
  }
}

void BlockingPool::worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (tasks_.empty()) {
      ++idle_;
      bool woke = cv_.wait_for(lock, std::chrono::seconds(60), [this] { return !tasks_.empty(); });
      --idle_;
      if (!woke) return;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();  // tasks catch their own failures
    lock.lock();
  }
}

bool spawn_detached(std::function<void()> body) noexcept {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace vrel
