#include "base/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace mq {

namespace {
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
bool absolute(const std::string& p) { return !p.empty() && p[0] == '/'; }
}  // namespace

std::string homeDir() {
  std::string h = env("HOME");
  if (!h.empty()) return h;
  std::vector<char> buf(16384);
  passwd pw{}, *res = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir)
    return res->pw_dir;
  return "";
}

std::string tempBase() {
  std::string t = env("TMPDIR");
  return absolute(t) ? t : "/tmp";
}

std::string localBase() {
  std::string x = env("XDG_DATA_HOME");
  if (absolute(x)) return x;
  std::string h = homeDir();
  if (!h.empty()) return h + "/.local/share";
  return tempBase();
}

std::string configBase() {
  std::string x = env("XDG_CONFIG_HOME");
  if (absolute(x)) return x;
  std::string h = homeDir();
  if (!h.empty()) return h + "/.config";
  return localBase();
}

std::string cacheBase() {
  std::string x = env("XDG_CACHE_HOME");
  if (absolute(x)) return x;
  std::string h = homeDir();
  if (!h.empty()) return h + "/.cache";
  return localBase();
}

std::string localDir() { return localBase() + "/" + kAppName; }
std::string configDir() { return configBase() + "/" + kAppName; }
std::string cacheDir() { return cacheBase() + "/" + kAppName; }

}  // namespace mq
