#include "app/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "app/fileinfo.h"
#include "app/filetypes.h"
#include "base/ourtemp.h"
#include "base/path.h"
#include "platform/dirwatch.h"
#include "platform/page.h"

namespace mq {
namespace {

constexpr std::string_view kSkipDirs[] = {"node_modules", "build", "dist",   "vendor", "obj",
                                          "__pycache__",  "target", "out", ".git"};

struct DirClose {
  void operator()(DIR* d) const { closedir(d); }
};

struct Row {
  std::string name, lower;
  bool dir = false;
  bool statted = false;  // the type had to be asked for while reading, and with it size and time
  int64_t size = 0, sec = 0, nsec = 0;
};

// Files whose size and time are asked for on one thread at most; more are shared out.
constexpr size_t kStatsPerThread = 4096;
constexpr unsigned kMaxThreads = 4;

bool takeStat(Row& r, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return false;
  r.size = int64_t(st.st_size);
  r.sec = st.st_mtim.tv_sec;
  r.nsec = st.st_mtim.tv_nsec;
  r.statted = true;
  return true;
}

// Runs fn over [from, to) in ranges on a few threads; a fault on one is raised here after all end.
void shareOut(size_t from, size_t to, const std::function<void(size_t, size_t)>& fn) {
  size_t n = to > from ? to - from : 0;
  unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  size_t threads = std::min<size_t>({kMaxThreads, hw, std::max<size_t>(1, n / kStatsPerThread)});
  if (threads <= 1) {
    fn(from, to);
    return;
  }
  std::vector<std::thread> pool;
  std::vector<std::exception_ptr> faults(threads);
  size_t step = (n + threads - 1) / threads;
  for (size_t t = 1; t < threads; t++) {
    size_t a = from + t * step, b = std::min(to, a + step);
    pool.emplace_back([&, t, a, b] {
      try {
        if (a < b) fn(a, b);
      } catch (...) {
        faults[t] = std::current_exception();
      }
    });
  }
  try {
    fn(from, std::min(to, from + step));
  } catch (...) {
    faults[0] = std::current_exception();
  }
  for (auto& th : pool) th.join();
  for (auto& f : faults)
    if (f) std::rethrow_exception(f);
}

}  // namespace

bool isSkipDir(std::string_view name) {
  for (auto s : kSkipDirs)
    if (s == name) return true;
  return false;
}

Result<Json> listDir(const std::string& dir, bool all, const ListHead& head, const std::vector<std::string>& keep) {
  std::unique_ptr<DIR, DirClose> d(opendir(dir.c_str()));
  if (!d) return fail(sysError("open " + dir, errno));
  int dfd = dirfd(d.get());
  std::vector<Row> rows;
  while (true) {
    errno = 0;
    struct dirent* e = readdir(d.get());
    if (!e) {
      if (errno != 0) return fail(sysError("read " + dir, errno));
      break;
    }
    std::string name = e->d_name;
    // Hidden names, and the temporaries of a save or a ZIP being written (they bear our mark).
    if (name.empty() || name[0] == '.' || isOurTempName(name)) continue;
    Row r;
    // The type comes with the name on most file systems; sizes and times are asked for once the
    // order is known, so the first rows can go before the rest.
    unsigned char type = e->d_type;
    if (type == DT_LNK) continue;
    if (type == DT_UNKNOWN) {
      struct stat st;
      // It vanished meanwhile: leave it out.
      if (fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !takeStat(r, st)) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_DIR) {
      if (isSkipDir(name)) continue;
      r.dir = true;
    } else if (!all && !canShow(name) && std::find(keep.begin(), keep.end(), name) == keep.end()) {
      continue;
    }
    r.lower = lowerText(name);
    r.name = std::move(name);
    rows.push_back(std::move(r));
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.dir != b.dir) return a.dir;
    return a.lower < b.lower;
  });

  // One row's entry; null when the file vanished before its size and time were read.
  std::vector<Json> out(rows.size());
  auto fill = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; i++) {
      Row& r = rows[i];
      if (!r.dir && !r.statted) {
        struct stat st;
        if (fstatat(dfd, r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode) || !takeStat(r, st))
          continue;
      }
      Json j = Json::object();
      std::string path = joinPath(dir, r.name);
      std::string kind = r.dir ? "" : kindOf(r.name);
      j["name"] = pathToText(r.name);
      j["path"] = pathToText(path);
      j["dir"] = r.dir;
      if (!r.dir) {
        j["kind"] = std::move(kind);
        if (r.size != 0) j["size"] = r.size;
        j["mod"] = modString(r.sec, r.nsec);
        j["url"] = fileURL(path);
      }
      out[i] = std::move(j);
    }
  };
  auto reply = [&](Json entries) {
    Json o = Json::object();
    o["dir"] = pathToText(dir);
    o["parent"] = pathToText(dirName(dir));
    o["entries"] = std::move(entries);
    return o;
  };

  size_t next = 0;
  if (head && rows.size() > kListHeadFrom) {
    Json first = Json::array();
    size_t gone = 0;
    while (next < rows.size() && first.size() < kListHeadRows) {
      fill(next, next + 1);
      if (out[next].is_null()) gone++;
      else first.push_back(out[next]);
      next++;
    }
    Json h = reply(std::move(first));
    h["all"] = all;
    h["count"] = rows.size() - gone;
    head(std::move(h));
  }
  shareOut(next, rows.size(), fill);

  Json entries = Json::array();
  auto& list = entries.get_ref<Json::array_t&>();
  list.reserve(out.size());
  for (auto& j : out)
    if (!j.is_null()) list.push_back(std::move(j));
  return reply(std::move(entries));
}

Result<Json> kxList(App&, std::string folder, bool all, std::vector<std::string> keep) {
  auto p = cleanAbs(folder);
  if (!p) return fail(p.error());
  // The names of this folder among the files to show whatever their type.
  std::vector<std::string> names;
  for (const auto& k : keep)
    if (auto c = cleanAbs(k); c && dirName(*c) == *p) names.push_back(baseName(*c));
  // At once, not queued: the page draws these while the rest is read and handed over.
  return listDir(*p, all, [](Json head) { evalPageNow(hookGuarded("listHead", jsonEncode(head))); }, names);
}

std::vector<std::string> kxWatchDirs(App&, std::vector<std::string> folders) {
  // Made on the UI thread at the first call; it lives with the loop.
  static DirWatch* watch = new DirWatch([](const std::vector<std::string>& changed) {
    evalPage(hookGuarded("dirsChanged", jsonEncode(jsonPaths(changed))));
  });
  std::vector<std::string> clean;
  for (const auto& f : folders)
    if (auto p = cleanAbs(f)) clean.push_back(*p);
  watch->set(clean);
  return watch->watched();
}

}  // namespace mq
