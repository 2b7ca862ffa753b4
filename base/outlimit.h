// How far a conversion's output may grow past the file it came from. An output that would pass both
// 256 MiB and 1,000 times the size of its input is stopped while it is written. The bytes are counted
// where they reach a file (fdWriteAll, the ZIP writer, the data writers' buffered file, archive
// extraction), against the limit the thread running the conversion holds, so every writer of ours
// obeys the same count without knowing of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace mq {

inline constexpr int64_t kOutFloor = int64_t(256) << 20;
inline constexpr int64_t kOutFactor = 1000;

// The most an output of an input of that many bytes may hold: the larger of the floor and the factor
// times the input.
int64_t outLimitFor(int64_t inputBytes);

// The floor and factor limits made from now on take, fixed in the program; tests make them small
// through this seam, which returns the previous ones.
struct outLimits {
  int64_t floor = kOutFloor;
  int64_t factor = kOutFactor;
};
outLimits setOutLimitsForTest(outLimits l);

class outLimit {
 public:
  // inputName is what the refusal names (the user's file).
  outLimit(std::string inputName, int64_t inputBytes);
  outLimit(const outLimit&) = delete;
  outLimit& operator=(const outLimit&) = delete;

  int64_t limit() const { return limit_; }
  int64_t written() const { return used_.load(std::memory_order_relaxed); }
  // Counts n more bytes about to be written; false, and passed from then on, when they would take
  // the output past the limit (they are then not counted).
  bool take(uint64_t n);
  // A total counted elsewhere (what an archive unpacks) held to the same limit: false, and passed,
  // when it is past it.
  bool holds(int64_t total);
  bool passed() const { return passed_.load(std::memory_order_acquire); }
  // "the output would be more than 1,000 times the size of data.gz; stopped at 256 MiB"
  Error error() const;

 private:
  std::string name_;
  int64_t factor_;
  int64_t limit_;
  std::atomic<int64_t> used_{0};
  std::atomic<bool> passed_{false};
};

// While it lives, this thread's writes count against l (scopes nest; null: no limit).
class outLimitScope {
 public:
  explicit outLimitScope(outLimit* l);
  ~outLimitScope();
  outLimitScope(const outLimitScope&) = delete;
  outLimitScope& operator=(const outLimitScope&) = delete;

 private:
  outLimit* prev_;
};

// The limit this thread's writes count against, or null. A writer that hands its bytes to another
// thread takes it when it opens its output.
outLimit* currentOutLimit();

// Counts n bytes about to be written against l (none: nothing counted): 0, or EFBIG ("File too
// large") once the limit is passed, so a writer fails as it would on a full disk.
int outCharge(outLimit* l, uint64_t n);
inline int outCharge(uint64_t n) { return outCharge(currentOutLimit(), n); }

}  // namespace mq
