#pragma once
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/result.h"

namespace vrel {

// Runs the store work of one chunk of a fetch on a second thread while the caller reads the next
// chunk's answer, so the server is not idle while the store works. One job at a time: submitting
// waits for the previous one, and after a failure nothing more is started.
class ChunkWriter {
 public:
  using Job = std::function<Status()>;
  // Without a thread of its own each job runs at once, in the caller.
  explicit ChunkWriter(bool own_thread) : own_thread_(own_thread) {}
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;
  ~ChunkWriter() { stop(); }

  // Waits for the job before; when it failed, answers its error and does not start this one.
  Status submit(Job job) {
    if (auto s = wait(); !s) return s;
    if (!own_thread_) {
      auto s = job();
      if (!s) failure_ = s.error();
      return s;
    }
    if (!thread_.joinable()) thread_ = std::thread([this] { work(); });
    std::lock_guard lock(mu_);
    job_ = std::move(job);
    pending_ = true;
    cv_.notify_all();
    return {};
  }
  // Waits for the last job; answers the first failure.
  Status finish() {
    auto s = wait();
    stop();
    return s;
  }

 private:
  Status wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !pending_; });
    if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
    return failure_ ? Status(*failure_) : Status();
  }
  void stop() noexcept {
    if (!thread_.joinable()) return;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !pending_; });
      stopping_ = true;
      cv_.notify_all();
    }
    thread_.join();
  }
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return pending_ || stopping_; });
      if (!pending_) return;
      Job job = std::move(job_);
      lock.unlock();
      std::optional<AppError> failed;
      std::exception_ptr thrown;
      try {
        if (auto s = job(); !s) failed = s.error();
      } catch (...) {
        thrown = std::current_exception();
      }
      lock.lock();
      if (failed && !failure_) failure_ = std::move(failed);
      if (thrown && !thrown_) thrown_ = thrown;
      pending_ = false;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Job job_;
  bool pending_ = false, stopping_ = false;
  std::optional<AppError> failure_;
  std::exception_ptr thrown_;
  std::thread thread_;
  bool own_thread_;
};

}  // namespace vrel
