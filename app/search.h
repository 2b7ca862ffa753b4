// Search of a folder tree by file name and by the lines of text files.
#pragma once

#include <string>
#include <string_view>

#include "app/app.h"
#include "base/json.h"

namespace mq {

struct SearchLimits {
  int64_t maxFiles = 20000;        // files of known types examined
  size_t maxHits = 300;            // line hits
  int64_t maxTextBytes = 2 << 20;  // larger text files are matched by name only
  size_t maxLine = 1 << 20;        // a longer line ends the scanning of its file
};

// {"files", "hits", "truncated"}; never fails.
Json searchDir(const std::string& root, std::string_view query, const SearchLimits& limits = {});
Result<Json> kxSearch(App& app, std::string root, std::string query);

// The excerpt of a line around the first match of the lower-cased query.
std::string snippet(std::string_view line, std::string_view lowerQuery);

}  // namespace mq
