// The computer's sound for a recording segment: what the default playback device plays, captured from
// its monitor into a WAV file on a thread of its own, with silence filled in for the time nothing
// arrives so that the file's length follows the wall clock from the start. Also the microphones the
// recorder offers.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "platform/pulse.h"

namespace mq {

// The fields of the WAV format chunk besides the tag.
struct wavFormat {
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint32_t avgBytes = 0;
  uint16_t blockAlign = 0;
  uint16_t bits = 0;
};
// PCM (1) for the integer formats, IEEE float (3) for f32le.
uint16_t wavTag(pulseFormat f);
wavFormat wavFormatOf(const pulseSpec& spec);

// The 44-byte header for size data bytes; sizes beyond 32 bits stay at 0xFFFFFFFF.
std::array<uint8_t, 44> wavHeader(const wavFormat& format, uint16_t tag, uint64_t size);

// A WAV file being written: header first (size 0), then sound and silence, then the final header.
class wavWriter {
 public:
  wavWriter() = default;
  ~wavWriter();
  wavWriter(wavWriter&& o) noexcept;
  wavWriter& operator=(wavWriter&& o) noexcept;

  // Creates (or empties) the file, mode 0666, and writes the header with size 0.
  static Result<wavWriter> create(const std::string& path, const wavFormat& format, uint16_t tag);
  // Appends bytes; null data appends that many zero bytes.
  Status write(const void* data, size_t bytes);
  // Appends silence while the file is more than 20 ms behind elapsed (the time since its start), in
  // whole frames, so that it never falls further behind the wall clock.
  Status fill(std::chrono::nanoseconds elapsed);
  // Rewrites the header with the count and closes the file.
  Status finish();
  uint64_t count() const { return count_; }

 private:
  int fd_ = -1;
  std::string path_;
  wavFormat format_{};
  uint16_t tag_ = 0;
  uint64_t count_ = 0;
  std::vector<uint8_t> silence_;  // 4800 frames of zeros, made once
};

// Ends a capture and waits for its thread; gives the error that ended the capture after it had
// started, or none. Callable from any thread, any number of times: later calls return the same.
using loopbackStop = std::function<Status()>;

// Starts capturing the default playback device's sound into the WAV file at path, with silence for
// the time the device delivers nothing (after 200 ms without sound, and at the stop); returns once the
// capture runs or has failed ("there is no sound playback device" when there is no sound server or no
// default sink; else the step that failed and the server's error text in parentheses).
Result<loopbackStop> startLoopback(const std::string& path);

// The answer of kxRecDevices: {"audio": [microphone descriptions, the default first], "ffmpeg": bool,
// "system": true}. Never an error: a failed listing gives an empty list.
Json recDevices();
// The source name of a microphone the list described; a text that matches no description is taken as
// a source name itself.
std::string recMicSource(const std::string& device);

}  // namespace mq
