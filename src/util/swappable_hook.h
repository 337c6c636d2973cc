#pragma once
#include <atomic>
#include <memory>
#include <mutex>

namespace vrel {

// A function that tests put in place of the program's own behaviour (a fault hook, a clock). The
// program reads it on hot paths, so an unset hook costs one atomic load; a set one is shared, so
// it can be replaced while another thread is calling it.
template <typename Fn>
class SwappableHook {
 public:
  std::shared_ptr<const Fn> get() const {
    if (!set_.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(mu_);
    return fn_;
  }

  // An empty function takes the hook away.
  void set(Fn fn) {
    std::lock_guard lock(mu_);
    fn_ = fn ? std::make_shared<const Fn>(std::move(fn)) : nullptr;
    set_.store(fn_ != nullptr, std::memory_order_release);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Fn> fn_;
  std::atomic<bool> set_{false};
};

}  // namespace vrel
