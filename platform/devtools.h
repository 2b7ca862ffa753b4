// One DevTools protocol connection over a pipe pair: JSON messages, each ended by a NUL byte.
// Lives on the UI thread: reading is a source of the UI loop; sending and callbacks happen there.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace mq {

class DevToolsPipe {
 public:
  using Reply = std::function<void(Result<Json>)>;
  using Event = std::function<void(const std::string& method, const Json& params, const std::string& session)>;

  DevToolsPipe(int writeFd, int readFd, Event onEvent, std::function<void()> onClosed);
  ~DevToolsPipe();
  DevToolsPipe(const DevToolsPipe&) = delete;
  DevToolsPipe& operator=(const DevToolsPipe&) = delete;

  // Sends a command; the reply (result object, or the protocol's error message) reaches cb later.
  void send(const std::string& method, Json params, const std::string& session = "", Reply cb = {});
  // Sends and runs the loop until the reply arrives or the time is up.
  Result<Json> call(const std::string& method, Json params, const std::string& session = "",
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool closed() const { return closed_; }

 private:
  static int onReadable(int fd, unsigned cond, void* self);
  void feed(const char* data, size_t n);
  void handle(std::string_view msg);
  void close();

  int wfd_, rfd_;
  unsigned watch_ = 0;
  bool closed_ = false;
  int64_t nextId_ = 1;
  std::string buf_;
  std::map<int64_t, Reply> waiting_;
  Event onEvent_;
  std::function<void()> onClosed_;
};

}  // namespace mq
