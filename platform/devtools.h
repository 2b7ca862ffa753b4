// One DevTools protocol connection over a pipe pair: JSON messages, each ended by a NUL byte.
// The window's connection lives on the UI thread: reading is a source of the UI loop; sending and
// callbacks happen there. A threaded connection (for headless helpers driven from job workers) is
// read by a thread of its own; its requests block the calling thread until the reply arrives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "base/proc.h"

namespace mq {

// What bounds one wait of a threaded request: a cancellation and a deadline.
struct cdpCtx {
  using clock = std::chrono::steady_clock;
  Cancel cancel{};
  clock::time_point until = clock::time_point::max();

  // The same cancellation with the deadline d from now, when that is earlier.
  cdpCtx within(std::chrono::milliseconds d) const;
  // "cancelled" or "timed out" once the context is over; nothing while it lasts.
  std::optional<Error> over() const;
};

// Events of one method on one session, as the reader offered them; holds up to cap parameter
// objects and misses the events that come while it is full.
struct cdpEvents {
  static constexpr size_t kCap = 16;
  size_t cap = kCap;
  std::deque<Json> q;
};

class DevToolsPipe {
 public:
  using Reply = std::function<void(Result<Json>)>;
  using Event = std::function<void(const std::string& method, const Json& params, const std::string& session)>;

  DevToolsPipe(int writeFd, int readFd, Event onEvent, std::function<void()> onClosed);
  // A threaded connection; lost is the error every request gets once the pipe has ended or its
  // session was detached.
  static std::unique_ptr<DevToolsPipe> threaded(int writeFd, int readFd, std::string lost);
  ~DevToolsPipe();
  DevToolsPipe(const DevToolsPipe&) = delete;
  DevToolsPipe& operator=(const DevToolsPipe&) = delete;

  // Sends a command; the reply (result object, or the protocol's error message) reaches cb later.
  void send(const std::string& method, Json params, const std::string& session = "", Reply cb = {});
  // Sends and runs the loop until the reply arrives or the time is up.
  Result<Json> call(const std::string& method, Json params, const std::string& session = "",
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Sends the commands one after another without waiting between them (the browser answers them in
  // order) and runs the loop until every reply is in; their results in order, or the first failure.
  struct Command {
    std::string method;
    Json params;
  };
  Result<std::vector<Json>> callAll(std::vector<Command> cmds, const std::string& session = "",
                                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool closed() const { return closed_; }

  // Threaded connections only, from any thread. A request with Json() sends "params": null. The wait
  // ends with the reply, the end of the pipe or of the session (the lost error), or the context.
  // A reply that comes after the context ended is dropped.
  Result<Json> request(const cdpCtx& ctx, const std::string& method, const Json& params,
                       const std::string& session = "");
  // A queue for the events of method on session, registered for the life of the connection (or of
  // the session); cap bounds what it holds before it misses events.
  std::shared_ptr<cdpEvents> listen(const std::string& session, const std::string& method,
                                    size_t cap = cdpEvents::kCap);
  // The next event of q, or the lost error, or the context's error.
  Result<Json> next(const cdpCtx& ctx, cdpEvents& q, const std::string& session);
  // True once the pipe ended, or (with a session) once that session was detached.
  bool lost(const std::string& session = "");

  // Largest message the reader accepts; a longer one ends the connection.
  static constexpr size_t kMaxMessage = size_t(1) << 30;

 private:
  struct Slot {
    bool done = false;
    Result<Json> r{Json()};
    std::string session;
  };
  DevToolsPipe(int writeFd, int readFd, std::string lost);
  void readLoop();
  void onThreadedEvent(const std::string& method, const Json& params, const std::string& session);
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

  // Threaded connections: mu_ guards nextId_, waiting_, slots_, listeners_, detached_ and closed_.
  bool threaded_ = false;
  std::string lost_;
  std::mutex mu_, wmu_;
  std::condition_variable cv_;
  std::map<int64_t, std::shared_ptr<Slot>> slots_;
  std::map<std::pair<std::string, std::string>, std::vector<std::shared_ptr<cdpEvents>>> listeners_;
  std::set<std::string> detached_;
  int wake_[2] = {-1, -1};
  std::thread reader_;
};

// Starts a browser whose spec asks for --remote-debugging-pipe: it reads commands on its fd 3 and
// writes replies on its fd 4. cmdWrite and repRead are ours to hand to a DevToolsPipe.
struct DevToolsChild {
  Child child;
  int cmdWrite = -1, repRead = -1;
};
Result<DevToolsChild> spawnDevToolsChild(SpawnSpec spec);

}  // namespace mq
