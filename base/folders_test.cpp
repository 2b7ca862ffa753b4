#include "base/folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace mq {
namespace {

// Sets or clears environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  void set(const char* k, const char* v) {
    const char* old = std::getenv(k);
    saved_.push_back({k, old ? std::optional<std::string>(old) : std::nullopt});
    if (v) setenv(k, v, 1);
    else unsetenv(k);
  }
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
      else unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Folders, XdgRules) {
  EnvGuard env;
  env.set("HOME", "/home/u");
  env.set("XDG_DATA_HOME", "/data");
  env.set("XDG_CONFIG_HOME", "/cfg");
  env.set("XDG_CACHE_HOME", "/cache");
  env.set("TMPDIR", "/var/tmp");
  EXPECT_EQ(homeDir(), "/home/u");
  EXPECT_EQ(localDir(), "/data/Marrowquill");
  EXPECT_EQ(configDir(), "/cfg/Marrowquill");
  EXPECT_EQ(cacheDir(), "/cache/Marrowquill");
  EXPECT_EQ(tempBase(), "/var/tmp");
  // Relative values are ignored.
  env.set("XDG_DATA_HOME", "rel");
  env.set("XDG_CONFIG_HOME", "");
  env.set("XDG_CACHE_HOME", "cache");
  EXPECT_EQ(localBase(), "/home/u/.local/share");
  EXPECT_EQ(configBase(), "/home/u/.config");
  EXPECT_EQ(cacheBase(), "/home/u/.cache");
  env.set("TMPDIR", nullptr);
  EXPECT_EQ(tempBase(), "/tmp");
}

TEST(Folders, HomeFromThePasswordFile) {
  EnvGuard env;
  env.set("HOME", nullptr);
  env.set("XDG_DATA_HOME", nullptr);
  std::string h = homeDir();
  // Every user has an entry here; its folder stands in for the missing variable.
  if (h.empty()) {
    EXPECT_EQ(localBase(), tempBase());
  } else {
    EXPECT_EQ(localBase(), h + "/.local/share");
  }
}

}  // namespace
}  // namespace mq
