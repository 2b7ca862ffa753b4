#include "base/module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "base/format.h"
#include "base/path.h"

namespace mq {

std::string moduleDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return cleanPath(dirName(std::string_view(buf, size_t(n))) + "/lib");
}

namespace {

Result<const mqModuleHead*> open(const std::string& file) {
  // A bare file name: the module folder is the only place looked in.
  if (file.empty() || file.find('/') != std::string::npos) return fail("\"" + file + "\" is not a module name");
  std::string dir = moduleDir();
  if (dir.empty()) return fail(sysError("readlink /proc/self/exe", errno));
  std::string path = dir + "/" + file;
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = ::dlerror();
    return fail(why ? std::string(why) : path + ": cannot be opened");
  }
  // Never unloaded: its code may still be on some thread's stack.
  auto fn = reinterpret_cast<mqModuleTableFn>(::dlsym(h, "mqModuleTable"));
  const mqModuleHead* t = fn ? fn() : nullptr;
  if (!t) return fail(path + " is not a module of this program");
  return t;
}

}  // namespace

Result<const mqModuleHead*> loadModule(const char* file, const char* what, uint32_t version, uint32_t size) {
  // Kept past exit: a thread still working while the program ends may ask for its module.
  static auto* mu = new std::mutex;
  static auto* loaded = new std::map<std::string, Result<const mqModuleHead*>>;
  Result<const mqModuleHead*> t;
  {
    std::lock_guard g(*mu);
    auto it = loaded->find(file);
    if (it == loaded->end()) it = loaded->emplace(file, open(file)).first;
    t = it->second;
  }
  auto refuse = [&](const std::string& why) { return fail(std::string(what) + " could not be loaded: " + why); };
  if (!t) return refuse(t.error().text());
  if ((*t)->version != version)
    return refuse(sfmt("%s/%s is version %d, this program needs version %d", moduleDir(), file, (*t)->version, version));
  if ((*t)->size < size) return refuse(sfmt("%s/%s is incomplete", moduleDir(), file));
  return t;
}

}  // namespace mq
