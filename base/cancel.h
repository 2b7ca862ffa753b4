// Cancellation shared between a job and the work it runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace mq {

class CancelState {
 public:
  void cancel();
  bool cancelled() const { return flag_.load(std::memory_order_acquire); }
  // Sleeps up to d; returns true when cancelled meanwhile.
  bool waitFor(std::chrono::milliseconds d);

 private:
  std::atomic<bool> flag_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

using Cancel = std::shared_ptr<CancelState>;
inline Cancel newCancel() { return std::make_shared<CancelState>(); }
inline bool isCancelled(const Cancel& c) { return c && c->cancelled(); }

}  // namespace mq
