// One folder's entries for the sidebar tree.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "base/error.h"
#include "base/json.h"

namespace mq {

// Tool and build folders that are never listed and never searched.
bool isSkipDir(std::string_view name);

// A listing longer than kListHeadFrom rows hands its first kListHeadRows rows over before the rest
// is read: {"dir", "parent", "all", "count" (the rows found so far), "entries" (the first rows)}.
// They are the same rows the whole listing begins with.
inline constexpr size_t kListHeadFrom = 2000;
inline constexpr size_t kListHeadRows = 500;
using ListHead = std::function<void(Json head)>;

// {"dir", "parent", "entries"}: folders first, then files, each by lower-cased name. Without `all`
// only the files the program can show, and those named in `keep` (names in the folder).
Result<Json> listDir(const std::string& dir, bool all, const ListHead& head = nullptr,
                     const std::vector<std::string>& keep = {});
// The listing; a long one pushes its first rows to the page (the sidebar's "listHead") on the way.
// `keep` (may be left out) holds paths of files to list whatever "all" says: files the program made
// for the user (a ZIP), which are shown and selected where they appear.
Result<Json> kxList(App& app, std::string folder, bool all, std::vector<std::string> keep = {});
// The folders whose entries the page shows: watched from now on (only these), and each change in
// them told through the page hook "dirsChanged" with the list of folders that changed. The answer
// is the folders watched (one that cannot be is left out: the page looks at it on focus instead).
std::vector<std::string> kxWatchDirs(App& app, std::vector<std::string> folders);

}  // namespace mq
