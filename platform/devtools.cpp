/*
 * Talks to a browser over two pipes in DevTools messages, JSON texts that each end in a NUL byte.
 * A DevToolsPipe works in one of two modes: on the UI loop, where a watch passes replies to
 * callbacks and call() runs the loop until its answer is in, or threaded, where a reader thread
 * fills slots and event queues while callers wait on cv_. Both modes share feed(), handle() and
 * close(). In threaded mode mu_ guards the slots, listeners, detached sessions and closed_, and
 * wmu_ guards writing.
 */
#include "platform/devtools.h"

#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/format.h"
#include "base/log.h"
#include "base/proc.h"
#include "platform/uiloop.h"

namespace mq {

// Can only shorten the time: with 5 seconds left, within(10s) keeps the 5 and within(2s) gives 2.
// The cancellation is copied along.
cdpCtx cdpCtx::within(std::chrono::milliseconds d) const {
  cdpCtx c = *this;
  auto t = clock::now() + d;
  if (t < c.until) c.until = t;
  return c;
}

// Cancellation is tested first, so it wins when the deadline has passed as well. The largest time
// point means there is no deadline.
std::optional<Error> cdpCtx::over() const {
  if (isCancelled(cancel)) return Error("cancelled");
  if (until != clock::time_point::max() && clock::now() >= until) return Error("timed out");
  return std::nullopt;
}

DevToolsPipe::DevToolsPipe(int writeFd, int readFd, Event onEvent, std::function<void()> onClosed)
    : wfd_(writeFd), rfd_(readFd), onEvent_(std::move(onEvent)), onClosed_(std::move(onClosed)) {
  // onReadable reads until nothing is left, so the descriptor must not block or the UI would
  // freeze on the last read. The other flags are kept.
  fcntl(rfd_, F_SETFL, fcntl(rfd_, F_GETFL) | O_NONBLOCK);
  // The watch holds a bare pointer to this object; the destructor removes it before the object
  // goes.
  watch_ = g_unix_fd_add(rfd_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                         reinterpret_cast<GUnixFDSourceFunc>(&DevToolsPipe::onReadable), this);
}

DevToolsPipe::DevToolsPipe(int writeFd, int readFd, std::string lost)
    : wfd_(writeFd), rfd_(readFd), threaded_(true), lost_(std::move(lost)) {}

std::unique_ptr<DevToolsPipe> DevToolsPipe::threaded(int writeFd, int readFd, std::string lost) {
  std::unique_ptr<DevToolsPipe> p(new DevToolsPipe(writeFd, readFd, std::move(lost)));
  if (pipe2(p->wake_, O_CLOEXEC) != 0) p->wake_[0] = p->wake_[1] = -1;
  // Started last, when wake_ has its final values, because the thread reads them without a lock.
  p->reader_ = std::thread([self = p.get()] { self->readLoop(); });
  return p;
}

// The reader thread's whole life: it waits for replies or for the destructor's wake byte, and
// feeds what arrives.
void DevToolsPipe::readLoop() {
  char chunk[65536];
  for (;;) {
    pollfd fds[2] = {{rfd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // When there is no wake pipe only the first entry is polled, and the second one's revents
    // stays 0 from its initialization.
    int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN)) break;
    ssize_t got = ::read(rfd_, chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    feed(chunk, static_cast<size_t>(got));
    // Taken only after feed() returns, since the handlers it calls lock mu_ themselves. feed() may
    // have closed the pipe over a message that is too long.
    std::lock_guard lk(mu_);
    if (closed_) break;
  }
  // Fails the requests still waiting, so no caller is left behind when the thread ends. After an
  // earlier close it does nothing.
  close();
}

DevToolsPipe::~DevToolsPipe() {
  if (threaded_) {
    if (wake_[1] >= 0) {
      char c = 0;
      ssize_t r = ::write(wake_[1], &c, 1);
      (void)r;
    }
    // The thread must have ended before the descriptors are closed, or it could poll a number that
    // now belongs to another file.
    if (reader_.joinable()) reader_.join();
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }
  if (watch_) g_source_remove(watch_);
  if (wfd_ >= 0) ::close(wfd_);
  if (rfd_ >= 0) ::close(rfd_);
}

int DevToolsPipe::onReadable(int fd, unsigned, void* p) {
  auto* self = static_cast<DevToolsPipe*>(p);
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      self->feed(chunk, static_cast<size_t>(n));
      if (self->closed_) return G_SOURCE_REMOVE;
      continue;
    }
    // The pipe is drained for now; the watch stays and calls again when more arrives.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
    // End of the pipe: the browser is gone.
    self->watch_ = 0;
    self->close();
    return G_SOURCE_REMOVE;
  }
}

// Cuts the byte stream into messages at the NUL bytes and keeps an unfinished rest for the next
// call. With "abc" held and "d", NUL, "e", NUL, "f" arriving, the search starts at 3, handles
// "abcd" and "e", and leaves "f".
void DevToolsPipe::feed(const char* data, size_t n) {
  // Only the new bytes are searched for the end of a message: a reply may be megabytes long.
  size_t from = buf_.size();
  buf_.append(data, n);
  size_t start = 0;
  for (;;) {
    size_t z = buf_.find('\0', from);
    if (z == std::string::npos) break;
    handle(std::string_view(buf_).substr(start, z - start));
    start = from = z + 1;
  }
  // Erased once after the loop, because the views passed to handle() point into buf_.
  buf_.erase(0, start);
  // A message this long is not the browser speaking; nothing after it could be trusted either.
  if (buf_.size() > kMaxMessage) {
    buf_.clear();
    buf_.shrink_to_fit();
    close();
  }
}

// Sorts a message into a reply, which carries an id, or an event, which carries a method. Text
// that is not a JSON object is dropped.
void DevToolsPipe::handle(std::string_view text) {
  if (getenv("MQ_CDP_TRACE")) fprintf(stderr, "%s << %.300s\n", logTimestamp().c_str(), std::string(text).c_str());
  auto msg = jsonDecode(text);
  if (!msg || !msg->is_object()) return;
  const Json& m = *msg;
  auto id = m.find("id");
  if (threaded_ && id != m.end() && id->is_number_integer() && id->get<int64_t>() != 0) {
    std::lock_guard lk(mu_);
    auto it = slots_.find(id->get<int64_t>());
    if (it == slots_.end()) return;  // nobody waits any more
    auto err = m.find("error");
    if (err != m.end()) {
      std::string text = "DevTools error";
      if (err->is_object() && err->contains("message") && (*err)["message"].is_string())
        text = (*err)["message"].get<std::string>();
      it->second->r = fail(Error(text));
    } else {
      auto res = m.find("result");
      it->second->r = res != m.end() ? *res : Json::object();
    }
    it->second->done = true;
    // The waiting request holds its own reference to the slot, so the answer outlives this erase.
    slots_.erase(it);
    cv_.notify_all();
    return;
  }
  if (id != m.end() && id->is_number_integer() && !threaded_) {
    auto it = waiting_.find(id->get<int64_t>());
    if (it == waiting_.end()) return;
    // Taken out of the map before it is called, because the callback may send again and so change
    // waiting_.
    Reply cb = std::move(it->second);
    waiting_.erase(it);
    if (!cb) return;
    auto err = m.find("error");
    if (err != m.end()) {
      std::string text = "DevTools error";
      if (err->is_object() && err->contains("message") && (*err)["message"].is_string())
        text = (*err)["message"].get<std::string>();
      cb(fail(text));
      return;
    }
    auto res = m.find("result");
    cb(res != m.end() ? *res : Json::object());
    return;
  }
  auto method = m.find("method");
  // Events are dropped on the UI side when nobody gave a handler; in threaded mode they always go
  // on to the queues.
  if (method == m.end() || !method->is_string() || (!onEvent_ && !threaded_)) return;
  std::string session;
  if (auto s = m.find("sessionId"); s != m.end() && s->is_string()) session = s->get<std::string>();
  auto params = m.find("params");
  const Json& p = params != m.end() ? *params : Json::object();
  if (threaded_) onThreadedEvent(method->get<std::string>(), p, session);
  else onEvent_(method->get<std::string>(), p, session);
}

// The UI-loop way to send. The callback gets the reply, or an error when the pipe is or becomes
// closed.
void DevToolsPipe::send(const std::string& method, Json params, const std::string& session, Reply cb) {
  if (closed_) {
    if (cb) cb(fail("the browser is gone"));
    return;
  }
  int64_t id = nextId_++;
  Json m = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) m["sessionId"] = session;
  std::string text = jsonEncodeReply(m);
  if (getenv("MQ_CDP_TRACE")) fprintf(stderr, "%s >> %.300s\n", logTimestamp().c_str(), text.c_str());
  text.push_back('\0');
  // Registered before the write, so that close() finds the callback and fails it when the write
  // does not succeed.
  waiting_[id] = std::move(cb);
  size_t off = 0;
  // A pipe may take only part of a long message, so writing goes on from where it stopped.
  while (off < text.size()) {
    ssize_t n = write(wfd_, text.data() + off, text.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    close();
    return;
  }
}

Result<Json> DevToolsPipe::call(const std::string& method, Json params, const std::string& session,
                                std::chrono::milliseconds timeout) {
  // Shared with the callback, which stays registered after a timeout: a late reply then writes
  // into memory that still exists.
  auto out = std::make_shared<std::optional<Result<Json>>>();
  send(method, std::move(params), session, [out](Result<Json> r) { *out = std::move(r); });
  if (!uiWaitFor([&] { return out->has_value() || closed_; }, timeout))
    return fail(sfmt("%s: no answer from the browser", method));
  if (!out->has_value()) return fail("the browser is gone");
  return std::move(**out);
}

// Sends all commands before waiting, so they do not cost a round trip each. The results come in
// the order of the commands, whatever order the replies had. If the second of three fails, its
// error is returned even when the third succeeded. An empty list gives an empty result.
Result<std::vector<Json>> DevToolsPipe::callAll(std::vector<Command> cmds, const std::string& session,
                                                std::chrono::milliseconds timeout) {
  auto out = std::make_shared<std::vector<std::optional<Result<Json>>>>(cmds.size());
  for (size_t i = 0; i < cmds.size(); i++)
    send(cmds[i].method, std::move(cmds[i].params), session, [out, i](Result<Json> r) { (*out)[i] = std::move(r); });
  auto all = [&] { return std::all_of(out->begin(), out->end(), [](auto& r) { return r.has_value(); }); };
  bool in = uiWaitFor([&] { return all() || closed_; }, timeout);
  std::vector<Json> got;
  for (size_t i = 0; i < cmds.size(); i++) {
    auto& r = (*out)[i];
    if (!r) return fail(in ? std::string("the browser is gone") : sfmt("%s: no answer from the browser", cmds[i].method));
    if (!*r) return fail(r->error());
    got.push_back(std::move(**r));
  }
  return got;
}

void DevToolsPipe::onThreadedEvent(const std::string& method, const Json& p, const std::string& session) {
  std::lock_guard lk(mu_);
  // A detached session is gone; a crashed page answers nothing more on its session either, so its
  // waiting requests would never end.
  std::string gone;
  // The event names the lost session in its parameters and may itself arrive on another session; a
  // crash is reported on the session it concerns.
  if (method == "Target.detachedFromTarget" && p.contains("sessionId") && p["sessionId"].is_string())
    gone = p["sessionId"].get<std::string>();
  else if (method == "Inspector.targetCrashed")
    gone = session;
  if (!gone.empty()) {
    // Remembered, so that later requests on this session fail at once instead of waiting for an
    // answer.
    detached_.insert(gone);
    for (auto it = slots_.begin(); it != slots_.end();) {
      if (it->second->session != gone) {
        ++it;
        continue;
      }
      it->second->r = fail(lost_);
      it->second->done = true;
      it = slots_.erase(it);
    }
    // Its listeners go too: a browser outlives many tabs. A waiting next() keeps its own queue.
    if (method == "Target.detachedFromTarget")
      for (auto it = listeners_.lower_bound({gone, ""}); it != listeners_.end() && it->first.first == gone;)
        it = listeners_.erase(it);
  }
  auto it = listeners_.find({session, method});
  if (it != listeners_.end())
    for (auto& q : it->second)
      if (q->q.size() < q->cap) q->q.push_back(p);
  cv_.notify_all();
}

// Sends one command from any thread and blocks until its slot is filled, the context is over, or
// the session is lost.
Result<Json> DevToolsPipe::request(const cdpCtx& ctx, const std::string& method, const Json& params,
                                   const std::string& session) {
  auto slot = std::make_shared<Slot>();
  slot->session = session;
  int64_t id;
  {
    // The checks and the registration share one lock, so a close or a detached session cannot slip
    // in between and leave the slot unanswered. The slot exists before the write because the reply
    // may come very quickly.
    std::lock_guard lk(mu_);
    if (closed_ || (!session.empty() && detached_.count(session))) return fail(lost_);
    if (auto e = ctx.over()) return fail(*e);
    id = nextId_++;
    slots_[id] = slot;
  }
  Json m = {{"id", id}, {"method", method}, {"params", params}};
  if (!session.empty()) m["sessionId"] = session;
  std::string text = jsonEncodeReply(m);
  if (getenv("MQ_CDP_TRACE")) fprintf(stderr, "%s >> %.300s\n", logTimestamp().c_str(), text.c_str());
  text.push_back('\0');
  {
    // Held for the whole message so that two threads cannot mix their bytes. mu_ is not held here,
    // which lets the reader thread deliver replies meanwhile.
    std::lock_guard wl(wmu_);
    SigpipeGuard guard;
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(wfd_, text.data() + off, text.size() - off);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // Saved before the lock and the erase, which could change errno.
      int e = errno;
      std::lock_guard lk(mu_);
      slots_.erase(id);
      if (e == EPIPE || closed_) return fail(lost_);
      return fail(sysError("write to the browser", e));
    }
  }
  std::unique_lock lk(mu_);
  while (!slot->done) {
    if (auto e = ctx.over()) {
      // Gives up the slot, so a reply that comes later finds no one and is ignored.
      slots_.erase(id);
      return fail(*e);
    }
    // Short waits: the cancellation has no way to wake this thread.
    cv_.wait_for(lk, std::chrono::milliseconds(20));
  }
  // The lost_ text is passed on unchanged so that callers can recognize it; other errors get the
  // method in front, as in "Page.enable: DevTools error".
  if (!slot->r && slot->r.error().text() != lost_) return fail(sfmt("%s: %s", method, slot->r.error().text()));
  return std::move(slot->r);
}

// Call it before the request that causes the event, since events without a listener are not
// stored.
std::shared_ptr<cdpEvents> DevToolsPipe::listen(const std::string& session, const std::string& method, size_t cap) {
  auto q = std::make_shared<cdpEvents>();
  q->cap = cap;
  std::lock_guard lk(mu_);
  listeners_[{session, method}].push_back(q);
  return q;
}

// Queued events are handed out first, so those that arrived before the session was lost are still
// delivered; only an empty queue leads to the loss or deadline checks.
Result<Json> DevToolsPipe::next(const cdpCtx& ctx, cdpEvents& q, const std::string& session) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (!q.q.empty()) {
      Json p = std::move(q.q.front());
      q.q.pop_front();
      return p;
    }
    if (closed_ || (!session.empty() && detached_.count(session))) return fail(lost_);
    if (auto e = ctx.over()) return fail(*e);
    cv_.wait_for(lk, std::chrono::milliseconds(20));
  }
}

bool DevToolsPipe::lost(const std::string& session) {
  std::lock_guard lk(mu_);
  return closed_ || (!session.empty() && detached_.count(session) > 0);
}

// Marks the connection as ended and fails whatever still waits. Only the first call has an effect,
// and the descriptors stay open until the destructor.
void DevToolsPipe::close() {
  if (threaded_) {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& [id, slot] : slots_) {
      slot->r = fail(lost_);
      slot->done = true;
    }
    slots_.clear();
    cv_.notify_all();
    return;
  }
  if (closed_) return;
  closed_ = true;
  // Moved out first because a callback may call send(), which now fails at once as closed_ is
  // already set.
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& [id, cb] : waiting)
    if (cb) cb(fail("the browser is gone"));
  if (onClosed_) onClosed_();
}

// Starts the child with one pipe for commands and one for replies. The child reads commands on
// descriptor 3 and writes replies on 4; the caller gets the opposite ends.
Result<DevToolsChild> spawnDevToolsChild(SpawnSpec spec) {
  int cmd[2], rep[2];
  // Close-on-exec keeps the parent's ends from leaking into this child or others, where an extra
  // copy would hide the end of the pipe.
  if (pipe2(cmd, O_CLOEXEC) != 0) return fail(sysError("pipe", errno));
  if (pipe2(rep, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(cmd[0]);
    ::close(cmd[1]);
    return fail(sysError("pipe", e));
  }
  spec.fds.push_back({3, cmd[0]});
  spec.fds.push_back({4, rep[1]});
  auto child = spawnChild(spec);
  // Only the parent's ends are closed here; the other two were handed over in spec.fds.
  if (!child) {
    ::close(cmd[1]);
    ::close(rep[0]);
    return fail(child.error());
  }
  return DevToolsChild{*child, cmd[1], rep[0]};
}

}  // namespace mq
