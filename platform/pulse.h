// The sound server's client side (PulseAudio; PipeWire desktops serve the same protocol): the list of
// recording sources, and a record stream of the default playback device's monitor that its owner's
// thread polls. Nothing here blocks for long: every wait has a limit and the record stream never waits
// for data, so a suspended sink only means that no data comes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace mq {

// The sample formats a record stream is asked for; any other format of a device is asked as f32le.
enum class pulseFormat { s16le, s32le, f32le };

struct pulseSpec {
  pulseFormat format = pulseFormat::f32le;
  uint32_t rate = 0;
  uint32_t channels = 0;
};

struct pulseSource {
  std::string name;         // what a recorder opens ("-f pulse -i <name>")
  std::string description;  // what the user reads
};

// The sources that are not a playback device's monitor, the default source first, then in the
// server's order. Errors carry the server's error text ("Connection refused").
Result<std::vector<pulseSource>> pulseSources(std::chrono::milliseconds limit = std::chrono::seconds(3));

// A record stream of the default sink's monitor. Every call must come from the one thread that made
// the object; the steps run in this order: connect, monitorSpec, open, start, then poll until done.
// Each failure carries the server's error text.
class pulseMonitor {
 public:
  pulseMonitor();
  ~pulseMonitor();
  pulseMonitor(const pulseMonitor&) = delete;
  pulseMonitor& operator=(const pulseMonitor&) = delete;

  // Makes the client's loop and context; fails only when the library cannot.
  Status create();
  // Reaches the server (never starts one).
  Status connect(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // The sample spec the default sink's monitor delivers, reduced to the formats above; none when the
  // server has no default sink.
  Result<std::optional<pulseSpec>> monitorSpec();
  // A stream on "@DEFAULT_MONITOR@" with that spec, connected but corked. Fails in two steps: making
  // the stream (stream == true) or connecting it.
  Status open(const pulseSpec& spec, bool& streamStep);
  // Uncorks the stream: data flows from here on.
  Status start();
  // Handles what the server sent, without waiting, and hands each piece of sound to take: data is
  // null for a hole (silence) of that many bytes. An error of take ends the poll with it; a stream
  // or connection that the server ended gives its error text.
  Status poll(const std::function<Status(const void* data, size_t bytes)>& take);

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

}  // namespace mq
