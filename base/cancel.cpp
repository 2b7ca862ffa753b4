/*
 * Sets the flag under the waiters' mutex, so none can miss the wake-up between check and sleep.
 */
#include "base/cancel.h"

namespace mq {

void CancelState::cancel() {
  {
    std::lock_guard lk(mu_);
    flag_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

bool CancelState::waitFor(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, d, [&] { return cancelled(); });
  return cancelled();
}

}  // namespace mq
