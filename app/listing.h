// One folder's entries for the sidebar tree.
#pragma once

#include <string>
#include <string_view>

#include "app/app.h"
#include "base/error.h"
#include "base/json.h"

namespace mq {

// Tool and build folders that are never listed and never searched.
bool isSkipDir(std::string_view name);

// {"dir", "parent", "entries"}: folders first, then files, each by lower-cased name.
Result<Json> listDir(const std::string& dir, bool all);
Result<Json> kxList(App& app, std::string folder, bool all);

}  // namespace mq
