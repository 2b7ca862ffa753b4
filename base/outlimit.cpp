/*
 * Bounds the bytes of an output by a limit worked out from its input's size. A scope puts its
 * limit in a thread-local pointer and restores the previous one when it ends, so nested scopes
 * must end in reverse order on the thread that opened them. Charges go through take, which either
 * adds to a shared atomic count or sets a flag that nothing here clears, so later charges fail
 * too.
 */
#include "base/outlimit.h"

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/format.h"

namespace mq {

namespace {

thread_local outLimit* tCurrent = nullptr;
std::atomic<int64_t> gFloor{kOutFloor};
std::atomic<int64_t> gFactor{kOutFactor};

int64_t limitOf(int64_t inputBytes, int64_t floor, int64_t factor) {
  if (inputBytes <= 0) return floor;
  if (inputBytes > std::numeric_limits<int64_t>::max() / factor) return std::numeric_limits<int64_t>::max();
  return std::max(floor, inputBytes * factor);
}

// 1000 as "1,000".
std::string grouped(int64_t v) {
  std::string d = std::to_string(v), out;
  for (size_t i = 0; i < d.size(); ++i) {
    if (i && (d.size() - i) % 3 == 0) out += ',';
    out += d[i];
  }
  return out;
}

}  // namespace

int64_t outLimitFor(int64_t inputBytes) { return limitOf(inputBytes, gFloor.load(), gFactor.load()); }

outLimits setOutLimitsForTest(outLimits l) {
  // limitOf divides by the factor, so it may not be 0.
  return {gFloor.exchange(l.floor), gFactor.exchange(std::max<int64_t>(1, l.factor))};
}

outLimit::outLimit(std::string inputName, int64_t inputBytes) : name_(std::move(inputName)), factor_(gFactor.load()) {
  limit_ = limitOf(inputBytes, gFloor.load(), factor_);
}

bool outLimit::take(uint64_t n) {
  if (passed()) return false;
  // Several threads may write one output: the count only grows, and what would pass is never added.
  int64_t cur = used_.load(std::memory_order_relaxed);
  for (;;) {
    // cur stays at or below limit_, so the room left is not negative; comparing n with it avoids a
    // sum that could overflow.
    if (n > uint64_t(limit_ - cur)) {
      passed_.store(true, std::memory_order_release);
      return false;
    }
    if (used_.compare_exchange_weak(cur, cur + int64_t(n), std::memory_order_relaxed)) return true;
  }
}

bool outLimit::holds(int64_t total) {
  if (total <= limit_ && !passed()) return true;
  passed_.store(true, std::memory_order_release);
  return false;
}

Error outLimit::error() const {
  return Error(sfmt("the output would be more than %s times the size of %s; stopped at %d MiB", grouped(factor_), name_,
                    limit_ >> 20));
}

outLimitScope::outLimitScope(outLimit* l) : prev_(tCurrent) { tCurrent = l; }
outLimitScope::~outLimitScope() { tCurrent = prev_; }

outLimit* currentOutLimit() { return tCurrent; }

int outCharge(outLimit* l, uint64_t n) {
  if (!l || l->take(n)) return 0;
  return EFBIG;
}

}  // namespace mq
