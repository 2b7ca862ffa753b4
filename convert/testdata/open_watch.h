// Tests only: whether any process opened or read the watched files since the watch began (inotify,
// which sees every way to the file: a link, another name, a sandbox's mount of it), so a test can
// show an engine never read a file it must not see.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace mq::testing {

class openWatch {
 public:
  explicit openWatch(const std::vector<std::string>& files) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    for (const auto& f : files) {
      int wd = fd_ < 0 ? -1 : ::inotify_add_watch(fd_, f.c_str(), IN_OPEN | IN_ACCESS);
      if (wd >= 0) names_[wd] = f;
      else ok_ = false;
    }
    if (fd_ < 0) ok_ = false;
  }
  ~openWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  openWatch(const openWatch&) = delete;
  openWatch& operator=(const openWatch&) = delete;

  // Every file could be watched.
  bool ok() const { return ok_; }
  // The watched files opened or read so far, each once, in name order.
  std::vector<std::string> opened() {
    alignas(inotify_event) char buf[4096];
    while (fd_ >= 0) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        auto* e = reinterpret_cast<inotify_event*>(buf + at);
        if (auto it = names_.find(e->wd); it != names_.end()) seen_.insert(it->second);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return {seen_.begin(), seen_.end()};
  }

 private:
  int fd_ = -1;
  bool ok_ = true;
  std::map<int, std::string> names_;
  std::set<std::string> seen_;
};

}  // namespace mq::testing
