/*
 * Reports changes in a set of folders through one inotify descriptor served by the GLib main loop.
 * Setting folders adjusts kernel watches by difference; readable events collect folder names in a
 * pending set, and a one-shot timer hands that set to the callback. Two maps, descriptor to folder
 * and folder to descriptor, must stay mirrored, and everything runs on the loop's thread without
 * locks.
 */
#include "platform/dirwatch.h"

#include <errno.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "base/log.h"

namespace mq {

namespace {
// A burst of changes (a copy of many files, a program saving through a temporary) is told once.
constexpr guint kSettleMs = 250;
// IN_ONLYDIR is a flag, not an event: adding a watch on something that is no folder fails.
constexpr uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                             IN_ONLYDIR;
}  // namespace

struct DirWatch::Impl {
  std::function<void(const std::vector<std::string>&)> onChange;
  int fd = -1;
  guint source = 0;
  guint timer = 0;
  std::vector<std::string> order;       // as set
  std::map<int, std::string> byWd;      // watch descriptor -> folder
  std::map<std::string, int> byFolder;  // folder -> watch descriptor
  std::set<std::string> changed;

  void read() {
    alignas(inotify_event) char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      for (char* at = buf; at < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(at);
        // Records vary in length: len covers the name and its padding.
        at += sizeof(inotify_event) + e->len;
        // An overflow record carries descriptor -1, so it must be handled before the lookup.
        if (e->mask & IN_Q_OVERFLOW) {
          // Events were lost: every folder may have changed.
          for (auto& [wd, f] : byWd) changed.insert(f);
          continue;
        }
        auto it = byWd.find(e->wd);
        if (it == byWd.end()) continue;
        changed.insert(it->second);
        // The kernel has dropped this watch, for example because the folder was deleted.
        // Forgetting it in both maps lets a later set() add it afresh; the folder stays in order,
        // so settle still tells it.
        if (e->mask & IN_IGNORED) {
          byFolder.erase(it->second);
          byWd.erase(it);
        }
      }
    }
    // The timer starts at the first change; later ones join the set without postponing it.
    if (!changed.empty() && !timer) timer = g_timeout_add(kSettleMs, &Impl::settle, this);
  }
  static gboolean settle(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Returning G_SOURCE_REMOVE ends the source, so its id must not reach the destructor.
    self->timer = 0;
    std::vector<std::string> list;
    // In the order set: the sidebar's folder first, then the folders below it.
    for (const auto& f : self->order)
      if (self->changed.count(f)) list.push_back(f);
    self->changed.clear();
    if (!list.empty()) self->onChange(list);
    return G_SOURCE_REMOVE;
  }
};

DirWatch::DirWatch(std::function<void(const std::vector<std::string>&)> onChange) : p_(new Impl) {
  p_->onChange = std::move(onChange);
  p_->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (p_->fd < 0) {
    logf("WARN", "folder watch: %s", strerror(errno));
    return;
  }
  p_->source = g_unix_fd_add(p_->fd, G_IO_IN, [](gint, GIOCondition, gpointer data) -> gboolean {
    static_cast<Impl*>(data)->read();
    return G_SOURCE_CONTINUE;
  }, p_);
}

DirWatch::~DirWatch() {
  // Both sources hold a raw pointer to Impl, so they go before it is deleted.
  if (p_->timer) g_source_remove(p_->timer);
  if (p_->source) g_source_remove(p_->source);
  if (p_->fd >= 0) ::close(p_->fd);
  delete p_;
}

void DirWatch::set(const std::vector<std::string>& folders) {
  std::vector<std::string> want;
  std::set<std::string> seen;
  for (const auto& f : folders) {
    // Duplicates and empty names do not use up the limit.
    if (want.size() >= kMaxFolders) break;
    if (!f.empty() && seen.insert(f).second) want.push_back(f);
  }
  if (p_->fd < 0) {
    p_->order = want;
    return;
  }
  for (auto it = p_->byFolder.begin(); it != p_->byFolder.end();) {
    if (seen.count(it->first)) {
      ++it;
      continue;
    }
    // Records still queued for this descriptor then find no entry in byWd and are ignored.
    inotify_rm_watch(p_->fd, it->second);
    p_->byWd.erase(it->second);
    p_->changed.erase(it->first);
    it = p_->byFolder.erase(it);
  }
  p_->order.clear();
  for (const auto& f : want) {
    if (!p_->byFolder.count(f)) {
      int wd = inotify_add_watch(p_->fd, f.c_str(), kEvents);
      if (wd < 0) {
        if (errno == ENOSPC) logf("WARN", "folder watch: no inotify watches left for %q", f);
        continue;
      }
      // Two names of one folder (a link) share a descriptor: the later name is the one told.
      if (auto old = p_->byWd.find(wd); old != p_->byWd.end()) p_->byFolder.erase(old->second);
      p_->byWd[wd] = f;
      p_->byFolder[f] = wd;
    }
    p_->order.push_back(f);
  }
}

std::vector<std::string> DirWatch::watched() const {
  std::vector<std::string> out;
  for (const auto& f : p_->order)
    if (p_->fd < 0 || p_->byFolder.count(f)) out.push_back(f);
  return out;
}

}  // namespace mq
