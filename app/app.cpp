#include "app/app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "app/ui_files.h"
#include "base/file.h"
#include "base/folders.h"
#include "base/format.h"
#include "base/path.h"

namespace mq {

void migrateLegacy(const std::string& oldPath, const std::string& newPath) {
  struct stat st;
  if (lstat(newPath.c_str(), &st) == 0) return;
  if (lstat(oldPath.c_str(), &st) != 0) return;
  (void)::rename(oldPath.c_str(), newPath.c_str());
}

Status extractUI(const std::string& uiDir) {
  for (const auto& f : uiFiles()) {
    std::string target = joinPath(uiDir, f.name);
    std::string parent = dirName(target);
    if (auto st = mkdirAll(parent, 0755); !st) return fail(st.error());
    // A file already as shipped is left alone: rewriting costs every start, and another running
    // window may be reading it.
    if (auto size = fileSize(target); size && *size == int64_t(f.bytes.size()))
      if (auto cur = readFile(target); cur && *cur == f.bytes) continue;
    if (auto st = writeFile(target, f.bytes); !st) return fail(st.error());
  }
  return {};
}

Result<App*> newApp(std::vector<std::string> args) {
  auto* app = new App();  // lives until the process ends
  app->args = std::move(args);
  std::string local = localBase(), config = configBase();
  app->localDir = joinPath(local, kAppName);
  app->uiDir = joinPath(app->localDir, "ui");
  app->dataDir = joinPath(app->localDir, "data");
  app->cfgDir = joinPath(config, kAppName);
  for (const char* former : {"Tessrow", "Pellwether"}) {
    migrateLegacy(joinPath(local, former), app->localDir);
    migrateLegacy(joinPath(config, former), app->cfgDir);
  }
  // Private whatever the umask, and folders left wider by an older version are tightened.
  for (const std::string& d : {app->uiDir, app->dataDir})
    if (auto st = mkdirPrivate(d, app->localDir); !st) return fail(st.error());
  if (auto st = mkdirPrivate(app->backupsDir(), app->cfgDir); !st) return fail(st.error());
  if (auto st = extractUI(app->uiDir); !st) return fail(errorf("could not write the page files: %v", st.error()));
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n > 0 && static_cast<size_t>(n) < sizeof buf) app->exe.assign(buf, static_cast<size_t>(n));
  return app;
}

}  // namespace mq
