// The document operations behind the page: open, change check, render and save.
#pragma once

#include <string>

#include "app/app.h"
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

}  // namespace mq
