// Where the program keeps its files (XDG base directories).
#pragma once

#include <string>

namespace mq {

inline constexpr const char* kAppName = "Marrowquill";
inline constexpr const char* kAppVersion = "2.5.0";

std::string homeDir();
std::string localBase();   // $XDG_DATA_HOME, else ~/.local/share, else the temporary folder
std::string configBase();  // $XDG_CONFIG_HOME, else ~/.config, else localBase()
std::string cacheBase();   // $XDG_CACHE_HOME, else ~/.cache, else localBase()
std::string localDir();    // localBase()/Marrowquill
std::string configDir();   // configBase()/Marrowquill
std::string cacheDir();    // cacheBase()/Marrowquill: what can be found out again, kept to save the time
std::string tempBase();    // $TMPDIR or /tmp

}  // namespace mq
