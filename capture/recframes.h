// The recorder's pictures: a source of bgr0 frames of the recorded area (the screen through a shared
// image, or a test's own), and the feeder that turns them into yuv420p and hands them to ffmpeg on a
// pipe at a steady rate, repeating the last frame for a slot it missed so the video keeps the wall
// clock's time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"
#include "capture/rec.h"

namespace mq {

class recFrameSource {
 public:
  virtual ~recFrameSource() = default;
  // A fresh frame of w * h * 4 bytes of bgr0, rows top to bottom; valid until the next grab.
  virtual Result<const uint8_t*> grab() = 0;
};

// The screen's rectangle, with the pointer drawn in when cursor is set. Made on the thread that
// grabs (its X connection is that thread's).
Result<std::unique_ptr<recFrameSource>> openScreenSource(const recRegion& r, bool cursor);

// Makes a frame source on the feeder's thread; the recorder's default is openScreenSource.
using recSourceMaker = std::function<Result<std::unique_ptr<recFrameSource>>(const recRegion&, bool cursor)>;

class recFeeder {
 public:
  using clock = std::chrono::steady_clock;
  recFeeder() = default;
  ~recFeeder() { stop(); }
  recFeeder(const recFeeder&) = delete;
  recFeeder& operator=(const recFeeder&) = delete;

  // Opens the source on a thread of its own and returns once it is open (or failed); from then on
  // frames go to fd (which the feeder owns and closes) at fps, as yuv420p. An area of odd width or
  // height is refused.
  Status start(const recSourceMaker& make, const recRegion& r, bool cursor, int fps, int fd);
  // Ends the thread and closes the pipe; safe to call again. With a stall time, the frames still
  // waiting for the pipe go into it and the pipe stays open until its reader has taken them all (or
  // is gone), however slowly it takes them: the feeder gives up only once the reader has taken
  // nothing for the stall time while working (asked now and then) said it was not busy either. So
  // a reader slow to start, or to keep up, still gets every frame grabbed.
  void stop(std::chrono::milliseconds stall = std::chrono::milliseconds(0),
            std::function<bool()> working = nullptr);
  // Whether the last stop with a stall time gave up with frames the reader had not taken.
  bool gaveUp() const { return gaveUp_.load(); }
  int64_t frames() const { return frames_.load(); }
  int64_t repeats() const { return repeats_.load(); }
  // The first error that ended the feeding early (a source that stopped working); empty when none.
  std::string error() const;

 private:
  void run(std::unique_ptr<recFrameSource> src, const recRegion& r, int fps);
  std::thread th_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  // Set before stop_: the drain's rule.
  std::chrono::milliseconds stall_{0};
  std::function<bool()> working_;
  std::atomic<bool> gaveUp_{false};
  std::atomic<int64_t> frames_{0}, repeats_{0};
  mutable std::mutex mu_;
  std::string err_;
};

}  // namespace mq
