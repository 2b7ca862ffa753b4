#include "app/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "app/fileinfo.h"
#include "app/filetypes.h"
#include "base/path.h"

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
  std::string kind, mod;
  int64_t size = 0;
};

}  // namespace

bool isSkipDir(std::string_view name) {
  for (auto s : kSkipDirs)
    if (s == name) return true;
  return false;
}

Result<Json> listDir(const std::string& dir, bool all) {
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
    if (name.empty() || name[0] == '.') continue;
    struct stat st;
    // It vanished meanwhile: leave it out.
    if (fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) continue;
    Row r;
    r.name = name;
    r.lower = lowerText(name);
    if (S_ISDIR(st.st_mode)) {
      if (isSkipDir(name)) continue;
      r.dir = true;
    } else {
      if (!all && !canShow(name)) continue;
      r.kind = kindOf(name);
      r.size = int64_t(st.st_size);
      r.mod = modString(st);
    }
    rows.push_back(std::move(r));
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.dir != b.dir) return a.dir;
    return a.lower < b.lower;
  });
  Json entries = Json::array();
  for (const auto& r : rows) {
    Json j = Json::object();
    std::string path = joinPath(dir, r.name);
    j["name"] = r.name;
    j["path"] = path;
    j["dir"] = r.dir;
    if (!r.dir) {
      if (!r.kind.empty()) j["kind"] = r.kind;
      if (r.size != 0) j["size"] = r.size;
      if (!r.mod.empty()) j["mod"] = r.mod;
      j["url"] = fileURL(path);
    }
    entries.push_back(std::move(j));
  }
  Json out = Json::object();
  out["dir"] = dir;
  out["parent"] = dirName(dir);
  out["entries"] = std::move(entries);
  return out;
}

Result<Json> kxList(App&, std::string folder, bool all) {
  auto p = cleanAbs(folder);
  if (!p) return fail(p.error());
  return listDir(*p, all);
}

}  // namespace mq
