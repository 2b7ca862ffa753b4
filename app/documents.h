// The document operations behind the page: open, change check, render and save.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/fileinfo.h"
#include "base/error.h"
#include "base/json.h"

namespace mq {

// The fileInfo of the cleaned path.
Result<Json> kxLoad(App& app, std::string path);
// The modification string of the cleaned path; "" when the file cannot be examined.
Result<std::string> kxMod(App& app, std::string path);
// Markdown rendered against the folder of the document path (no base when it is not absolute).
std::string kxRender(App& app, std::string markdown, std::string docPath);
// Saves text kinds with the conflict check, a backup of the version on disk and an atomic write;
// the reply is {"conflict", "file"}.
Result<Json> kxSave(App& app, std::string path, std::string content, std::string expectedMod, bool force);

// The one way a save replaces a user's file (target cleaned and absolute): a folder or anything but
// a regular file is refused; unless forced, an expectedMod that no longer matches the file is a
// conflict (nullopt, nothing written); the version on disk goes to the backups folder first (made
// when makeBackups is set); then the folders and an atomic write. The loaded record of the result.
Result<std::optional<FileInfo>> saveOver(App& app, const std::string& target, std::string_view bytes,
                                         const std::string& expectedMod, bool force, bool makeBackups = false);

}  // namespace mq
