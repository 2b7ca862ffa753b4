#include "platform/devtools.h"

#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/log.h"
#include "platform/uiloop.h"

namespace mq {

DevToolsPipe::DevToolsPipe(int writeFd, int readFd, Event onEvent, std::function<void()> onClosed)
    : wfd_(writeFd), rfd_(readFd), onEvent_(std::move(onEvent)), onClosed_(std::move(onClosed)) {
  fcntl(rfd_, F_SETFL, fcntl(rfd_, F_GETFL) | O_NONBLOCK);
  watch_ = g_unix_fd_add(rfd_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                         reinterpret_cast<GUnixFDSourceFunc>(&DevToolsPipe::onReadable), this);
}

DevToolsPipe::~DevToolsPipe() {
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
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
    // End of the pipe: the browser is gone.
    self->watch_ = 0;
    self->close();
    return G_SOURCE_REMOVE;
  }
}

void DevToolsPipe::feed(const char* data, size_t n) {
  buf_.append(data, n);
  size_t start = 0;
  for (;;) {
    size_t z = buf_.find('\0', start);
    if (z == std::string::npos) break;
    handle(std::string_view(buf_).substr(start, z - start));
    start = z + 1;
  }
  buf_.erase(0, start);
}

void DevToolsPipe::handle(std::string_view text) {
  if (getenv("MQ_CDP_TRACE")) fprintf(stderr, "%s << %.300s\n", logTimestamp().c_str(), std::string(text).c_str());
  auto msg = jsonDecode(text);
  if (!msg || !msg->is_object()) return;
  const Json& m = *msg;
  auto id = m.find("id");
  if (id != m.end() && id->is_number_integer()) {
    auto it = waiting_.find(id->get<int64_t>());
    if (it == waiting_.end()) return;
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
  if (method == m.end() || !method->is_string() || !onEvent_) return;
  std::string session;
  if (auto s = m.find("sessionId"); s != m.end() && s->is_string()) session = s->get<std::string>();
  auto params = m.find("params");
  onEvent_(method->get<std::string>(), params != m.end() ? *params : Json::object(), session);
}

void DevToolsPipe::send(const std::string& method, Json params, const std::string& session, Reply cb) {
  if (closed_) {
    if (cb) cb(fail("the browser is gone"));
    return;
  }
  int64_t id = nextId_++;
  Json m = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) m["sessionId"] = session;
  std::string text = jsonEncode(m);
  if (getenv("MQ_CDP_TRACE")) fprintf(stderr, "%s >> %.300s\n", logTimestamp().c_str(), text.c_str());
  text.push_back('\0');
  waiting_[id] = std::move(cb);
  size_t off = 0;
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
  auto out = std::make_shared<std::optional<Result<Json>>>();
  send(method, std::move(params), session, [out](Result<Json> r) { *out = std::move(r); });
  if (!uiWaitFor([&] { return out->has_value() || closed_; }, timeout))
    return fail(sfmt("%s: no answer from the browser", method));
  if (!out->has_value()) return fail("the browser is gone");
  return std::move(**out);
}

void DevToolsPipe::close() {
  if (closed_) return;
  closed_ = true;
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& [id, cb] : waiting)
    if (cb) cb(fail("the browser is gone"));
  if (onClosed_) onClosed_();
}

}  // namespace mq
