// Playlists: M3U, M3U8, PLS and XSPF into each other, through one list of entries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace mq {

struct plItem {
  std::string Path;   // a file path, a relative path or an address
  std::string Title;  // may be empty
  int64_t Secs = -1;  // -1: unknown
};

Result<std::vector<plItem>> parsePlaylist(std::string_view text, std::string_view format);
std::string formatPlaylist(const std::vector<plItem>& items, std::string_view format);
std::string urlToPath(std::string_view location);
std::string pathToURL(std::string_view path);
std::string escapeSegs(std::string_view path);
std::string xmlEsc(std::string_view text);

// The contact, calendar and playlist records.
void registerListConverters();

}  // namespace mq
