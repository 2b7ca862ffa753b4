/*
 * Names the per-user folders from the environment, which is read again on each call, and creates
 * none of them. The bases share xdgBase and fall back in a chain: config and cache to the data
 * base, data to the temporary folder.
 */
#include "base/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace mq {

namespace {
// An unset variable and an empty one both come back as "".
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
  // A user without an entry gives 0 with res null, so both are tested. pw_dir points into buf and
  // is copied out by the return.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir)
    return res->pw_dir;
  return "";
}

std::string tempBase() {
  std::string t = env("TMPDIR");
  return absolute(t) ? t : "/tmp";
}

namespace {
// $var when it is absolute, else that folder below the home, else the fallback.
std::string xdgBase(const char* var, const char* belowHome, std::string (*fallback)()) {
  std::string x = env(var);
  if (absolute(x)) return x;
  std::string h = homeDir();
  if (!h.empty()) return h + belowHome;
  return fallback();
}
}  // namespace

std::string localBase() { return xdgBase("XDG_DATA_HOME", "/.local/share", tempBase); }
// With no home but XDG_DATA_HOME=/data, this gives /data.
std::string configBase() { return xdgBase("XDG_CONFIG_HOME", "/.config", localBase); }
std::string cacheBase() { return xdgBase("XDG_CACHE_HOME", "/.cache", localBase); }

std::string localDir() { return localBase() + "/" + kAppName; }
std::string configDir() { return configBase() + "/" + kAppName; }
std::string cacheDir() { return cacheBase() + "/" + kAppName; }

}  // namespace mq
